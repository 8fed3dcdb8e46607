// The Open WebUI leg's ledger sweeps: the backlog at start-up, the retries
// after a full baseline commit, and the periodic pending compensation with
// its verification of synced records and its removal of unattached uploads.
// Each second attempt goes through the leg's retry entry.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "filefilter/filefilter.h"
#include "logger/logger.h"
#include "owui/types.h"
#include "recordbase/row_view.h"
#include "util/strings.h"
#include "util/timefmt.h"
#include "worker/owui_sync.h"

namespace lorvane::worker {

namespace {

// "deleted" while git awaits the deletion, "modified" when Open WebUI holds
// a file, else "added".
std::string BacklogAction(std::string_view git_status, std::string_view owui_doc_id) {
  // A pending deletion wins over a held document: a record with both the pending-delete status and
  // a doc id gives "deleted", not "modified".
  if (git_status == store::kGitPendingDelete) return std::string(store::kActionDeleted);
  if (!owui_doc_id.empty()) return std::string(store::kActionModified);
  return std::string(store::kActionAdded);
}
// Turns the typed status back into its stored text, so that whole records and raw rows are judged
// by the same rule.
std::string BacklogAction(const store::LedgerEntry& e) {
  return BacklogAction(store::ToStored(e.git_status), e.owui_doc_id);
}

}  // namespace

// Works in two passes: the visit copies a few fields into backlog, and the retries start once it
// has ended. stop is looked at before each retry, and a null stop lets the sweep run to its end.
// The result sums what Retry returns, so paths redirected as gone are not counted.
int OWUISync::EnqueueOWUIPending(const util::StopSignal* stop) {
  if (store_ == nullptr) return 0;
  // Only what each retry needs is kept: a large backlog of whole records
  // would stay resident for as long as the sweep runs.
  std::vector<RetryRequest> backlog;
  struct Columns {
    int rel_path, git_status, owui_doc_id, file_hash;
  };
  std::optional<Columns> cols;
  // A negative index reads as empty text, so a field the collection lacks counts as empty instead
  // of being read out of range.
  auto text = [](const recordbase::RowView& r, int i) { return i < 0 ? std::string_view() : r.Text(i); };
  auto visited = store_->Ledger().VisitOWUIPendingSyncRows([&](const recordbase::RowView& r) {
    // The names are resolved to indexes on the first row and reused for the later ones, which
    // relies on the rows sharing one collection.
    if (!cols) {
      const recordbase::Collection& c = r.collection();
      cols = Columns{c.FieldIndex("rel_path"), c.FieldIndex("git_status"), c.FieldIndex("owui_doc_id"),
                     c.FieldIndex("file_hash")};
    }
    const std::string_view path = text(r, cols->rel_path);
    if (path.empty()) return;
    // The requests outlive the visit, so the text views are copied into strings of their own here.
    backlog.push_back(RetryRequest{std::string(path),
                                   BacklogAction(text(r, cols->git_status), text(r, cols->owui_doc_id)),
                                   std::string(text(r, cols->file_hash))});
  });
  // A visit that fails drops the rows gathered so far as well: a partly read backlog is not
  // retried.
  if (!visited) {
    logger::Warn("[worker] 查询 OWUI 待同步账本失败: {}", visited.error());
    return 0;
  }
  int count = 0;
  for (RetryRequest& req : backlog) {
    if (stop != nullptr && stop->Raised()) break;
    // A deletion needs no source file. For the other actions there is nothing left to upload, so
    // the path goes to the source-gone redirect instead of a retry.
    if (req.action != store::kActionDeleted && !SourceExists(req.rel_path)) {
      RedirectSourceGone(req.rel_path, "");
      continue;
    }
    count += Retry({std::move(req)});
  }
  if (count > 0) logger::Info("[worker] 已排队 {} 条 OWUI 待同步任务", count);
  return count;
}

// A setting of 0 or less counts as 600 seconds, as does a missing store; 120 gives 120.
std::chrono::seconds OWUISync::OWUIPendingFlushPeriod() const {
  int sec = store_ != nullptr ? store_->Settings().CurrentSettings()->owui_pending_flush_sec : 600;
  return std::chrono::seconds(sec > 0 ? sec : 600);
}

// Retries only what the ledger reports for the cutoff now - age: with an age of 600 s at 12:00:00
// the cutoff is 11:50:00. A failed query gives 0, just as an empty result does.
int OWUISync::FlushOWUIPending(std::chrono::seconds age) {
  if (store_ == nullptr) return 0;
  auto records = store_->Ledger().GetStaleOWUIPendingSyncRecords(util::Now() - age);
  if (!records) {
    logger::Warn("[worker] 查询 OWUI 待同步账本失败: {}", records.error());
    return 0;
  }
  int count = 0;
  for (const store::LedgerEntry& e : store::ToLedgerEntries(*records)) {
    const std::string& path = e.rel_path;
    // A path with a debounced or urgent task is left to that task; a retry as well would sync it
    // twice. Tasks already pushed to the execution queue are not seen by this check.
    if (path.empty() || stages_.WaitingInAStage(path)) continue;
    const std::string action = BacklogAction(e);
    if (action != store::kActionDeleted && !SourceExists(path)) {
      RedirectSourceGone(path, "");
      continue;
    }
    count += Retry({RetryRequest{path, action, e.file_hash}});
  }
  if (count > 0) logger::Info("[worker] OWUI pending 定时补偿：已重新排队 {} 条待同步记录", count);
  return count;
}

// Compares the ledger with the knowledge base listing and puts a record back to pending when its
// document is not attached, or is attached under a foreign name. Returns how many records were put
// back; if either read fails, nothing is judged and the result is 0.
int OWUISync::VerifyOWUISynced() {
  if (store_ == nullptr || owui_ == nullptr || !OWUIKeyConfigured()) return 0;
  // The records first: one synced after this read is not judged by an older listing.
  auto records = store_->Ledger().ListAllSyncMapRecords("owui_status = 'synced' && owui_doc_id != ''", {}, 0);
  if (!records || records->empty()) return 0;
  auto attached = owui_->ListKnowledgeFiles();
  if (!attached) {
    logger::Debug("[owui-verify] 获取知识库文件列表失败: {}", attached.error());
    return 0;
  }
  std::map<std::string, std::string> name_of;  // attached file id -> file name
  for (const owui::DocInfo& f : *attached) name_of[f.id] = f.filename;
  std::vector<std::string> missing, misfiled;
  for (const store::LedgerEntry& e : store::ToLedgerEntries(*records)) {
    const std::string& path = e.rel_path;
    // The id is trimmed before the lookup, since the listing's ids are compared exactly; a blank
    // one cannot be judged and is passed over.
    const std::string id = util::TrimSpaceCopy(e.owui_doc_id);
    if (path.empty() || id.empty()) continue;
    auto it = name_of.find(id);
    // Points at the list the path will join, so that the ledger update below is shared by both
    // cases and the path is added only after that update succeeds.
    std::vector<std::string>* cause = nullptr;
    if (it == name_of.end()) {
      logger::Info("[owui-verify] 知识库中没有该文档，账本改回待同步: {} ({})", path, id);
      // A listing without a file name proves nothing and is accepted. Otherwise the name must
      // equal either the upload name made from the path or the path itself.
      cause = &missing;
    } else if (!it->second.empty() && it->second != owui::UploadFilename(path) && it->second != path) {
      logger::Info("[owui-verify] 文档归档在其它文件名 {}，账本改回待同步: {} ({})", it->second, path, id);
      cause = &misfiled;
    } else {
      continue;
    }
    // The status changes before the retry is asked for: should the retry not go through, the
    // ledger still says pending. If the update fails, the record is neither counted nor retried.
    if (auto back = store_->Ledger().UpdateSyncMapStatusWithHash(path, store::kEngineOWUI, store::kSyncPending, "", "", 0, 0);
        !back) {
      logger::Warn("[owui-verify] 重新排队失败 {}: {}", path, back.error());
      continue;
    }
    cause->push_back(path);
    Retry({RetryRequest{path, std::string(store::kActionModified), e.file_hash}});
  }
  if (!missing.empty()) {
    // One alert per cause, however many records it covers: 40 missing documents give a single
    // message with the count and the first path as the example.
    alert(missing.front(),
          fmt::format("OWUI 校验：{} 条已同步记录的文档不在知识库中，已改回待同步（如 {}）", missing.size(),
                            missing.front()));
  }
  if (!misfiled.empty()) {
    alert(misfiled.front(),
          fmt::format("OWUI 校验：{} 条已同步记录的文档归档在其它文件名下，已改回待同步（如 {}）",
                            misfiled.size(), misfiled.front()));
  }
  return static_cast<int>(missing.size() + misfiled.size());
}

// Looks only at names attached more than once. With ids A and B under one name and a synced record
// that holds B, A is purged unless another path owns it, and the result is 1.
int OWUISync::RemoveSupersededCopies() {
  if (store_ == nullptr || owui_ == nullptr || !OWUIKeyConfigured()) return 0;
  auto attached = owui_->ListKnowledgeFiles();
  if (!attached) {
    logger::Debug("[owui-sweep] 获取知识库文件列表失败: {}", attached.error());
    return 0;
  }
  std::map<std::string, std::vector<std::string>> ids_of;  // file name -> attached ids
  for (const owui::DocInfo& f : *attached) {
    if (!f.id.empty()) ids_of[f.filename].push_back(f.id);
  }
  int removed = 0;
  for (const auto& [name, ids] : ids_of) {
    if (ids.size() < 2) continue;
    // The owners are read for each duplicated name, after the listing, so that the current
    // document is taken from a recent ledger state. Names whose record is not synced find no owner
    // and keep their copies.
    auto owners = store_->Ledger().ListAllSyncMapRecords("owui_status = 'synced' && owui_doc_id != ''", {}, 0);
    if (!owners) return removed;
    for (const store::LedgerEntry& e : store::ToLedgerEntries(*owners)) {
      if (owui::UploadFilename(e.rel_path) != name) continue;
      // Only beside the path's own document, and only copies no other live
      // path holds: the old version a crash kept the upsert from removing.
      const std::string own = util::TrimSpaceCopy(e.owui_doc_id);
      // When the record's own document is not in the listing, none of the listed copies can be
      // called superseded, so the name is left as it is.
      if (std::find(ids.begin(), ids.end(), own) == ids.end()) break;
      for (const std::string& id : ids) {
        if (id == own || owuiDocOwnedByOther(id, e.rel_path)) continue;
        if (auto gone = owui_->PurgeDocument(id); !gone) {
          logger::Warn("[owui-sweep] 删除旧版本文档失败 {} ({}): {}", e.rel_path, id, gone.error());
          continue;
        }
        logger::Info("[owui-sweep] 已删除被新版本取代的文档: {} ({}，当前 {})", e.rel_path, id, own);
        ++removed;
      }
      // The first record that matches the name settles it; later records are not consulted.
      break;
    }
  }
  return removed;
}

// Deletes a stored file only if it is not attached, bears the upload name of a ledger path, and is
// neither that path's document nor possibly part of a running upload. busy_for is how long an
// updating record shields its file.
int OWUISync::RemoveUnattachedUploads(std::chrono::seconds busy_for) {
  if (store_ == nullptr || owui_ == nullptr || !OWUIKeyConfigured()) return 0;
  auto records = store_->Ledger().ListAllSyncMapRecords("rel_path != ''", {}, 0);
  if (!records || records->empty()) return 0;
  std::map<std::string, std::string> path_of;  // upload name -> ledger path
  for (const store::LedgerEntry& e : store::ToLedgerEntries(*records)) {
    // emplace keeps the first path when two paths give the same upload name.
    path_of.emplace(owui::UploadFilename(e.rel_path), e.rel_path);
  }
  // The file store before the knowledge base: a file attached in between is
  // seen attached, and one uploaded after the first listing is not seen.
  auto files = owui_->List();
  if (!files) {
    logger::Debug("[owui-sweep] 获取文件列表失败: {}", files.error());
    return 0;
  }
  auto attached = owui_->ListKnowledgeFiles();
  if (!attached) {
    logger::Debug("[owui-sweep] 获取知识库文件列表失败: {}", attached.error());
    return 0;
  }
  std::set<std::string> in_kb;
  for (const owui::DocInfo& f : *attached) in_kb.insert(f.id);
  int removed = 0;
  for (const owui::DocInfo& f : *files) {
    if (f.id.empty() || in_kb.count(f.id)) continue;
    auto named = path_of.find(f.filename);
    // A name no ledger path would produce was not recognisably uploaded from the library, so the
    // file stays.
    if (named == path_of.end()) continue;
    // Read again: the record now says whether an upload of this file is
    // under way or has just made it the path's document.
    auto entry = store_->Ledger().GetLedgerEntry(named->second);
    if (!entry) continue;
    if (util::TrimSpaceCopy(entry->owui_doc_id) == f.id) continue;
    if (entry->owui_status == store::SyncStatus::kUpdating) {
      const auto& written = entry->updated;
      // An updating record without a time counts as busy. With a busy_for of 600 s, a record
      // written 200 s ago keeps its file, and one written 900 s ago no longer does.
      if (!written || util::Now() - *written < busy_for) continue;
    }
    if (auto gone = owui_->DeleteByID(f.id); !gone) {
      logger::Warn("[owui-sweep] 删除未入库文件失败 {} ({}): {}", named->second, f.id, gone.error());
      continue;
    }
    logger::Info("[owui-sweep] 已删除未入库的残留上传: {} ({})", named->second, f.id);
    ++removed;
  }
  if (removed > 0) logger::Info("[owui-sweep] 已清理 {} 个未挂载到知识库的残留上传文件", removed);
  return removed;
}

void OWUISync::RunOWUIPendingFlusher(const util::StopSignal& stop) {
  // Read once: a changed setting does not alter the interval of a loop that is already running.
  const auto period = OWUIPendingFlushPeriod();
  logger::Info("[worker] OWUI pending 定时补偿已启动，间隔 {} 秒", period.count());
  // The two clean-ups also run before the first wait, so leftovers of an earlier run do not stay
  // for a whole period.
  RemoveUnattachedUploads(period);
  RemoveSupersededCopies();
  while (!stop.WaitFor(period)) {
    RemoveUnattachedUploads(period);
    RemoveSupersededCopies();
    VerifyOWUISynced();
    FlushOWUIPending(period);
  }
  logger::Info("[worker] OWUI pending 定时补偿停止");
}

int OWUISync::EnqueueKBSyncRetries() {
  if (store_ == nullptr) return 0;
  auto records = store_->Ledger().GetKBSyncRetryRecords();
  if (!records) {
    logger::Warn("[worker] 查询待同步账本失败: {}", records.error());
    return 0;
  }
  for (const store::LedgerEntry& e : store::ToLedgerEntries(*records)) {
    const std::string& path = e.rel_path;
    if (path.empty()) continue;
    const RetryRequest again{path, std::string(store::kActionAdded), e.file_hash};
    // The check can act as well as answer: for an admitted path whose file is missing it redirects
    // to a deletion itself. The SourceExists test below covers tasks it lets through without
    // having read the file.
    if (ShouldSkip(OWUIRetryTask(again))) continue;
    if (SourceExists(path)) {
      Retry({again});
    } else {
      RedirectSourceGone(path, "");
    }
  }
  int n = static_cast<int>(records->size());
  if (n > 0) logger::Info("[worker] 已推入 {} 条知识库同步任务", n);
  return n;
}

}  // namespace lorvane::worker
