// The Open WebUI bulk operations: full reconcile, diff sync, the
// sync-directory run and the residual purge they share.
#include <chrono>
#include <filesystem>
#include <set>

#include "filefilter/filecheck.h"
#include "filefilter/filefilter.h"
#include "filefilter/hashutil.h"
#include "filefilter/md_scan.h"
#include "logger/logger.h"
#include "owui/types.h"
#include "util/strings.h"
#include "worker/owui_sync.h"
#include "filefilter/library_root.h"

namespace lorvane::worker {
namespace {

// Caps the texts kept in an answer, not the counts: with 25 failed uploads upload_failed says 25
// while the errors list stops at 20 entries.
constexpr size_t kMaxListedErrors = 20;
// Upper bound on the list-and-delete rounds of purgeOWUIResidualFiles. The loop usually ends
// earlier, once a listing is empty or brings no id that was not tried before.
constexpr int kPurgePasses = 20;
// Stands for "no limit" in the ledger listings: 1 << 30 is 1,073,741,824, which still fits a
// 32-bit int.
constexpr int kAllRecords = 1 << 30;

// Keeps the first texts and silently drops later ones, so callers must count failures in a
// variable of their own.
void AddError(std::vector<std::string>& errors, std::string text) {
  if (errors.size() < kMaxListedErrors) errors.push_back(std::move(text));
}

// Two errors "a" and "b" give "[a b]"; an empty list gives "[]".
std::string Joined(const std::vector<std::string>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) out += (i ? " " : "") + errors[i];
  return out + "]";
}

}  // namespace

// Maps each document's relative path to its content hash. Callers take the map for the whole
// library and treat a remote file without an entry as an orphan, so a partial scan has to be an
// error and never a shorter map.
util::Result<std::map<std::string, std::string>> OWUISync::scanPhysicalMDFiles(std::string_view root) {
  filefilter::MarkdownScanOptions options;
  // Without a store the scan runs with the default options, so no filter or ignore list from the
  // settings applies.
  if (store_ != nullptr) {
    const auto settings = store_->Settings().CurrentSettings();
    options.filter_regex = settings->file_filter_regex;
    options.ignore_list = settings->file_ignore_list;
  }
  // This hook only logs. Whether the run may go on is decided further down from the two unread
  // lists.
  options.on_hash_error = [](const std::string& rel, const util::Error& error) {
    logger::Debug("[owui-ops] 计算 Hash 失败: {} ({})", rel, error);
  };
  // These runs empty the knowledge base and upload what the scan found: a
  // library that cannot be read, wholly or in part, stops them before that.
  auto scan = filefilter::ScanMarkdownFiles(root, options);
  if (!scan) {
    logger::Warn("[owui-ops] 扫描文档目录失败: {}", scan.error());
    return util::Fail(util::Wrapf(scan.error(), "扫描文档目录失败"));
  }
  // The message counts files and directories together and names one of them, a directory if there
  // is one: 2 unread files and 1 unread directory are reported as 3, with the directory as the
  // example.
  if (!scan->unread.empty() || !scan->unread_dirs.empty()) {
    const std::string first = scan->unread_dirs.empty() ? *scan->unread.begin() : scan->unread_dirs.front();
    return util::Fail(util::Errorf(util::ErrorKind::kIO, "文档库中有 {} 个文件或目录无法读取（如 {}），未清空知识库",
                                   scan->unread.size() + scan->unread_dirs.size(), first));
  }
  return std::move(scan->files);
}

// The names under which the ledger's paths are uploaded. If there is no store or the ledger cannot
// be listed, the set is empty and no error is raised; listOurOWUIFiles then recognises only files
// attached to the knowledge base.
std::set<std::string> OWUISync::ourOWUINames() {
  std::set<std::string> names;
  if (store_ != nullptr) {
    if (auto all = store_->Ledger().ListAllSyncMapRecords("", {}, kAllRecords)) {
      for (const auto& e : store::ToLedgerEntries(*all)) names.insert(owui::UploadFilename(e.rel_path));
    }
  }
  return names;
}

