// Reconciler: the night-time maintenance jobs that keep the file ledger, the
// library folder and the two engines consistent — the LightRAG nightly sync,
// the community rebuild, the daily audit and the monthly full rebuild. Each
// job (scheduled or triggered) takes the job lock for its whole run, so no
// two jobs ever run at once; a job that comes due while another runs waits.
//
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "filefilter/md_scan.h"
#include "store/store.h"
#include "util/error.h"
#include "worker/lr_sync.h"
#include "worker/progress.h"
#include "worker/worker.h"

namespace lorvane::filefilter {
class LibraryRoot;
}

namespace lorvane::reconcile {

namespace detail {
class RunLog;
}

class Reconciler {
 public:
  // store must be non-null; worker and lr may be null (absent), and then the
  // jobs that need them skip or fail as each job says. All must outlive the
  // reconciler. raw_docs_path is the library root read at start-up.
  Reconciler(store::Store* store, worker::Worker* worker, worker::LRSync* lr, std::string raw_docs_path);
  // The library root of the process (it must outlive the reconciler); set
  // once before the first job. While the library is unavailable the audit
  // and the rebuild fail without touching the ledger or the engines.
  void SetLibrary(const filefilter::LibraryRoot* library) { library_ = library; }
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // Where the jobs show their done / total figures; null: nowhere.
  void SetProgressBoard(worker::ProgressBoard* board) { progress_ = board; }

  // The daily audit: Open WebUI directory sync, stale tasks, and disk,
  // ledger and LightRAG compared and repaired. Writes a "daily_audit" log.
  // Fails when the library folder cannot be read (nothing is changed then),
  // when the directory sync fails ("owui sync directory: ..."), or when the
  // log cannot be created.
  util::Status RunDailyAudit();
  // The LightRAG nightly batch; returns once the batch's documents have
  // left LightRAG's slots. No log record; nothing without a worker.
  util::Status RunLightRAGDailySync();
  // LightRAG's community rebuild, with a "daily_graph" log. A LightRAG that
  // has no such route (404) is "skipped", not failed.
  util::Status RunDailyGraph();
  // The monthly full rebuild: Open WebUI knowledge reset, ledger reset, and
  // every library document registered and queued for both engines again.
  // Fails before changing anything when the library folder cannot be read;
  // a failed reset ("reset OWUI knowledge: ...") leaves ledger and queue
  // untouched.
  util::Status RunMonthlyRebuild();

  // The library documents as the jobs see them (Markdown, not filtered or
  // ignored, no folder or name beginning with "." or "_"); progress, when
  // given, advances per document. Fails when the folder cannot be read or
  // the reconciler stops.
  util::Result<filefilter::MarkdownScan> ScanLibrary(worker::ProgressBoard::Run* progress = nullptr) const;

  // Ends the jobs early at shutdown: a running job stops at its next file
  // or wait and fails with kCancelled; jobs started later fail at once.
  void Stop();
  bool Stopped() const { return stopped_.load(); }

  // The job of a maintenance log's job_type ("daily_audit", "daily_graph",
  // "monthly_rebuild"); kInvalid for any other text.
  util::Status RunJob(std::string_view job_type);
  static bool IsJobType(std::string_view job_type);

 private:
  // daily_audit.cpp: the steps after the log exists; the stale-task check.
  util::Status auditBody(detail::RunLog& log, std::chrono::steady_clock::time_point start);
  void checkStaleTasks();
  // monthly_rebuild.cpp: the steps after the log exists.
  util::Status rebuildBody(detail::RunLog& log, std::chrono::steady_clock::time_point start);

  store::Store* const store_;
  worker::Worker* const worker_;
  worker::LRSync* const lr_;
  const std::string raw_docs_path_;
  const filefilter::LibraryRoot* library_ = nullptr;
  worker::ProgressBoard* progress_ = nullptr;

  std::mutex mu_;  // the job lock, held for a job's whole run
  std::atomic<bool> stopped_{false};
};

}  // namespace lorvane::reconcile
