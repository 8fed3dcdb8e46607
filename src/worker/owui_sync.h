// Open WebUI synchronisation: the leg that carries one sync task into Open
// WebUI (upsert, deletion, duplicate refusal), its skip and action rules,
// the outcome record and alerts, the ledger sweeps that queue second
// attempts through its retry entry, and the bulk operations (full
// reconcile, diff sync, sync directory). It runs on one slot. Tasks it
// queues go through the worker's stages (LegStages). Safe to use from many
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "owui/client.h"
#include "stats/collector.h"
#include "store/store.h"
#include "util/error.h"
#include "util/stop_signal.h"
#include "worker/engine_leg.h"
#include "worker/git_scheduler.h"
#include "worker/ops_result.h"
#include "worker/progress.h"
#include "worker/task.h"

namespace lorvane::filefilter {
class LibraryRoot;
}

namespace lorvane::worker {

// Answer of the sync-directory run.
struct OWUIClearResult {
  int total_listed = 0;
  int deleted = 0;
  int failed = 0;
  int ledger_reset = 0;
  int scanned = 0;
  int uploaded = 0;
  int upload_failed = 0;
  std::string message;
  std::vector<std::string> errors;  // left out of the JSON when empty
  nlohmann::ordered_json ToJson() const;
};

class OWUISync : public EngineLeg {
 public:
  // store and collector may be null (absent) and must outlive the leg, as
  // must stages.
  OWUISync(store::Store* store, stats::Collector* collector, LegStages& stages);
  OWUISync(const OWUISync&) = delete;
  OWUISync& operator=(const OWUISync&) = delete;

  // ---- Wiring (before the first task) ----
  void SetClient(owui::OWUIClient* client) { owui_ = client; }
  owui::OWUIClient* Client() const { return owui_; }
  void SetRawDocsPath(std::string path);
  // The library root of the process; when set, it is the only root used,
  // and nothing is deleted while the library is unavailable.
  void SetLibrary(const filefilter::LibraryRoot* library) { library_ = library; }
  void SetGitScheduler(GitScheduler* git) { git_ = git; }
  void SetProgressBoard(ProgressBoard* board) { progress_ = board; }
  // The pruning of ignored records from every engine that a bulk run does
  // first (the worker's PruneIgnoredFromKB); its outcome is only logged.
  void SetIgnoredPruner(std::function<void(std::string_view ignore_list)> prune) {
    prune_ignored_ = std::move(prune);
  }

  // ---- Settings ----
  // After a refresh: both the address and the key are set.
  bool OWUIConfigured();
  // After a refresh: the client exists and has a key. The refresh is left
  // out when the client already holds the values the settings give now.
  bool OWUIKeyConfigured();
  // True when the client holds the values the settings give now, so that
  // OWUIKeyConfigured would not reconfigure it (nor call Open WebUI).
  bool ClientCurrent() const;
  // The library root used for source files ("" when none is known).
  std::string DocsRoot() const;
  bool SourceExists(std::string_view rel_path) const;

  // ---- EngineLeg ----
  // One slot, whatever owui_max_concurrent says.
  size_t Slots() override;
  // Reconfigures the client from the settings (environment first) and
  // resolves the knowledge base when a key is set.
  void RefreshSettings() override;
  bool ShouldSkip(const Task& task) override;
  bool RedirectSourceGone(std::string_view rel_path, std::string_view old_path) override;
  std::string ResolveAction(const Task& task) override;
  bool EmptiedAfterSync(std::string_view rel_path) const override;
  // Drops the task while Open WebUI is not configured; always Ok (the
  // outcome is recorded, logged and alerted here).
  util::Status Run(const Task& task, std::string_view action) override;
  // Queues each request as an Open WebUI task (debounced unless immediate);
  // returns how many were handed to the stages.
  int Retry(const std::vector<RetryRequest>& requests) override;

  // ---- Sweeps (sweeps.cpp) ----
  void ProcessDiskMissing(std::string_view rel_path);
  // The start-up backlog: every record Open WebUI still lacks goes to the
  // retry entry; a raised stop ends the sweep between records (what is left
  // stays pending for the next start). Returns how many were queued.
  int EnqueueOWUIPending(const util::StopSignal* stop = nullptr);
  int EnqueueKBSyncRetries();
  int FlushOWUIPending(std::chrono::seconds age);
  std::chrono::seconds OWUIPendingFlushPeriod() const;
  int VerifyOWUISynced();
  void RunOWUIPendingFlusher(const util::StopSignal& stop);

