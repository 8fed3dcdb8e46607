// The daily audit: the Open WebUI directory sync, the stale-task check, and
// disk, ledger and LightRAG compared and repaired.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "filefilter/library_root.h"
#include "filefilter/md_scan.h"
#include "filefilter/filefilter.h"
#include "logger/logger.h"
#include "reconcile/job_support.h"
#include "reconcile/reconciler.h"
#include "store/audit.h"
#include "util/timefmt.h"

namespace lorvane::reconcile {

using namespace detail;

namespace {

struct LedgerEntry {
  std::string file_hash;
  bool deleted = false;  // a tombstone: the deletion is registered already
};

}  // namespace

util::Result<filefilter::MarkdownScan> Reconciler::ScanLibrary(worker::ProgressBoard::Run* progress) const {
  filefilter::MarkdownScanOptions options;
  const auto settings = store_->Settings().CurrentSettings();
  options.filter_regex = settings->file_filter_regex;
  options.ignore_list = settings->file_ignore_list;
  options.on_hash_error = [](const std::string& rel, const util::Error& error) {
    logger::Debug("[reconcile] 计算 Hash 失败: {} ({})", rel, error);
  };
  if (progress != nullptr) options.on_file = [progress] { progress->Advance(); };
  options.cancelled = [this] { return stopped_.load(); };
  return filefilter::ScanMarkdownFiles(raw_docs_path_, options);
}

util::Status Reconciler::RunDailyAudit() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return JobCancelled();
  logger::Info("[reconcile] 天级对账启动");
  WatcherPause pause(worker_);
  const auto start = std::chrono::steady_clock::now();
  const std::string started = StoreNow();
  auto rec = store_->MaintenanceLogs().CreateMaintenanceLog(store::kJobDailyAudit);
  if (!rec) return util::Fail(rec.error());
  RunLog log(*store_, rec->Id());
  log.Set({{"owui_status", store::kJobRunning},
           {"lr_status", store::kJobRunning},
           {"owui_start_at", started},
           {"lr_start_at", started}});
  return auditBody(log, start);
}

void Reconciler::checkStaleTasks() {
  const auto settings = store_->Settings().CurrentSettings();
  const int threshold_hours = settings->zombie_task_threshold_hours;
  const int days = settings->dead_letter_retry_days;
  auto zombies = store_->Ledger().GetZombieTasks(threshold_hours);
  if (!zombies) {
    logger::Warn("[reconcile] 读取僵尸任务失败: {}", zombies.error());
    return;
  }
  // Staleness counts from git_at, the time the record's content was
  // registered or committed: the directory sync rewrites every record (and
  // so its updated time) each night, but leaves git_at alone.
  const auto dead_before = util::Now() - std::chrono::hours(24) * days;
  for (const store::LedgerEntry& r : store::ToLedgerEntries(*zombies)) {
    const std::string& path = r.rel_path;
    if (path.empty()) continue;
    const auto& since = r.git_at;
    if (since && *since < dead_before) {
      logger::Warn("[reconcile] 僵尸任务超过 {} 天未修复: {}", days, path);
      (void)store_->Alerts().CreateAlert(path, store::kTargetSystem, store::kAlertDeadLetter, store::kSeverityCritical,
                                fmt::format("僵尸任务超过 {} 天未修复", days));
      continue;
    }
    if (worker_ != nullptr) {
      worker_->Retry(store::kEngineOWUI,
                     {worker::RetryRequest{path, std::string(store::kActionModified), r.file_hash}});
    }
  }
}