// A file counts as ours if it is attached to the knowledge base or carries the upload name of a
// ledger path. Anything else on the server is left out and therefore survives the purge.
util::Result<std::vector<owui::DocInfo>> OWUISync::listOurOWUIFiles(const std::set<std::string>& our_names) {
  auto files = ListOWUIDocs();
  if (!files) return util::Fail(files.error());
  std::vector<owui::DocInfo> attached;
  // The two listings differ in weight: without the file list there is no answer at all, but
  // without the attachment list attached_ids stays empty and files are still recognised by name.
  if (auto kb = owui_->ListKnowledgeFiles()) {
    attached = std::move(*kb);
  } else {
    logger::Warn("[owui-ops] 获取 OWUI 知识库文件列表失败，将仅使用文件列表: {}", kb.error());
  }
  std::set<std::string> attached_ids;
  for (const auto& f : attached) attached_ids.insert(f.id);
  std::set<std::string> seen;
  std::vector<owui::DocInfo> out;
  // Both lists are walked because an attached file may be absent from the file list. With files 1
  // and 2, attachments 2 and 3 and no name matches, the result is 2 and 3, and 2 appears once
  // because seen filters by id.
  for (auto* list : {&*files, &attached}) {
    for (const owui::DocInfo& f : *list) {
      if (f.id.empty() || !seen.insert(f.id).second) continue;
      if (attached_ids.count(f.id) || our_names.count(f.filename)) out.push_back(f);
    }
  }
  return out;
}

// Counts the remote files that a reset would remove and the following uploads would not bring
// back, then lets the ledger's guard decide. It must run before ResetKnowledge, since afterwards
// there is nothing left to count. A min_files of zero or less turns the check off.
util::Status OWUISync::GuardOWUIOrphans(const std::map<std::string, std::string>& library_files,
                                      std::string_view operation) {
  if (store_ == nullptr || owui_ == nullptr) return util::Ok();
  if (store_->Ledger().GetDeletionGuardSettings().min_files <= 0) return util::Ok();
  auto ours = listOurOWUIFiles(ourOWUINames());
  // An unknown number of orphans is treated as a refusal, not as zero.
  if (!ours) {
    return util::Fail(util::Wrapf(ours.error(), "删除保护：获取 OWUI 文件列表失败，无法确认将清理的文档"));
  }
  // Library paths are turned into upload names because a listed remote file is compared by its
  // filename alone.
  std::set<std::string> kept;
  for (const auto& [path, hash] : library_files) kept.insert(owui::UploadFilename(path));
  // Files of ignored paths go by the ignore-list pruning, not as orphans.
  const std::string ignore = store_->Settings().CurrentSettings()->file_ignore_list;
  if (!util::TrimSpace(ignore).empty()) {
    if (auto all = store_->Ledger().ListAllSyncMapRecords("", {}, kAllRecords)) {
      for (const auto& e : store::ToLedgerEntries(*all)) {
        if (filefilter::ShouldIgnore(e.rel_path, ignore)) kept.insert(owui::UploadFilename(e.rel_path));
      }
    }
  }
  // With 100 files of ours and 90 of them matching a kept name, the guard is asked about 10
  // orphans out of 100.
  int64_t orphans = 0;
  for (const owui::DocInfo& f : *ours) {
    if (!kept.count(f.filename)) ++orphans;
  }
  return store_->Ledger().GuardOrphanPurge(operation, "OWUI", orphans, static_cast<int64_t>(ours->size()));
}

// Deletes the files a knowledge base reset leaves in the file store. The counters and the error
// list are added to, not cleared, so callers pass them in empty.
void OWUISync::purgeOWUIResidualFiles(int& deleted, int& failed, std::vector<std::string>& errors) {
  // Read once, so that each pass and the final check judge by the same set of names.
  const std::set<std::string> our_names = ourOWUINames();
  // A listing that fails counts as one failure and leaves out unchanged.
  auto ours = [&](std::vector<owui::DocInfo>& out) -> bool {
    auto files = listOurOWUIFiles(our_names);
    if (!files) {
      AddError(errors, fmt::format("获取 OWUI 文件列表失败: {}", files.error()));
      ++failed;
      return false;
    }
    out = std::move(*files);
    return true;
  };

  // Lives across the passes, so an id is purged at most once and a file that refuses to go cannot
  // keep the loop running.
  std::set<std::string> tried;
  // Deleting may bring up files the previous listing did not show, hence the repeated listing. If
  // pass 1 lists A and B, and B refuses, pass 2 lists only B, finds nothing untried and ends the
  // loop.
  for (int pass = 1; pass <= kPurgePasses; ++pass) {
    std::vector<owui::DocInfo> combined;
    if (!ours(combined)) return;
    if (combined.empty()) break;
    bool tried_any = false;
    for (const owui::DocInfo& f : combined) {
      if (!tried.insert(f.id).second) continue;
      tried_any = true;
      if (auto gone = owui_->PurgeDocument(f.id); gone) {
        ++deleted;
      } else {
        ++failed;
        AddError(errors, fmt::format("{}: {}", f.filename.empty() ? f.id : f.filename, gone.error()));
        logger::Warn("[owui-ops] 删除失败 {}: {}", f.id, gone.error());
      }
    }
    if (!tried_any) break;  // only files that refused to go are left
  }
  std::vector<owui::DocInfo> left;
  // The lambda itself raises failed and adds a text when its listing fails; these copies allow
  // that to be undone for the final check.
  int failed_before = failed;
  std::vector<std::string> errors_before = errors;
  if (ours(left)) {
    if (!left.empty()) {
      failed += static_cast<int>(left.size());
      AddError(errors, fmt::format("OWUI reset 后仍残留 {} 个底层文件", left.size()));
    }
  } else {
    // A failed final listing says nothing about what is left.
    failed = failed_before;
    errors = std::move(errors_before);
  }
}

