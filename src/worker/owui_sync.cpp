// The Open WebUI leg: its settings, how one task runs (the upsert: update in
// place, or purge and upload again; the deletion; a duplicate refusal), its
// outcome record, alerts and retry entry.
#include <chrono>

#include "filefilter/hashutil.h"
#include "filefilter/library_root.h"
#include "logger/logger.h"
#include "owui/types.h"
#include "store/ledger.h"
#include "util/strings.h"
#include "worker/owui_sync.h"

namespace lorvane::worker {
namespace {

// "docs/guide/a.md" gives "a.md"; a path without a slash comes back whole.
std::string LastElement(std::string_view rel_path) {
  size_t slash = rel_path.rfind('/');
  return std::string(slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1));
}

// Every "__" of name read back as a folder separator.
std::string UnflattenName(std::string_view name) {
  // Pairs are taken from the left and a single underscore stays: "docs__a.md" becomes "docs/a.md"
  // and "a___b" becomes "a/_b".
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
      out.push_back('/');
      ++i;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

nlohmann::ordered_json OWUIClearResult::ToJson() const {
  nlohmann::ordered_json j;
  j["total_listed"] = total_listed;
  j["deleted"] = deleted;
  j["failed"] = failed;
  j["ledger_reset"] = ledger_reset;
  j["scanned"] = scanned;
  j["uploaded"] = uploaded;
  j["upload_failed"] = upload_failed;
  j["message"] = message;
  // The key is missing when there were no errors, so a reader of the JSON must not count on it.
  if (!errors.empty()) j["errors"] = errors;
  return j;
}

// The store and the collector may be null, and the methods here test them before use;
// readClientValues relies on its callers having tested the store.
OWUISync::OWUISync(store::Store* store, stats::Collector* collector, LegStages& stages)
    : store_(store), collector_(collector), stages_(stages) {}

size_t OWUISync::Slots() { return 1; }

// Forgetting the applied values makes ClientCurrent answer false and the next OWUIKeyConfigured
// configure the client again. The two locks are taken one after the other, never nested.
void OWUISync::SetRawDocsPath(std::string path) {
  {
    std::lock_guard<std::mutex> lock(root_mu_);
    raw_docs_path_ = std::move(path);
  }
  std::lock_guard<std::mutex> lock(applied_mu_);
  applied_.reset();
}

// ---- Settings ----

OWUISync::ClientValues OWUISync::readClientValues() const {
  // One snapshot supplies all the settings used below, so a change saved meanwhile cannot mix old
  // and new values.
  const std::shared_ptr<const store::Settings> s = store_->Settings().CurrentSettings();
  ClientValues v;
  // A blanked address leaves Open WebUI unconfigured.
  v.url = store::EnvFirstOrBlank("owui_api_url", s->owui_api_url);
  v.key = store::EnvFirst("owui_api_key", s->owui_api_key, "");
  v.kb = store::EnvFirst("owui_kb_name", s->owui_kb_name, "norrik");
  // The process's one root when given; the setting only without it.
  v.root = library_ != nullptr ? library_->Path() : util::TrimSpaceCopy(s->raw_docs_path);
  return v;
}

// Hands the values to the client, then remembers them as applied even if the knowledge base lookup
// below fails. OWUIKeyConfigured will thus not repeat a failed lookup until a value changes,
// whereas RefreshSettings repeats it at each call. Neither lock is held during the lookup.
void OWUISync::applyClientValues(const ClientValues& v) {
  owui_->Configure(v.url, v.key, v.kb);
  owui_->SetRawDocs(v.root);
  {
    std::lock_guard<std::mutex> lock(root_mu_);
    raw_docs_path_ = v.root;
  }
  {
    std::lock_guard<std::mutex> lock(applied_mu_);
    applied_ = v;
  }
  // Without a usable key the knowledge base is not looked up.
  if (!owui::NormalizeAPIKey(v.key).empty()) {
    auto id = owui_->ResolveKnowledgeID();
    if (!id) {
      logger::Warn("[worker] OWUI 知识库 \"{}\" 解析失败: {}", util::TrimSpaceCopy(v.kb), id.error());
    } else {
      logger::Info("[worker] OWUI 知识库已就绪: \"{}\" → {}", util::TrimSpaceCopy(v.kb), *id);
    }
  }
}

// Applies the values without comparing them to the last ones; OWUIKeyConfigured is the variant
// that does so only after a change.
void OWUISync::RefreshSettings() {
  if (store_ == nullptr || owui_ == nullptr) return;
  applyClientValues(readClientValues());
}

// True when there is no store or client, since nothing could be applied then. Before the first
// apply applied_ is empty and the answer is false.
bool OWUISync::ClientCurrent() const {
  if (store_ == nullptr || owui_ == nullptr) return true;
  const ClientValues now = readClientValues();
  std::lock_guard<std::mutex> lock(applied_mu_);
  return applied_ && *applied_ == now;
}

bool OWUISync::OWUIKeyConfigured() {
  if (store_ != nullptr && owui_ != nullptr) {
    const ClientValues now = readClientValues();
    // The comparison has a scope of its own because applyClientValues locks applied_mu_ too;
    // calling it with the lock still held would deadlock.
    bool current = false;
    {
      std::lock_guard<std::mutex> lock(applied_mu_);
      current = applied_ && *applied_ == now;
    }
    if (!current) applyClientValues(now);
  }
  return owui_ != nullptr && !owui_->Snapshot()->api_key.empty();
}

// Stricter than OWUIKeyConfigured: both the key and the address must be present, and the settings
// are applied afresh each time.
bool OWUISync::OWUIConfigured() {
  RefreshSettings();
  if (owui_ == nullptr) return false;
  auto s = owui_->Snapshot();
  return !s->api_key.empty() && !s->api_url.empty();
}

// ---- One task ----

util::Status OWUISync::Run(const Task& task, std::string_view action_in) {
  // Each path through this method returns Ok, a failed upload included. The outcome is told
  // through the ledger status, the event record and the alert, so a caller cannot learn it from
  // the return value.
  const std::string action(action_in);
  // An unconfigured leg is no failure: nothing is recorded and the ledger row stays as it was.
  if (!OWUIConfigured()) {
    logger::Debug("[worker] OWUI 未配置，跳过: {} {}", action, task.rel_path);
    return util::Ok();
  }
  const auto start = std::chrono::steady_clock::now();
  // Deletions skip this check, because an unchanged hash says nothing about whether the document
  // should go. A path without a ledger row is uploaded.
  if (action != store::kActionDeleted && store_ != nullptr) {
    if (auto rec = store_->Ledger().GetSyncMapByPath(task.rel_path); rec && !store::NeedsOWUISync(*rec)) {
      logger::Debug("[worker] OWUI 哈希未变，跳过: {}", task.rel_path);
      return util::Ok();
    }
  }
  // A deletion that may not proceed ends here, before Run writes an event, a status or an alert
  // for it.
  if (action == store::kActionDeleted && !deletionMayProceed(task)) return util::Ok();
  Task resolved = task;
  resolved.action = action;
  std::string synced_hash;
  auto done = dispatchOWUI(resolved, action, &synced_hash);
  const int64_t ms = MillisSince(start);
  record(task, done.has_value(), ms, done ? "" : done.error().text());
  if (!done) {
    logger::Error("[worker] OWUI 入库失败 {}: {}", task.rel_path, done.error());
    if (store_ != nullptr) {
      (void)store_->Ledger().UpdateSyncMapStatusWithHash(task.rel_path, store::kEngineOWUI, store::kSyncFailed, "", "", 0, ms);
    }
    // A refused duplicate is reported once, not at every retry.
    alert(task.rel_path, done.error().text(), done.error().Is(util::ErrorKind::kConflict));
  } else if (store_ != nullptr) {
    // The dispatch has already saved the status with a duration of 0; this second write adds the
    // measured time. A deletion stores no hash.
    const bool deleted = action == store::kActionDeleted;
    // The hash of what was uploaded, so a change made meanwhile still counts as unsynced.
    auto saved = store_->Ledger().UpdateSyncMapStatusWithHash(task.rel_path, store::kEngineOWUI,
                                                     deleted ? store::kSyncDeleted : store::kSyncSynced, "",
                                                     deleted ? "" : synced_hash, 0, ms);
    if (!saved) logger::Warn("[worker] OWUI 账本写入失败 {}: {}", task.rel_path, saved.error());
  }
  // The ledger row is closed only if the file is really gone from disk. If the source still
  // exists, just the remote document was removed.
  if (done && action == store::kActionDeleted && !SourceExists(task.rel_path)) {
    maybeFinalizeDiskDeletion(task.rel_path);
  }
  return util::Ok();
}

// An empty action is recorded as a modification. The ledger event and the collector are
// independent: if the event cannot be saved, the collector still gets the outcome.
void OWUISync::record(const Task& task, bool ok, int64_t ms, const std::string& detail) {
  const std::string action = task.action.empty() ? std::string(store::kActionModified) : task.action;
  if (store_ != nullptr) {
    if (auto rec = store_->Statistics().RecordKBSyncEvent(task.rel_path, task.old_path, store::kEngineOWUI, action, ok, ms, detail);
        !rec) {
      logger::Warn("[worker] 同步事件记录失败 {}: {}", task.rel_path, rec.error());
    }
  }
  if (collector_ != nullptr) collector_->RecordOWUI(ok, ms, action);
}

// With once set, an open alert for the same path, engine and exact detail suppresses a new one; a
// different detail still raises its own. If the open alerts cannot be read, the alert is created
// anyway.
void OWUISync::alert(std::string_view rel_path, std::string_view detail, bool once) {
  if (store_ == nullptr) return;
  if (once) {
    if (auto open = store_->Alerts().GetUnresolvedSyncFailureAlerts()) {
      for (const auto& a : *open) {
        if (a.GetString("rel_path") == rel_path && a.GetString("target_engine") == store::kEngineOWUI &&
            a.GetString("error_detail") == detail) {
          return;
        }
      }
    }
  }
  if (auto made = store_->Alerts().CreateAlert(rel_path, store::kEngineOWUI, "api_break", "warning", detail); !made) {
    logger::Warn("[worker] 创建告警失败: {}", made.error());
  }
  if (collector_ != nullptr) collector_->IncAuditAlerts();
}

void OWUISync::maybeFinalizeDiskDeletion(std::string_view rel_path) {
  if (store_ == nullptr) return;
  // Three outcomes: an error is logged, true means the row was closed, and false is no error, only
  // a row that was not closed, so nothing is logged.
  auto done = store_->Ledger().TryFinalizeDiskDeletion(rel_path);
  if (!done) {
    logger::Warn("[worker] 账本收尾失败 {}: {}", rel_path, done.error());
  } else if (*done) {
    logger::Info("[worker] 同步盘已删除且各端已清理，账本保留墓碑: {}", rel_path);
  }
}

// Returns how many requests were handed to the stages, which says nothing about their success.
// Three requests of which one has an empty path give 2.
int OWUISync::Retry(const std::vector<RetryRequest>& requests) {
  int handed = 0;
  for (const RetryRequest& r : requests) {
    if (r.rel_path.empty()) continue;
    if (r.immediate) {
      stages_.EnqueueImmediate(OWUIRetryTask(r));
    } else {
      stages_.Enqueue(OWUIRetryTask(r));
    }
    ++handed;
  }
  return handed;
}

// Decides how loosely a document may be searched by name. Matching by the bare file name finds
// more, but must not hit the document of another path.
owui::FindOptions OWUISync::findOptionsFor(std::string_view rel_path) const {
  owui::FindOptions options;
  const std::string bare = LastElement(rel_path);
  if (bare == owui::UploadFilename(rel_path)) return options;  // a root path: nothing looser to try
  options.allow_bare_name = true;
  if (store_ == nullptr) return options;
  // The bare name may only stand for this path when no other ledger path is
  // uploaded under it (docs/a.md must never take the root a.md).
  for (const std::string& other : {bare, UnflattenName(bare)}) {
    // Both readings of the bare name are tried. For x/docs__a.md these are docs__a.md and
    // docs/a.md, and a ledger row for either one forbids the bare name. The path itself is no
    // rival.
    if (other != rel_path && store_->Ledger().GetSyncMapByPath(other)) options.allow_bare_name = false;
  }
  return options;
}

// Applies the current settings and picks the operation. Only the upsert fills synced_hash; a
// deletion leaves it as it was, and an unknown action is an error.
util::Status OWUISync::dispatchOWUI(const Task& task, const std::string& action, std::string* synced_hash) {
  RefreshSettings();
  if (owui_ == nullptr) return util::Fail("OWUI client not initialized");
  if (action == store::kActionDeleted) return dispatchOWUIDelete(task);
  if (action == store::kActionAdded || action == store::kActionModified || action == store::kActionRenamed) {
    return dispatchOWUIUpsert(task, action, synced_hash);
  }
  return util::Fail(util::Errorf("unsupported action for owui: {}", action));
}

// Brings one document up to date: clear what an interrupted attempt left, try an update in place,
// else remove the old document and upload. Failures while removing are only logged; the result
// rests on the upload and on saving its outcome.
util::Status OWUISync::dispatchOWUIUpsert(const Task& task, const std::string& action, std::string* synced_hash,
                                        const std::vector<owui::DocInfo>* listing) {
  if (RedirectSourceGone(task.rel_path, task.old_path)) {
    logger::Info("[worker] OWUI 上传前源文件已不存在，已排队消抖删除: {}", task.rel_path);
    return util::Ok();
  }
  std::optional<store::LedgerEntry> rec;
  if (store_ != nullptr) {
    // The row has to be read before the next statement sets it to "updating". Read afterwards, it
    // would make each task look like an interrupted one.
    if (auto got = store_->Ledger().GetLedgerEntry(task.rel_path)) rec = std::move(*got);
    (void)store_->Ledger().UpdateSyncMapStatusWithHash(task.rel_path, store::kEngineOWUI, store::kSyncUpdating, "", "", 0, 0);
  }
  const std::string old_id = rec ? util::TrimSpaceCopy(rec->owui_doc_id) : "";
  // An earlier attempt that was cut off ("updating": a crash) or failed (a
  // lost answer) may have left an unattached upload behind.
  const bool interrupted = rec && (rec->owui_status == store::SyncStatus::kUpdating ||
                                   rec->owui_status == store::SyncStatus::kFailed);
  if (interrupted) {
    if (auto left = owui_->RemoveUnattachedCopies(task.rel_path, old_id); !left) {
      logger::Warn("[worker] OWUI 未入库残留清理失败 {}: {}", task.rel_path, left.error());
    } else if (*left > 0) {
      logger::Info("[worker] OWUI 已清理中断上传留下的未入库文件 {} 个: {}", *left, task.rel_path);
    }
  }
  // Saves the id and hash that the client reports for the upload, not the hash the task was queued
  // with.
  auto save_synced = [&](const owui::UploadResult& up) -> util::Status {
    if (synced_hash != nullptr) *synced_hash = up.hash;
    if (store_ == nullptr) return util::Ok();
    return store_->Ledger().UpdateSyncMapStatusWithHash(task.rel_path, store::kEngineOWUI, store::kSyncSynced, up.id, up.hash,
                                               0, 0);
  };

  // Only a modification is tried in place. It returns on success; if the update fails, or for an
  // addition or rename with a known id, the old document is purged and the upload below replaces
  // it.
  if (!old_id.empty()) {
    if (action == store::kActionModified && !filedUnderOtherName(old_id, task.rel_path)) {
      auto updated = owui_->UpdateKnowledgeFile(task.rel_path, old_id);
      if (updated) return save_synced(*updated);
      logger::Warn("[worker] OWUI 知识库文件 update 失败，回落删除重传 {}/{}: {}", task.rel_path, old_id,
                   updated.error());
    }
    if (auto purged = owui_->PurgeDocument(old_id); !purged) {
      logger::Warn("[worker] OWUI 旧文档删除失败 {}: {}", task.rel_path, purged.error());
    }
  }
  // A rename also clears what is stored under the old path: first the document found by name, then
  // uploads that were never attached.
  if (action == store::kActionRenamed && !task.old_path.empty()) {
    owui::FindOptions options = findOptionsFor(task.old_path);
    options.listing = listing;
    if (auto gone = owui_->Delete(task.old_path, options); !gone) {
      logger::Warn("[worker] OWUI 旧路径兜底删除失败 {}: {}", task.old_path, gone.error());
    }
    removeLeftUploads(task.old_path);
  }
  // The search by name is the fallback for a path without a known id. A modification with an id
  // has had that document purged above and skips it; an addition without one runs it, so that an
  // untracked copy does not stay beside the new upload.
  if (!old_id.empty()) {
    logger::Info("[worker] OWUI 已清理旧文档，准备重传: {}/{}", task.rel_path, old_id);
  } else if (action != store::kActionRenamed) {
    owui::FindOptions options = findOptionsFor(task.rel_path);
    options.listing = listing;
    if (auto gone = owui_->Delete(task.rel_path, options); !gone) {
      logger::Warn("[worker] OWUI 当前路径兜底删除失败 {}: {}", task.rel_path, gone.error());
    }
  }

  auto up = owui_->Upload(task.rel_path);
  if (!up) {
    // A conflict means the content is already there, which may be good enough: adoptDuplicate
    // decides whether this path can take over the existing file.
    if (up.error().Is(util::ErrorKind::kConflict)) return adoptDuplicate(task, up.error(), synced_hash);
    return util::Fail(up.error());
  }
  // Without an id the ledger could not point to the document, and later updates or deletions would
  // not find it by id.
  if (up->id.empty()) return util::Fail("OWUI 上传完成但未返回 doc_id");
  return save_synced(*up);
}

// Tells whether the known document carries another name, as after a rename. Such a file is purged
// and uploaded again, so that it ends up under the path's own name. Both the upload name and the
// plain relative path are accepted.
bool OWUISync::filedUnderOtherName(std::string_view file_id, std::string_view rel_path) {
  auto file = owui_->GetFile(file_id);
  if (!file || !file->has_value()) return false;  // unknown: the update decides
  const std::string& name = (*file)->filename;
  if (name == owui::UploadFilename(rel_path) || name == rel_path) return false;
  logger::Info("[worker] OWUI 文件仍以其它名称保存（{}），改为删除重传: {}", name, rel_path);
  return true;
}

// Protects a document that another live path has taken over from being deleted with the old path.
// Rows marked deleted do not count as owners, and a failed query answers true, because keeping a
// document is the smaller harm.
bool OWUISync::owuiDocOwnedByOther(std::string_view file_id, std::string_view rel_path) {
  if (store_ == nullptr || file_id.empty()) return false;
  auto owners = store_->Ledger().ListAllSyncMapRecords("owui_doc_id = {:id} && rel_path != {:path}",
                                              {{"id", std::string(file_id)}, {"path", std::string(rel_path)}}, 10);
  if (!owners) return true;  // unsure: keep the document
  for (const store::LedgerEntry& e : store::ToLedgerEntries(*owners)) {
    if (!store::IsSyncMapLedgerDeleted(e)) {
      logger::Info("[worker] OWUI 文档 {} 已归属 {}，删除 {} 时保留", file_id, e.rel_path, rel_path);
      return true;
    }
  }
  return false;
}

// Hashes the source, looks for the knowledge base file with that hash and links it to this path if
// no other path has it. If the hash or the file cannot be had, the original refusal is returned,
// so the caller still sees the conflict.
util::Status OWUISync::adoptDuplicate(const Task& task, const util::Error& refusal, std::string* synced_hash) {
  auto path = sourcePath(task.rel_path);
  auto hash = path ? filefilter::FileSHA256(*path) : util::Result<std::string>(util::Fail("no source"));
  if (!hash) return util::Fail(refusal);
  auto existing = owui_->FindKnowledgeFileByHash(*hash);
  if (!existing || !existing->has_value()) return util::Fail(refusal);
  const owui::DocInfo& file = **existing;
  std::string owner;
  if (store_ != nullptr) {
    auto owners = store_->Ledger().ListAllSyncMapRecords("owui_doc_id = {:id}", {{"id", file.id}}, 0);
    if (owners) {
      for (const auto& e : store::ToLedgerEntries(*owners)) {
        if (e.rel_path != task.rel_path) owner = e.rel_path;
      }
    }
  }
  // One file is not shared between paths, since deleting one path would take the document from the
  // other. If a.md holds file 7 and b.md has the same content, b.md gets a conflict naming a.md,
  // and Run alerts on a conflict only once.
  if (!owner.empty()) {
    return util::Fail(util::Errorf(util::ErrorKind::kConflict,
                                   "OWUI duplicate content: the knowledge base already holds it as {} (file {})",
                                   owner, file.id));
  }
  logger::Info("[worker] OWUI 重复内容，沿用知识库已有文件: {} → {}", task.rel_path, file.id);
  if (synced_hash != nullptr) *synced_hash = *hash;
  if (store_ == nullptr) return util::Ok();
  return store_->Ledger().UpdateSyncMapStatusWithHash(task.rel_path, store::kEngineOWUI, store::kSyncSynced, file.id, *hash, 0,
                                             0);
}

// Removes the document by its ledger id, then by name, then uploads that were never attached. A
// failed purge returns before the row is marked deleted, so the ledger does not claim a removal
// that did not happen.
util::Status OWUISync::dispatchOWUIDelete(const Task& task) {
  std::string id;
  if (store_ != nullptr) {
    if (auto rec = store_->Ledger().GetLedgerEntry(task.rel_path)) id = util::TrimSpaceCopy(rec->owui_doc_id);
  }
  // After a rename another row may hold the same id; the document then belongs to that path and
  // stays.
  if (!id.empty() && !owuiDocOwnedByOther(id, task.rel_path)) {
    if (auto purged = owui_->PurgeDocument(id); !purged) return purged;
  }
  // By name: the file found may be one that a live path took over (the new
  // path of a rename keeps the old name until its upload runs).
  if (auto named = owui_->FindDocIDByPath(task.rel_path, findOptionsFor(task.rel_path)); !named) {
    logger::Warn("[owui] 未找到文档 ID，跳过删除: {} ({})", task.rel_path, named.error());
  } else if (*named != id && !owuiDocOwnedByOther(*named, task.rel_path)) {
    if (auto purged = owui_->PurgeDocument(*named); !purged) return purged;
  }
  removeLeftUploads(task.rel_path);
  if (store_ == nullptr) return util::Ok();
  return store_->Ledger().UpdateSyncMapStatusWithHash(task.rel_path, store::kEngineOWUI, store::kSyncDeleted, "", "", 0, 0);
}

// Best effort: a failure is logged and not passed on, so neither a rename nor a deletion fails
// because of leftovers.
void OWUISync::removeLeftUploads(std::string_view rel_path) {
  if (auto left = owui_->RemoveUnattachedCopies(rel_path); !left) {
    logger::Warn("[worker] OWUI 未入库残留清理失败 {}: {}", rel_path, left.error());
  } else if (*left > 0) {
    logger::Info("[worker] OWUI 已清理旧路径未入库的残留上传 {} 个: {}", *left, rel_path);
  }
}

// ---- Forwarding ----

util::Result<bool> OWUISync::RemoveDocument(std::string_view doc_id, std::string_view rel_path) {
  // A given id is used as it is and the path serves only when the id is blank. False means no
  // document was found, an error means the lookup or the purge failed. The ledger is not written
  // here.
  std::string id = util::TrimSpaceCopy(doc_id);
  if (id.empty()) {
    auto found = owui_->FindDocIDByPath(rel_path, findOptionsFor(rel_path));
    if (!found) {
      if (found.error().Is(util::ErrorKind::kNotFound)) return false;
      return util::Fail(found.error());
    }
    id = std::move(*found);
  }
  if (auto gone = owui_->PurgeDocument(id); !gone) return util::Fail(gone.error());
  return true;
}

// A missing client is an error and not an empty list; otherwise listOurOWUIFiles would report that
// nothing of ours is on the server.
util::Result<std::vector<owui::DocInfo>> OWUISync::ListOWUIDocs() {
  if (owui_ == nullptr) return util::Fail("OWUI client not initialized");
  return owui_->List();
}

// Resets the remote side only; the ledger still describes the old state until the caller resets it
// as well.
util::Status OWUISync::ResetOWUIKnowledge() {
  if (owui_ == nullptr) return util::Fail("OWUI client not initialized");
  return owui_->ResetKnowledge();
}

// Goes straight to the client, with no ledger row, event or alert for the test document.
util::Result<std::string> OWUISync::TestOWUIUpload(std::string_view content, std::string_view filename) {
  if (owui_ == nullptr) return util::Fail("OWUI client not initialized");
  return owui_->TestUpload(content, filename);
}

}  // namespace lorvane::worker