  // ---- Bulk operations (owui_ops.cpp) ----
  util::Result<OWUIOpsResult> RunOWUIFullReconcile(std::string_view root);
  util::Result<OWUIOpsResult> RunOWUIDiffSync();
  util::Result<OWUIClearResult> RunOWUIClearAll(std::string_view root);
  // Deletes the files of Open WebUI's store that carry the upload name of a
  // ledger path (live or a tombstone), are not attached to the knowledge
  // base and are not the path's recorded document: what an upload cut off
  // before its attach left when the path was renamed or deleted before its
  // next upload. A path whose upload may be in flight ("updating" written
  // less than busy_for ago) is left alone. Returns how many went; 0 when
  // either listing fails.
  int RemoveUnattachedUploads(std::chrono::seconds busy_for);
  // Deletes the knowledge-base documents filed under a synced path's upload
  // name beside the path's recorded document, when no other live path holds
  // them: the old version a crash kept the upsert from removing after the
  // new one was attached. Nothing is removed for a path whose recorded
  // document is not attached. Returns how many went.
  int RemoveSupersededCopies();
  util::Status GuardOWUIOrphans(const std::map<std::string, std::string>& library_files,
                                std::string_view operation);

  // ---- Forwarding to the client ----
  util::Result<std::vector<owui::DocInfo>> ListOWUIDocs();
  util::Status ResetOWUIKnowledge();
  util::Result<std::string> TestOWUIUpload(std::string_view content, std::string_view filename);
  // Purges the file of doc_id, else the one found for rel_path; false when
  // Open WebUI holds none.
  util::Result<bool> RemoveDocument(std::string_view doc_id, std::string_view rel_path);

 private:
  std::optional<std::string> sourcePath(std::string_view rel_path) const;
  // The last guard before a deletion; false when it must not run now (a
  // file back on disk is registered and queued as a change).
  bool deletionMayProceed(const Task& task);

  // owui_sync.cpp
  util::Status dispatchOWUI(const Task& task, const std::string& action, std::string* synced_hash);
  util::Status dispatchOWUIUpsert(const Task& task, const std::string& action, std::string* synced_hash,
                                  const std::vector<owui::DocInfo>* listing = nullptr);
  util::Status dispatchOWUIDelete(const Task& task);
  util::Status adoptDuplicate(const Task& task, const util::Error& refusal, std::string* synced_hash);
  owui::FindOptions findOptionsFor(std::string_view rel_path) const;
  // True when Open WebUI files file_id under a name that is not rel_path's.
  bool filedUnderOtherName(std::string_view file_id, std::string_view rel_path);
  // True when a live ledger path other than rel_path holds file_id (or the
  // ledger cannot tell).
  bool owuiDocOwnedByOther(std::string_view file_id, std::string_view rel_path);
  // Removes the unattached uploads named as rel_path (a failure only logged).
  void removeLeftUploads(std::string_view rel_path);
  // The sync-event log and the hourly statistics of one outcome.
  void record(const Task& task, bool ok, int64_t ms, const std::string& detail);
  // once: not when an unresolved alert of the path says the same already.
  void alert(std::string_view rel_path, std::string_view detail, bool once = false);
  void maybeFinalizeDiskDeletion(std::string_view rel_path);

  // owui_ops.cpp
  // The library's Markdown files and their hashes; an error when the
  // library or any file or folder in it cannot be read.
  util::Result<std::map<std::string, std::string>> scanPhysicalMDFiles(std::string_view root);
  void purgeOWUIResidualFiles(int& deleted, int& failed, std::vector<std::string>& errors);
  std::set<std::string> ourOWUINames();
  util::Result<std::vector<owui::DocInfo>> listOurOWUIFiles(const std::set<std::string>& our_names);
  void registerForResync(std::string_view rel_path, std::string_view hash);
  void pruneIgnoredBeforeBulkRun(std::string_view ignore_list);

  store::Store* store_;
  stats::Collector* collector_;
  LegStages& stages_;
  const filefilter::LibraryRoot* library_ = nullptr;
  owui::OWUIClient* owui_ = nullptr;
  GitScheduler* git_ = nullptr;
  ProgressBoard* progress_ = nullptr;
  std::function<void(std::string_view)> prune_ignored_;

  mutable std::mutex root_mu_;
  std::string raw_docs_path_;

  // The values RefreshSettings configures the client with, read from the
  // settings snapshot with the environment first.
  struct ClientValues {
    std::string url, key, kb, root;
    bool operator==(const ClientValues&) const = default;
  };
  ClientValues readClientValues() const;
  void applyClientValues(const ClientValues& values);
  // The values last applied; unset before the first refresh and after
  // SetRawDocsPath. A leaf lock.
  mutable std::mutex applied_mu_;
  std::optional<ClientValues> applied_;
  std::atomic<bool> sync_directory_running_{false};
};

}  // namespace lorvane::worker