// Called before the upload is queued or run, so that the ledger has been given the scan's hash by
// the time the upsert reads the row. A failure is only logged and the upload still goes ahead.
void OWUISync::registerForResync(std::string_view rel_path, std::string_view hash) {
  if (store_ == nullptr) return;
  const bool known = store_->Ledger().GetSyncMapByPath(rel_path).has_value();
  auto reg = store_->Ledger().RegisterFileChange(rel_path, hash, filefilter::ExtensionOf(rel_path), 0, "", "",
                                        known ? store::kActionModified : store::kActionAdded, std::nullopt);
  if (!reg) logger::Warn("[owui-ops] 账本登记失败 {}: {}", rel_path, reg.error());
}

// Empties the knowledge base and queues an upload for each scanned file. The counts in the answer
// are therefore tasks handed over, not finished uploads.
util::Result<OWUIOpsResult> OWUISync::RunOWUIFullReconcile(std::string_view root) {
  // Comes first because a library that is away must not be mistaken for one whose files were all
  // deleted.
  if (library_ != nullptr && !library_->Available()) return util::Fail(library_->UnavailableError());
  if (store_ == nullptr) return util::Fail("账本未就绪");
  if (owui_ == nullptr) return util::Fail("OWUI 客户端未初始化，请配置 OWUI_API_URL 与 OWUI_API_KEY");
  if (util::TrimSpace(root).empty()) return util::Fail("RAW_DOCS_PATH 未配置");
  std::string ignore = store_->Settings().CurrentSettings()->file_ignore_list;
  // Documents of ignored paths have to go this way: the scan gets the same ignore list, and
  // GuardOWUIOrphans counts their names as kept.
  if (!util::TrimSpace(ignore).empty()) pruneIgnoredBeforeBulkRun(ignore);
  auto scanned = scanPhysicalMDFiles(root);
  if (!scanned) return util::Fail(scanned.error());
  const std::map<std::string, std::string>& files = *scanned;
  if (auto guard = GuardOWUIOrphans(files, "OWUI 全量同步"); !guard) return util::Fail(guard.error());
  if (auto reset = owui_->ResetKnowledge(); !reset) {
    return util::Fail(util::Wrapf(reset.error(), "OWUI 同步目录 reset 失败"));
  }
  int deleted = 0, failed = 0;
  std::vector<std::string> errors;
  purgeOWUIResidualFiles(deleted, failed, errors);
  // Leftovers stop the run here, before the ledger is reset and before anything is queued.
  // RunOWUIClearAll instead carries on and reports them.
  if (failed > 0) return util::Fail(util::Errorf("OWUI 同步目录 reset 后残留文件清理失败 {} 个: {}", failed, Joined(errors)));
  if (deleted > 0) logger::Warn("[owui-ops] 同步目录 reset 后额外清理底层残留文件 {} 个", deleted);
  if (auto n = store_->Ledger().ResetOWUILedgerAfterClear(); !n) logger::Warn("[owui-ops] 账本重置失败: {}", n.error());
  OWUIOpsResult result;
  ProgressBoard::Run progress;
  if (progress_ != nullptr) {
    progress = progress_->Begin("owui_full_reconcile", "OWUI 全量同步", static_cast<int64_t>(files.size()));
  }
  for (const auto& [path, hash] : files) {
    progress.Advance();
    registerForResync(path, hash);
    // The last member is the immediate flag, which makes Retry use EnqueueImmediate instead of
    // Enqueue.
    Retry({RetryRequest{path, std::string(store::kActionAdded), hash, true}});
    ++result.queued_added;
    logger::Info("[owui-ops] 同步目录-新增: {}", path);
  }
  result.message = fmt::format("同步目录已重置 OWUI 知识库，已排队 {} 条 OWUI 上传任务（新增 {}，跳过 {}）",
                               result.queued_added + result.queued_modified + result.queued_deleted,
                               result.queued_added, result.skipped);
  logger::Info("[owui-ops] {}", result.message);
  return result;
}

