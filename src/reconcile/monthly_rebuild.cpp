// The monthly full rebuild: LightRAG's rebuild trigger, the ignore-list
// pruning, the Open WebUI reset, and every library document registered and
// queued for both engines again.
#include <sys/stat.h>

#include <vector>

#include "filefilter/library_root.h"
#include "filefilter/filefilter.h"
#include "logger/logger.h"
#include "reconcile/job_support.h"
#include "reconcile/reconciler.h"
#include "store/audit.h"
#include "util/strings.h"

namespace lorvane::reconcile {

using namespace detail;

namespace {

// Size in bytes, or 0 when stat fails, for instance because the file vanished after the scan; such
// a file is still registered and queued.
int64_t FileSize(const std::string& root, const std::string& rel) {
  struct stat info {};
  if (::stat((root + "/" + rel).c_str(), &info) != 0) return 0;
  return static_cast<int64_t>(info.st_size);
}

}  // namespace

// stopped_ is tested once the lock is held, since Stop may come while this job waits for another
// one.
util::Status Reconciler::RunMonthlyRebuild() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return JobCancelled();
  logger::Info("[reconcile] 月级全量重建启动");
  // Taken after the lock, so the logged span leaves out the time spent waiting for another job.
  const auto start = std::chrono::steady_clock::now();
  auto rec = store_->MaintenanceLogs().CreateMaintenanceLog(store::kJobMonthlyRebuild);
  if (!rec) return util::Fail(rec.error());
  RunLog log(*store_, rec->Id());
  const std::string started = StoreNow();
  log.Set({{"owui_status", store::kJobRunning},
           {"lr_status", store::kJobRunning},
           {"owui_start_at", started},
           {"lr_start_at", started}});
  return rebuildBody(log, start);
}