util::Status Reconciler::auditBody(RunLog& log, std::chrono::steady_clock::time_point start) {
  // A library folder that cannot be read would look empty, and every
  // ledger path would then count as gone from the disk.
  if (auto root = filefilter::CheckLibraryRoot(raw_docs_path_); !root) {
    log.FailBoth(start);
    return util::Fail(util::Wrapf(root.error(), "library folder"));
  }
  if (library_ != nullptr && !library_->Available()) {
    log.FailBoth(start);
    return util::Fail(library_->UnavailableError());
  }

  // The run is shown from the first step on. Until the scan has counted the
  // library, its total is an estimate from the ledger: one step for the
  // directory sync, then about one file to scan and one to compare per
  // record.
  worker::ProgressBoard::Run progress;
  if (progress_ != nullptr) {
    const int64_t records = std::max<int64_t>(store_->Ledger().CountSyncMapRecords().value_or(0), 1);
    progress = progress_->Begin(std::string(store::kJobDailyAudit), "天级对账", 1 + 2 * records);
  }

  // Before the directory sync, which sets every record's Open WebUI side
  // pending again and would make each of them look stuck.
  checkStaleTasks();

  util::Result<worker::OWUIClearResult> synced =
      worker_ != nullptr ? worker_->RunOWUIClearAll(raw_docs_path_)
                         : util::Result<worker::OWUIClearResult>(util::Fail("worker not initialized"));
  if (!synced) {
    logger::Error("[reconcile] OWUI 同步目录失败: {}", synced.error());
    log.Set({{"owui_status", store::kJobFailed}, {"owui_end_at", StoreNow()}});
    return util::Fail(util::Wrapf(synced.error(), "owui sync directory"));
  }
  logger::Info("[reconcile] {}", synced->message);
  if (stopped_) return EndCancelled(log, start);
  progress.Advance();

  auto scan = ScanLibrary(&progress);
  if (!scan) {
    if (scan.error().Is(util::ErrorKind::kCancelled)) return EndCancelled(log, start);
    log.FailBoth(start);
    return util::Fail(util::Wrapf(scan.error(), "scan library"));
  }

  std::unordered_map<std::string, LedgerEntry> ledger;
  auto read = store_->Ledger().ForEachLedgerEntry([&](const store::LedgerEntry& r) {
    ledger[r.rel_path] = LedgerEntry{r.file_hash, store::IsSyncMapLedgerDeleted(r)};
  });
  if (!read) {
    log.FailBoth(start);
    return util::Fail(util::Wrapf(read.error(), "read file_sync_map"));
  }

  std::unordered_set<std::string> lr_names;
  if (lr_ != nullptr) {
    if (auto docs = lr_->ListLRDocs()) {
      for (const auto& d : *docs) lr_names.insert(d.doc_name);
    } else {
      logger::Warn("[reconcile] 获取 LightRAG 文档列表失败: {}", docs.error());
    }
  }
  // The scan's count is known now: the rest of the run is exact.
  const auto scanned = static_cast<int64_t>(scan->files.size() + scan->empty.size());
  progress.SetTotal(1 + scanned + static_cast<int64_t>(ledger.size()) + scanned);
  progress.SetDone(1 + scanned);

  // Ledger paths the scan did not find. Only a file really gone counts: the
  // scan also passes over empty, filtered and "_" files that are still there.
  std::vector<std::string> missing;
  for (const auto& [path, entry] : ledger) {
    progress.Advance();
    if (stopped_) return EndCancelled(log, start);
    if (entry.deleted || scan->files.count(path) || scan->empty.count(path)) continue;
    if (!MissingFromDisk(raw_docs_path_, path)) continue;
    logger::Info("[reconcile] 同步盘缺失: {}", path);
    missing.push_back(path);
  }
  // Counted before any is registered, so that a burst is held whole.
  if (!missing.empty() && worker_ != nullptr) {
    (void)store_->Ledger().PrepareDeletionBatch(static_cast<int64_t>(missing.size()));
    for (const std::string& path : missing) worker_->ProcessDiskMissing(path);
  }

  std::vector<std::string> empty(scan->empty.begin(), scan->empty.end());
  RunBatched(*store_, empty.size(), [&](size_t i) {
    progress.Advance();
    if (ledger.count(empty[i])) (void)store_->Ledger().MarkEmptyContentSkipped(empty[i]);
  });

  std::vector<std::pair<std::string, std::string>> files(scan->files.begin(), scan->files.end());
  RunBatched(*store_, files.size(), [&](size_t i) {
    progress.Advance();
    const auto& [path, hash] = files[i];
    auto it = ledger.find(path);
    std::string_view action;
    if (it == ledger.end()) {
      logger::Info("[reconcile] 遗漏文档: {}", path);
      action = store::kActionAdded;
    } else if (it->second.file_hash != hash) {
      // Checked for every path: a file in a subfolder is never a LightRAG
      // document name, and its changed content must not go unseen.
      logger::Info("[reconcile] 脏数据: {}", path);
      action = store::kActionModified;
    } else if (lr_names.count(path)) {
      return;
    }
    if (!action.empty()) {
      auto reg = store_->Ledger().RegisterFileChange(path, hash, filefilter::ExtensionOf(path), 0, "", "", action, std::nullopt);
      if (!reg) logger::Warn("[reconcile] 账本登记失败 {}: {}", path, reg.error());
    }
    if (auto marked = store_->Ledger().MarkLRPending(path); !marked && !marked.error().Is(util::ErrorKind::kNotFound)) {
      logger::Warn("[reconcile] 标记 LightRAG 待同步失败 {}: {}", path, marked.error());
    }
  });
  if (stopped_) return EndCancelled(log, start);

  const std::string now = StoreNow();
  log.Set({{"owui_status", store::kJobSuccess},
           {"lr_status", store::kJobSuccess},
           {"owui_end_at", now},
           {"lr_end_at", now},
           {"total_span_sec", SecondsSince(start)}});
  logger::Info("[reconcile] 天级对账完成 (耗时 {}s)", SecondsSince(start));
  return util::Ok();
}

}  // namespace lorvane::reconcile