// Turns the ledger's pending rows into queued additions, changes or deletions, without emptying
// the knowledge base.
util::Result<OWUIOpsResult> OWUISync::RunOWUIDiffSync() {
  if (library_ != nullptr && !library_->Available()) return util::Fail(library_->UnavailableError());
  if (store_ == nullptr) return util::Fail("账本未就绪");
  if (owui_ == nullptr) return util::Fail("OWUI 客户端未初始化，请配置 OWUI_API_URL 与 OWUI_API_KEY");
  // What uploads cut off before their attach left goes first, so that the
  // uploads queued here start from a clean file store.
  RemoveUnattachedUploads(OWUIPendingFlushPeriod());
  RemoveSupersededCopies();
  auto records = store_->Ledger().GetOWUIPendingSyncRecords();
  if (!records) return util::Fail(records.error());
  // Sources found missing become deletions; counted first, so that the
  // deletion guard holds such a burst whole.
  const std::vector<store::LedgerEntry> entries = store::ToLedgerEntries(*records);
  // Rows already pending deletion are not counted: among 10 entries with 3 pending deletion and 2
  // others whose source is gone, missing is 2.
  int64_t missing = 0;
  for (const store::LedgerEntry& e : entries) {
    if (!e.rel_path.empty() && e.git_status != store::GitStatus::kPendingDelete && !SourceExists(e.rel_path)) ++missing;
  }
  (void)store_->Ledger().PrepareDeletionBatch(missing);
  OWUIOpsResult result;
  ProgressBoard::Run progress;
  if (progress_ != nullptr) {
    progress = progress_->Begin("owui_diff_sync", "OWUI 差异同步", static_cast<int64_t>(entries.size()));
  }
  for (const store::LedgerEntry& e : entries) {
    progress.Advance();
    const std::string& path = e.rel_path;
    if (path.empty()) continue;
    // A pending deletion wins over everything else. Otherwise a stored document id makes it a
    // modification, which allows an update in place, and a row without an id is an addition.
    std::string action = e.git_status == store::GitStatus::kPendingDelete ? std::string(store::kActionDeleted)
                         : !e.owui_doc_id.empty()                         ? std::string(store::kActionModified)
                                                                          : std::string(store::kActionAdded);
    // Checked again per entry, so no upload is queued for a file that is gone; the redirect is
    // counted as a deletion.
    if (action != store::kActionDeleted && !SourceExists(path)) {
      RedirectSourceGone(path, "");
      ++result.queued_deleted;
    } else if (action == store::kActionDeleted) {
      Retry({RetryRequest{path, action, e.file_hash}});
      ++result.queued_deleted;
    } else {
      Retry({RetryRequest{path, action, e.file_hash, true}});
      ++(action == store::kActionAdded ? result.queued_added : result.queued_modified);
    }
  }
  if (result.queued_added + result.queued_modified > 0) {
    result.message = fmt::format("已排队 {} 条 OWUI 差异任务（新增 {}，修改 {}）",
                                 result.queued_added + result.queued_modified, result.queued_added,
                                 result.queued_modified);
  } else {
    result.message = "没有待提交的 OWUI 差异";
  }
  logger::Info("[owui-ops] {}", result.message);
  return result;
}

