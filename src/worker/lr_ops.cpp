// LightRAG's bulk operations: the full reconcile, the diff sync and the
// nightly batch, with the immediate dispatch and the skip rules they use.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "filefilter/admission.h"
#include "filefilter/admission_ledger.h"
#include "filefilter/filefilter.h"
#include "filefilter/md_scan.h"
#include "filefilter/library_path.h"
#include "logger/logger.h"
#include "store/ledger.h"
#include "util/strings.h"
#include "worker/admission_skip.h"
#include "worker/lr_sync.h"

namespace lorvane::worker {
namespace {

namespace fs = std::filesystem;
using lightrag::DocIndex;
using util::Error;
using util::Fail;
using util::Result;

}  // namespace

// Returns true when the caller must drop the task because its file is gone, and false when the
// file exists or the path is blank. An installed hook replaces the whole procedure, including the
// ledger registration.
bool LRSync::RedirectSourceGone(std::string_view rel_path, std::string_view old_path) {
  if (hooks_.redirect_source_gone) return hooks_.redirect_source_gone(rel_path, old_path);
  const std::string path = util::TrimSpaceCopy(rel_path);
  if (path.empty() || SourceExists(path)) return false;
  // An unavailable library makes each file look missing, so the task is stopped here without
  // registering a deletion.
  if (!store_ || (library_ != nullptr && !library_->Available())) return true;
  if (!filefilter::IsMDSyncPath(path)) {
    (void)store_->Ledger().DeleteSyncMapRecord(path);
    return true;
  }
  // A file found missing carries no author of its own, so the last committer in the ledger is
  // handed on with the deletion.
  std::string author;
  if (auto rec = store_->Ledger().GetLedgerEntry(path)) author = util::TrimSpaceCopy(rec->last_commit_by);
  auto r = store_->Ledger().RegisterFileChange(path, "", "", 0, "", author, store::kActionDeleted, std::nullopt);
  if (!r) logger::Warn("[worker] 源文件缺失登记失败 {}: {}", path, r.error());
  return true;
}

// Judges the path first and touches the disk only for an admitted path. Deletions pass at once,
// because the checks below need a file that a deletion no longer has.
bool LRSync::ShouldSkip(const Task& task) {
  if (task.action == store::kActionDeleted) return false;
  const std::string& path = task.rel_path;
  const SyncPathSettings settings = ReadSyncPathSettings(store_);
  filefilter::Admission verdict = filefilter::AdmitPath(path, settings.Rules());
  if (verdict == filefilter::Admission::kAdmitted) {
    const std::string root = DocsRoot();
    // Without a root, or with a path that does not resolve below it, the file checks cannot be
    // made and the task goes on.
    if (root.empty()) return false;
    auto file = filefilter::LibraryFilePath(root, path);
    if (!file) return false;
    struct stat st{};
    if (::stat(file->c_str(), &st) != 0) {
      if (RedirectSourceGone(path, task.old_path)) {
        logger::Info("[worker] 源文件已不存在，转删除调度: {}", path);
      }
      // The task is skipped whether or not the redirect took it over, as there is no file to read.
      return true;
    }
    auto facts = filefilter::ReadContentFacts(store_, path, *file);
    if (!facts) {
      logger::Warn("[worker] 检查空文件失败 {}: {}", path, facts.error());
      // A read error is not proof of an empty file, so it does not stop the task.
      return false;
    }
    // An emptied file whose content a consumer took goes on: its document
    // goes (see DispatchLightRAG).
    verdict = filefilter::Admit(path, settings.Rules(), *facts);
  }
  if (verdict == filefilter::Admission::kAdmitted) return false;
  SkipForVerdict(store_, path, verdict);
  return true;
}

// Both facts are needed: an empty file that was never taken by a consumer has no document to
// remove. Anything that cannot be determined, such as a missing store or unreadable facts, counts
// as false.
bool LRSync::EmptiedAfterSync(std::string_view rel_path) const {
  if (!store_) return false;
  auto file = filefilter::LibraryFilePath(DocsRoot(), rel_path);
  if (!file) return false;
  auto facts = filefilter::ReadContentFacts(store_, rel_path, *file);
  return facts && facts->empty && facts->held_content_before;
}

// Corrects the action by what the ledger knows. A "modified" task for a path without a record
// becomes "added", and an empty action for a known path becomes "modified". Deletions and renames
// return first, because the lookup could otherwise turn them into "added".
std::string LRSync::ResolveAction(const Task& task) {
  if (task.action == store::kActionDeleted || task.action == store::kActionRenamed) return task.action;
  if (!store_ || !store_->Ledger().GetSyncMapByPath(task.rel_path)) return std::string(store::kActionAdded);
  return task.action.empty() ? std::string(store::kActionModified) : task.action;
}

// Sends nothing itself: each path is marked pending in the ledger for the batch to pick up. The
// action and hash of a request are not used, and a failed mark is logged and left out of the
// count.
int LRSync::Retry(const std::vector<RetryRequest>& requests) {
  if (!store_) return 0;
  int marked = 0;
  for (const RetryRequest& r : requests) {
    if (r.rel_path.empty()) continue;
    if (auto done = store_->Ledger().MarkLRPending(r.rel_path); !done) {
      logger::Warn("[worker] 标记 LightRAG 待同步失败 {}: {}", r.rel_path, done.error());
      continue;
    }
    ++marked;
  }
  return marked;
}

void LRSync::FinalizeDiskDeletion(std::string_view rel_path) {
  if (!store_) return;
  auto done = store_->Ledger().TryFinalizeDiskDeletion(rel_path);
  // Three outcomes: an error is logged, true means the record was finalized, and false passes
  // silently because the deletion is not complete yet.
  if (!done) {
    logger::Warn("[worker] 账本收尾失败 {}: {}", rel_path, done.error());
  } else if (*done) {
    logger::Info("[worker] 同步盘已删除且各端已清理，账本保留墓碑: {}", rel_path);
  }
}

void LRSync::RunQueued(const Task& task, const std::shared_ptr<const DocIndex>& index) {
  util::Status st = LegBody(task, index.get());
  // The ledger is closed only after the leg's deletion succeeded; finalizing after a failure would
  // lose the reason to try again.
  if (st && task.action == store::kActionDeleted) FinalizeDiskDeletion(task.rel_path);
}

void LRSync::DispatchNow(Task task) { DispatchNow(std::move(task), nullptr); }

// Skip rules and action are settled on the caller's thread, and the work itself is posted to the
// pool. The lambda shares ownership of the index, so one listing stays alive until the last task
// using it is done. A null index is allowed.
void LRSync::DispatchNow(Task task, std::shared_ptr<const DocIndex> index) {
  task.lr_only = true;
  if (ShouldSkip(task)) return;
  task.action = ResolveAction(task);
  Pool().Post([this, task = std::move(task), index = std::move(index)] { RunQueued(task, index); });
}

// Removes an ignored path from the engines first and from the ledger last. The record holds the
// document ids, so dropping it earlier would leave nothing to retry with.
void LRSync::PruneIgnored(const store::LedgerEntry& rec) {
  const std::string path = rec.rel_path;
  if (hooks_.prune_owui_doc) hooks_.prune_owui_doc(path, rec.owui_doc_id);
  const std::string lr_id = util::TrimSpaceCopy(rec.lr_doc_id);
  if (client_) {
    const lightrag::Session s = client_->Use();
    if (s.Configured()) {
      // By id first, then by path; a record whose document neither removed
      // stays, with the error, so that a later pruning tries again.
      util::Status by_id = lr_id.empty() ? util::Status(util::Fail("no doc id")) : s.DeleteByID(lr_id, DeleteRetry());
      if (!by_id) {
        util::Status by_path = s.Delete(path, DeleteRetry(), ClaimedByOther(path));
        if (!by_path) {
          // Without a stored id the first error is just the placeholder "no doc id", so the error
          // of the deletion by path is reported instead.
          const std::string detail = lr_id.empty() ? by_path.error().text() : by_id.error().text();
          logger::Warn("[worker] LightRAG 清理忽略文档失败，保留账本记录 {}: {}", path, detail);
          if (store_) (void)store_->Ledger().MarkLRFailed(path, "", "LightRAG 清理忽略文档失败: " + detail, 0);
          return;
        }
      }
    }
  }
  if (store_) (void)store_->Ledger().DeleteSyncMapRecord(path);
}

// Compares the library's files, LightRAG's documents and the ledger. All three are read and the
// orphan guard is passed before any record is changed, so a failed read returns early with the
// ledger's records as they were. Library files that need work are marked pending here, not
// uploaded.
Result<LROpsResult> LRSync::RunLRFullReconcile(std::string_view docs_root) {
  if (library_ != nullptr && !library_->Available()) return Fail(library_->UnavailableError());
  if (!store_) return Fail(Error("账本未就绪"));
  if (!client_) return Fail(Error("LightRAG 客户端未初始化，请配置 lightrag_api_url"));
  const std::string root = util::TrimSpaceCopy(docs_root);
  if (root.empty()) return Fail(Error("RAW_DOCS_PATH 未配置"));
  const auto settings = store_->Settings().CurrentSettings();
  const std::string& regex = settings->file_filter_regex;
  const std::string& ignore = settings->file_ignore_list;
  // A library that cannot be read is an error, never an empty library:
  // every LightRAG document would count as an orphan.
  filefilter::MarkdownScanOptions options;
  options.filter_regex = regex;
  options.ignore_list = ignore;
  auto scanned = filefilter::ScanMarkdownFiles(root, options);
  if (!scanned) return Fail(util::Wrapf(scanned.error(), "扫描文件库失败"));
  const std::map<std::string, std::string>& library = scanned->files;

  // fetchLRMap
  RefreshClients();
  // The session is taken after RefreshClients so that the listing uses the current settings.
  const lightrag::Session s = client_->Use();
  if (!s.Configured()) {
    return Fail(util::Wrapf(Error("LightRAG 未配置：请在「系统配置」填写 lightrag_api_url"),
                            "获取 LightRAG 文档列表失败"));
  }
  auto docs = s.ListDetails();
  if (!docs) return Fail(util::Wrapf(docs.error(), "获取 LightRAG 文档列表失败"));
  const DocIndex index(std::move(*docs));
  auto known = [&](const std::string& path) {
    return index.FindByPath(path, ClaimedByOther(path)) != nullptr;
  };

  // The loops below work on a copy, because pruning and registering change the ledger while they
  // run. The hashes in ledger_hash are therefore those from before this run.
  std::vector<store::LedgerEntry> ledger;
  if (auto read = store_->Ledger().ForEachLedgerEntry([&](const store::LedgerEntry& e) { ledger.push_back(e); });
      !read) {
    return Fail(read.error());
  }
  std::map<std::string, std::string> ledger_hash;
  for (const store::LedgerEntry& e : ledger) ledger_hash[e.rel_path] = e.file_hash;

  // A burst of orphans says the library is wrong, not that the team deleted
  // them: nothing is changed then.
  int64_t orphans = 0;
  // The test must match the orphan test of the loop further down, or the guard would judge a
  // different number than the one acted on. Ignored paths are left out, since their removal is
  // intended.
  for (const store::LedgerEntry& e : ledger) {
    const std::string& path = e.rel_path;
    if (!filefilter::ShouldIgnore(path, ignore) && !library.count(path) && !scanned->Unknown(path) &&
        known(path)) {
      ++orphans;
    }
  }
  if (auto guard = store_->Ledger().GuardOrphanPurge("LightRAG 全量对账", "LightRAG", orphans,
                                            static_cast<int64_t>(index.docs().size()));
      !guard) {
    return Fail(guard.error());
  }

  LROpsResult out;
  for (const store::LedgerEntry& e : ledger) {
    const std::string& path = e.rel_path;
    // Tested before the library lookup, so a record goes when its path has become ignored even
    // though the file still exists.
    if (filefilter::ShouldIgnore(path, ignore)) {
      PruneIgnored(e);
      ++out.skipped;
      continue;
    }
    if (library.count(path)) continue;
    // A file the scan could not read is not gone: its document stays.
    if (known(path) && !scanned->Unknown(path)) {
      ++out.queued_deleted;
      logger::Info("[lightrag-ops] 全量-孤儿删除: {}", path);
    } else {
      ++out.skipped;
    }
  }
  for (const auto& [path, hash] : library) {
    const std::string ext = filefilter::ExtensionOf(path);
    std::string action;
    auto lh = ledger_hash.find(path);
    // With a record and a document, the hashes decide. Equal hashes need work only if the last
    // sync is pending or failed; different hashes register a modification. For example, equal
    // hashes with a failed status and a stored document id give "modified", while a synced record
    // leaves the action empty and is skipped.
    if (lh != ledger_hash.end() && known(path)) {
      if (store::hashesEqual(lh->second, hash)) {
        auto rec = store_->Ledger().GetLedgerEntry(path);
        if (rec) {
          const store::SyncStatus st = rec->lr_status;
          if (st == store::SyncStatus::kPending || st == store::SyncStatus::kFailed) {
            action = rec->lr_doc_id.empty() ? "added" : "modified";
          }
        }
      } else {
        (void)store_->Ledger().RegisterFileChange(path, hash, ext, 0, "", "", store::kActionModified, std::nullopt);
        action = "modified";
      }
    } else if (lh != ledger_hash.end()) {
      // The ledger knows the path but LightRAG has no document. Unchanged content is marked for
      // another sync, since there is no file change to register; changed content is registered as
      // one. Either way LightRAG sees the file as "added".
      if (store::hashesEqual(lh->second, hash)) {
        (void)store_->Ledger().MarkKBResyncNeeded(path, hash, ext, 0);
      } else {
        (void)store_->Ledger().RegisterFileChange(path, hash, ext, 0, "", "", store::kActionModified, std::nullopt);
      }
      action = "added";
    } else {
      (void)store_->Ledger().RegisterFileChange(path, hash, ext, 0, "", "", store::kActionAdded, std::nullopt);
      action = "added";
    }
    if (action.empty()) {
      ++out.skipped;
      continue;
    }
    (void)store_->Ledger().MarkLRPending(path);
    if (action == "added") ++out.queued_added;
    else ++out.queued_modified;
    logger::Info("[lightrag-ops] 全量-{}: {}", action, path);
  }
  out.message = fmt::format("全量对账完成，已排队 {} 条 LightRAG 任务（新增 {}，修改 {}，删除 {}，跳过 {}）",
                            out.queued_added + out.queued_modified + out.queued_deleted,
                            out.queued_added, out.queued_modified, out.queued_deleted, out.skipped);
  logger::Info("[lightrag-ops] {}", out.message);
  return out;
}

// Counts and reports the pending records without dispatching them. The two cleanup calls come
// before the query so that the figures describe what they leave behind.
Result<LROpsResult> LRSync::RunLRDiffSync() {
  if (library_ != nullptr && !library_->Available()) return Fail(library_->UnavailableError());
  if (!store_) return Fail(Error("账本未就绪"));
  if (!client_) return Fail(Error("LightRAG 客户端未初始化，请配置 lightrag_api_url"));
  RemoveSupersededDocuments();
  ReconcileLRPendingWithExisting();
  auto recs = store_->Ledger().GetLRPendingSyncRecords();
  if (!recs) return Fail(recs.error());
  LROpsResult out;
  for (const store::LedgerEntry& e : store::ToLedgerEntries(*recs)) {
    if (e.rel_path.empty()) continue;
    // The stored document id separates the two kinds: two records without an id and three with one
    // give 2 added, 3 modified and a total of 5.
    if (e.lr_doc_id.empty()) ++out.queued_added;
    else ++out.queued_modified;
  }
  const int total = out.queued_added + out.queued_modified;
  out.message = total > 0
                    ? fmt::format("已登记 {} 条 LightRAG 夜间更新任务（新增 {}，修改 {}），将在 lightrag_daily_sync_cron 执行",
                                  total, out.queued_added, out.queued_modified)
                    : "没有待提交的 LightRAG 差异";
  logger::Info("[lightrag-ops] {}", out.message);
  return out;
}

// Sorts the pending records into deletions and inserts, has the deletions guarded as a group, and
// then dispatches both in that order. Records that are not Markdown or are ignored are dealt with
// during the sorting and are not dispatched.
Result<LROpsResult> LRSync::RunLRDailyBatch(std::string_view docs_root) {
  if (library_ != nullptr && !library_->Available()) return Fail(library_->UnavailableError());
  if (!store_) return Fail(Error("账本未就绪"));
  LROpsResult out;
  // A missing configuration is a normal result with a message, so a scheduled run without LightRAG
  // does not count as failed.
  if (!LRConfigured()) {
    out.message = "LightRAG 未配置，跳过夜间批量同步";
    return out;
  }
  auto recs = store_->Ledger().GetLRPendingSyncRecords();
  if (!recs) return Fail(recs.error());
  const std::string root = fs::path(util::TrimSpaceCopy(docs_root)).lexically_normal().string();
  const std::string ignore = store_->Settings().CurrentSettings()->file_ignore_list;

  // One listing for the whole batch: settling a record then needs no
  // listing of its own.
  std::shared_ptr<const DocIndex> index;
  if (auto docs = client_->Use().ListDetails()) {
    // Must run before the listing is moved into the index on the next line.
    RemoveOrphanFailedDocuments(*docs);
    index = std::make_shared<const DocIndex>(std::move(*docs));
  } else {
    // The batch goes on with a null index.
    logger::Warn("[lightrag-batch] 获取 LightRAG 文档列表失败: {}", docs.error());
  }

  std::vector<Task> deletions, inserts;
  for (const store::LedgerEntry& e : store::ToLedgerEntries(*recs)) {
    const std::string& path = e.rel_path;
    if (path.empty()) continue;
    if (!filefilter::IsMDSyncPath(path)) {
      // LightRAG never holds a file that is not Markdown (a deleted one
      // included): nothing to send, the record settles.
      (void)store_->Ledger().UpdateSyncMapStatus(path, store::kEngineLightRAG, store::kSyncDeleted, "", 0, 0);
      continue;
    }
    if (filefilter::ShouldIgnore(path, ignore)) {
      PruneIgnored(e);
      continue;
    }
    auto file = filefilter::LibraryFilePath(root, path);
    std::error_code ec;
    // Only a clean "does not exist" makes a deletion. If the path does not resolve or the check
    // itself fails, the record goes to the inserts, where ShouldSkip looks at the file again.
    if (file && !fs::exists(*file, ec) && !ec) {
      deletions.push_back(Task{path, "", std::string(store::kActionDeleted), "", false, true});
      ++out.queued_deleted;
      continue;
    }
    const bool has_doc = !e.lr_doc_id.empty();
    inserts.push_back(Task{path, "", has_doc ? "modified" : "added", e.file_hash, false, true});
    if (has_doc) ++out.queued_modified;
    else ++out.queued_added;
  }
  // Files found absent are purged here; a burst of them is refused whole.
  if (!deletions.empty()) {
    // The guard weighs the deletions against what LightRAG holds: 40 absent files and a listing of
    // 500 documents are passed as 40 and 500. Without a listing the number of pending records
    // stands in for the total.
    const int64_t held = index ? static_cast<int64_t>(index->docs().size()) : static_cast<int64_t>(recs->size());
    if (auto guard = store_->Ledger().GuardOrphanPurge("LightRAG 夜间批量", "LightRAG",
                                              static_cast<int64_t>(deletions.size()), held);
        !guard) {
      // Returns before anything is dispatched, so a refused burst holds back the inserts of this
      // run too. Records settled or pruned while sorting stay that way.
      return Fail(guard.error());
    }
  }
  // Deletions finish first, so a moved file's content is not refused as a
  // duplicate of its own old copy.
  for (Task& t : deletions) DispatchNow(std::move(t), nullptr);
  // The wait is bounded by PollTimeout, so a stuck deletion delays the inserts but cannot block
  // them for good.
  if (!deletions.empty() && !Pool().WaitIdle(PollTimeout())) {
    logger::Warn("[lightrag-batch] 删除未在超时内完成，继续插入");
  }
  for (Task& t : inserts) DispatchNow(std::move(t), index);
  // The inserts are not waited for. The figures count the tasks handed to DispatchNow, including
  // those its skip rules then drop.
  out.message = fmt::format("LightRAG 夜间批量：已执行 {} 条（新增 {}，更新 {}，删除 {}）",
                            out.queued_added + out.queued_modified + out.queued_deleted,
                            out.queued_added, out.queued_modified, out.queued_deleted);
  logger::Info("[lightrag-batch] {}", out.message);
  return out;
}

}  // namespace lorvane::worker