// Whatever can refuse the run comes first: root check, library availability, scan, deletion guard.
// After that a failed LightRAG clearing or ignore-list pruning is only a warning, while a failed
// Open WebUI reset ends the job. The list scanned at the start is the one put back at the end, so
// a file added in between is not part of it.
util::Status Reconciler::rebuildBody(RunLog& log, std::chrono::steady_clock::time_point start) {
  // Nothing is reset while the library cannot be read: the rebuild would
  // empty the knowledge base and put nothing back.
  if (auto root = filefilter::CheckLibraryRoot(raw_docs_path_); !root) {
    log.FailBoth(start);
    return util::Fail(util::Wrapf(root.error(), "library folder"));
  }
  if (library_ != nullptr && !library_->Available()) {
    log.FailBoth(start);
    return util::Fail(library_->UnavailableError());
  }

  // The library is read before anything is emptied, so that the deletion
  // guard sees what would not come back.
  worker::ProgressBoard::Run progress;
  if (progress_ != nullptr) progress = progress_->Begin(std::string(store::kJobMonthlyRebuild), "月级全量重建");
  auto scan = ScanLibrary(&progress);
  if (!scan) {
    // A scan cut short by shutdown returns the kCancelled error, so the caller can tell it from an
    // unreadable folder.
    if (scan.error().Is(util::ErrorKind::kCancelled)) return EndCancelled(log, start);
    log.FailBoth(start);
    return util::Fail(util::Wrapf(scan.error(), "scan library"));
  }
  if (worker_ != nullptr) {
    if (auto guard = worker_->GuardOWUIOrphans(scan->files, "月级全量重建"); !guard) {
      log.FailBoth(start);
      return util::Fail(guard.error());
    }
  }

  logger::Info("[reconcile] Step 1: 清空 LightRAG 数据");
  // A missing client takes the same path as a failed call: a warning, and the rebuild goes on.
  util::Status cleared = lr_ != nullptr ? lr_->TriggerCommunityRebuild()
                                        : util::Status(util::Fail("LightRAG client not initialized"));
  if (!cleared) logger::Warn("[reconcile] 清空 LightRAG 失败（可能 API 不支持）: {}", cleared.error());

  const std::string ignore = store_->Settings().CurrentSettings()->file_ignore_list;
  // A list of blanks counts as empty and prunes nothing.
  if (!util::TrimSpace(ignore).empty() && worker_ != nullptr) {
    auto pruned = worker_->PruneIgnoredFromKB(ignore);
    if (!pruned) {
      logger::Warn("[reconcile] 忽略清单清理失败: {}", pruned.error());
    } else if (pruned->ledger_pruned > 0) {
      logger::Info("[reconcile] {}", pruned->message);
    }
  }
  // The last stop check before the reset; a later stop is noticed only while documents are being
  // put back.
  if (stopped_) return EndCancelled(log, start);

  logger::Info("[reconcile] Step 2: OWUI 同步目录 reset");
  util::Status reset =
      worker_ != nullptr ? worker_->ResetOWUIKnowledge() : util::Status(util::Fail("worker not initialized"));
  if (!reset) {
    logger::Error("[reconcile] OWUI 同步目录 reset 失败: {}", reset.error());
    log.Set({{"owui_status", store::kJobFailed}, {"owui_end_at", StoreNow()}, {"total_span_sec", SecondsSince(start)}});
    return util::Fail(util::Wrapf(reset.error(), "reset OWUI knowledge"));
  }
  logger::Info("[reconcile] OWUI knowledge reset 完成");
  if (auto n = store_->Ledger().ResetOWUILedgerAfterClear(); !n) logger::Warn("[reconcile] OWUI 账本重置失败: {}", n.error());

  logger::Info("[reconcile] Step 3: 全量遍历 .md 文件重新入库");
  // Copied into a vector because RunBatched addresses documents by index. sizes[i] belongs to
  // files[i], so neither may be reordered alone.
  std::vector<std::pair<std::string, std::string>> files(scan->files.begin(), scan->files.end());
  std::vector<int64_t> sizes;
  sizes.reserve(files.size());
  // Sizes are read before the first batch, so no stat call lengthens a write transaction.
  for (const auto& f : files) sizes.push_back(FileSize(raw_docs_path_, f.first));
  // The scan advanced this same progress run, so the count returns to 0 before the new total is
  // set.
  progress.SetDone(0);
  progress.SetTotal(static_cast<int64_t>(files.size()));

  int synced = 0;
  int failed = 0;
  RunBatched(*store_, files.size(), [&](size_t i) {
    progress.Advance();
    // RunBatched still walks the remaining indices after a stop, but each call returns here. If
    // the stop is seen from index 300 on, the batch [250, 500) still commits the records of 250 to
    // 299.
    if (stopped_) return;
    const auto& [path, hash] = files[i];
    auto reg = store_->Ledger().RegisterFileChange(path, hash, filefilter::ExtensionOf(path), sizes[i], "", "", store::kActionModified,
                                          std::nullopt);
    // A failed registration is only logged; the document is queued all the same and counts as
    // synced.
    if (!reg) logger::Warn("[reconcile] 账本登记失败 {}: {}", path, reg.error());
    if (worker_ == nullptr) {
      ++failed;
      return;
    }
    worker_->Enqueue(worker::Task{path, "", std::string(store::kActionAdded), hash, false, false});
    // synced counts documents handed to the queue, not documents an engine has taken in, and the
    // success logged below means the same.
    ++synced;
  });
  if (stopped_) return EndCancelled(log, start);

  const std::string now = StoreNow();
  const int64_t span = SecondsSince(start);
  log.Set({{"owui_status", store::kJobSuccess},
           {"lr_status", store::kJobSuccess},
           {"owui_end_at", now},
           {"lr_end_at", now},
           {"total_span_sec", span}});
  logger::Info("[reconcile] 月级全量重建完成 (耗时 {}s): 总计={} 同步={} 失败={}", span, files.size(), synced, failed);
  return util::Ok();
}

}  // namespace lorvane::reconcile