// Does the same emptying as the full reconcile but uploads right here, one file after another, and
// returns when each has been tried. A failed upload is noted and the next file follows.
util::Result<OWUIClearResult> OWUISync::RunOWUIClearAll(std::string_view root) {
  if (library_ != nullptr && !library_->Available()) return util::Fail(library_->UnavailableError());
  bool expected = false;
  // Lets one run in at a time; a second caller gets an error at once instead of waiting.
  if (!sync_directory_running_.compare_exchange_strong(expected, true)) {
    return util::Fail("OWUI 同步目录正在执行，请等待当前任务完成");
  }
  // Created only after the flag was won, so each return below releases it, while a caller that was
  // turned away cannot clear the flag of the running one.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{sync_directory_running_};

  if (store_ == nullptr) return util::Fail("账本未就绪");
  RefreshSettings();
  if (owui_ == nullptr) return util::Fail("OWUI 客户端未初始化，请配置 OWUI_API_URL 与 OWUI_API_KEY");
  if (!OWUIKeyConfigured()) return util::Fail("OWUI 未配置：请在「系统配置」填写 owui_api_key");
  if (util::TrimSpace(root).empty()) return util::Fail("RAW_DOCS_PATH 未配置");
  // The library is read before anything is emptied, so that the deletion
  // guard sees what would not come back.
  auto scanned = scanPhysicalMDFiles(root);
  if (!scanned) return util::Fail(scanned.error());
  const std::map<std::string, std::string>& files = *scanned;
  if (auto guard = GuardOWUIOrphans(files, "OWUI 同步目录"); !guard) return util::Fail(guard.error());
  if (auto reset = owui_->ResetKnowledge(); !reset) {
    return util::Fail(util::Wrapf(reset.error(), "OWUI knowledge reset failed"));
  }
  OWUIClearResult result;
  purgeOWUIResidualFiles(result.deleted, result.failed, result.errors);
  // With 7 files deleted and 1 failure, total_listed is 8 and the message shows 7/8.
  result.total_listed = result.deleted + result.failed;
  std::string ignore = store_->Settings().CurrentSettings()->file_ignore_list;
  if (!util::TrimSpace(ignore).empty()) pruneIgnoredBeforeBulkRun(ignore);
  result.scanned = static_cast<int>(files.size());
  if (auto n = store_->Ledger().ResetOWUILedgerAfterClear()) result.ledger_reset = *n;

  // One listing for the whole run: the per-file safety-net deletes search it.
  std::vector<owui::DocInfo> listing;
  // Taken after the purge and before the first upload, so it holds none of this run's own uploads.
  if (auto all = owui_->List()) listing = std::move(*all);
  ProgressBoard::Run progress;
  if (progress_ != nullptr) {
    progress = progress_->Begin("owui_clear_all", "OWUI 同步目录", static_cast<int64_t>(files.size()));
  }
  for (const auto& [path, hash] : files) {
    progress.Advance();
    registerForResync(path, hash);
    Task task{path, "", std::string(store::kActionAdded), hash, true, false};
    const auto start = std::chrono::steady_clock::now();
    std::string synced_hash;
    // Calls the upsert directly, past the queue and past Run with its check for unchanged hashes.
    // The event record, ledger status and alert that Run would write are therefore written in this
    // loop.
    auto done = dispatchOWUIUpsert(task, task.action, &synced_hash, &listing);
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    record(task, done.has_value(), ms, done ? "" : done.error().text());
    if (done) {
      ++result.uploaded;
      (void)store_->Ledger().UpdateSyncMapStatusWithHash(path, store::kEngineOWUI, store::kSyncSynced, "", synced_hash, 0, ms);
      continue;
    }
    ++result.upload_failed;
    AddError(result.errors, fmt::format("上传 {}: {}", path, done.error()));
    (void)store_->Ledger().UpdateSyncMapStatusWithHash(path, store::kEngineOWUI, store::kSyncFailed, "", "", 0, ms);
    alert(path, done.error().text(), done.error().Is(util::ErrorKind::kConflict));
    logger::Warn("[owui-ops] 同步目录上传失败 {}: {}", path, done.error());
  }
  result.message = fmt::format("OWUI 同步目录已执行，扫描 {} 个文件，已立即上传 {} 个，清理底层残留 {}/{} 个，账本重置 {} 条",
                               result.scanned, result.uploaded, result.deleted, result.total_listed,
                               result.ledger_reset);
  if (result.failed > 0) result.message += fmt::format("（残留清理失败 {}）", result.failed);
  if (result.upload_failed > 0) result.message += fmt::format("（上传失败 {}）", result.upload_failed);
  logger::Info("[owui-ops] {}", result.message);
  return result;
}

// The callback is optional; without one nothing is pruned. Callers have already tested that the
// list is not blank.
void OWUISync::pruneIgnoredBeforeBulkRun(std::string_view ignore_list) {
  if (prune_ignored_) prune_ignored_(ignore_list);
}

}  // namespace lorvane::worker
