// Watcher: follows Syncthing's event stream and turns every finished file
// transfer in the document library into a ledger registration, a hand-over
// to the git manager and an Open WebUI sync task. Deletions take a fast
// track with a stability delay.
//
// One thread runs Start() and handles the events one after another; the
// watcher's own state is touched by that thread only. Metrics() and the
// stop signal may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gitman/commit_task.h"
#include "http/client.h"
#include "recordbase/record.h"
#include "stats/collector.h"
#include "store/store.h"
#include "util/error.h"
#include "util/stop_signal.h"
#include "util/timefmt.h"
#include "watcher/event_cursor.h"
#include "watcher/events.h"
#include "worker/task.h"

namespace lorvane::filefilter {
class LibraryRoot;
}

namespace lorvane::watcher {

// Commit author of a change.
using Identity = gitman::Identity;

// What the watcher needs of the git manager. Calls come from the watcher's
// thread and may stage or commit before they return.
class GitStager {
 public:
  virtual ~GitStager() = default;
  // The person behind a Syncthing device ID (full or short), or the
  // fallback identity.
  virtual Identity ResolveAuthor(std::string_view device_id) = 0;
  // Before a change is registered, with the ledger record as it was: when
  // another device's version is still staged, it is committed first.
  virtual void HandleFileHandoffBeforeLedger(std::string_view rel_path, std::string_view device_id,
                                             std::string_view action,
                                             const recordbase::Record& existing) = 0;
  // After the registration: stages a Markdown file (nothing for deletions).
  virtual void StageFileAfterLedger(std::string_view rel_path, std::string_view action) = 0;
  // Drops a waiting debounced commit of the path.
  virtual void CancelScheduledCommit(std::string_view rel_path) = 0;
  // Drops a waiting urgent commit of the path (a deletion that turned out
  // to be the first half of a move).
  virtual void CancelUrgentCommit(std::string_view rel_path) = 0;
  // After a move was registered in the ledger: stages the new path and has
  // git record the move (old path removed, new path added in one commit).
  virtual void StageRenameAfterLedger(std::string_view old_path, std::string_view new_path,
                                      std::string_view device_id) = 0;
};

// Counters for operators. A gap means Syncthing dropped events after the
// watcher's last handled event (the service was stopped longer than
// Syncthing's buffer lasts): changes may be missing from the ledger until
// the library scan runs. Events before the first start are not a gap.
struct WatcherMetrics {
  int64_t last_event_id = 0;
  int64_t events_read = 0;
  int64_t event_gaps = 0;      // times a gap in event ids was seen
  int64_t missed_events = 0;   // events in those gaps
  int64_t cursor_resets = 0;   // Syncthing restarts seen (event ids start again)
  int64_t refused_paths = 0;   // items outside the library
  int auth_warn_count = 0;
};

class Watcher {
 public:
  static constexpr std::chrono::seconds kDefaultHTTPTimeout{65};

  // gitman, worker and collector may be null (absent). The store, and the
  // others when given, must outlive the watcher. http_timeout limits each
  // long poll; the other Syncthing calls have the REST client's 15 s.
  // ca_file is an extra CA bundle for a Syncthing behind TLS ("" for none).
  Watcher(store::Store& store, std::chrono::milliseconds http_timeout, GitStager* gitman,
          worker::WatcherSink* worker, stats::Collector* collector, std::string ca_file = "");
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The library root of the process (it must outlive the watcher); set
  // once before Start. While the library is unavailable no event changes
  // the ledger, git or the engines. Without it the root is the
  // raw_docs_path setting.
  void SetLibrary(const filefilter::LibraryRoot* library) { library_ = library; }

  // Polls until ctx is raised, then returns "context canceled"
  // (kCancelled). A poll in flight is interrupted when ctx is raised.
  util::Status Start(const util::StopSignal& ctx);

  // One turn of the loop without its back-off: refresh the credentials and,
  // when both are known, poll once and handle what it returns; a failed
  // poll is logged (authentication failures count towards the quieter
  // form). Fails with kInvalid when the credentials are incomplete, else
  // with the poll's error. Start() runs it; never call both at once.
  util::Status PollOnce();

  WatcherMetrics Metrics() const;

 private:
  void refreshCredentials();
  util::Status pollEvents();
  void checkForRestart();
  void adoptSyncthingRun(const std::string& start_time);
  void saveCursor();
  void logPollError(const util::Error& err);
  bool backoffSleep(const util::StopSignal& ctx);
  void handleItemFinished(const ItemFinishedData& data, std::optional<util::TimePoint> event_time);
  void fastTrackDelete(const std::string& rel_path, const std::string& abs_path,
                       const std::string& modified_by, std::optional<util::TimePoint> event_time);
  std::string findRenameSource(const std::string& root, const std::string& file_hash,
                               const std::string& rel_path);
  void finishRename(const std::string& old_path, const std::string& rel_path,
                    const std::string& file_hash, const std::string& modified_by);
  void scheduleDeleteOrMoveSync(const std::string& rel_path, const std::string& old_path,
                                std::string_view action, const std::string& file_hash);
  std::string lookupModifiedBy(const std::string& folder, const std::string& item);
  std::string resolveAuthorName(const std::string& device_id);
  util::Result<std::string> libraryPath(const std::string& root, const std::string& item);
  // GET route at the current address with the current key, ended by the
  // stop signal of Start(); the error is the transport's cause alone.
  util::Result<http::ClientResponse> syncthingGet(const http::Client& client, std::string_view route);

  store::Store& store_;
  const filefilter::LibraryRoot* library_ = nullptr;
  http::Client poll_client_;
  http::Client rest_client_;
  const util::StopSignal* stop_ = nullptr;  // set while Start() runs
  GitStager* gitman_;
  worker::WatcherSink* worker_;
  stats::Collector* collector_;

  std::string api_url_;
  std::string api_key_;
  std::atomic<int64_t> last_event_id_{0};
  std::string filter_regex_;
  std::atomic<int> auth_warn_count_{0};
  std::string syncthing_start_time_;  // identifies the Syncthing run the cursor belongs to
  bool run_known_ = false;            // a start time was seen and the stored cursor consulted
  bool position_known_ = false;       // last_event_id_ is a real position, so a jump is a gap
  std::optional<EventCursor> saved_cursor_;

  std::atomic<int64_t> m_events_read_{0};
  std::atomic<int64_t> m_event_gaps_{0};
  std::atomic<int64_t> m_missed_events_{0};
  std::atomic<int64_t> m_cursor_resets_{0};
  std::atomic<int64_t> m_refused_paths_{0};
};

}  // namespace lorvane::watcher
