// What one task does in Open WebUI: the upsert (update in place, or purge
// and upload again), the deletion, and the handling of a duplicate refusal.
#include "filefilter/hashutil.h"
#include "logger/logger.h"
#include "owui/types.h"
#include "store/ledger.h"
#include "util/strings.h"
#include "worker/worker.h"

namespace lorvane::worker {
namespace {

std::string LastElement(std::string_view rel_path) {
  size_t slash = rel_path.rfind('/');
  return std::string(slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1));
}

// Every "__" of name read back as a folder separator.
std::string UnflattenName(std::string_view name) {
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

}  // namespace

owui::FindOptions Worker::findOptionsFor(std::string_view rel_path) const {
  owui::FindOptions options;
  const std::string bare = LastElement(rel_path);
  if (bare == owui::UploadFilename(rel_path)) return options;  // a root path: nothing looser to try
  options.allow_bare_name = true;
  if (store_ == nullptr) return options;
  // The bare name may only stand for this path when no other ledger path is
  // uploaded under it (docs/a.md must never take the root a.md).
  for (const std::string& other : {bare, UnflattenName(bare)}) {
    if (other != rel_path && store_->GetSyncMapByPath(other)) options.allow_bare_name = false;
  }
  return options;
}

util::Status Worker::dispatchOWUI(const Task& task, const std::string& action, std::string* synced_hash) {
  RefreshAPIClients();
  if (owui_ == nullptr) return util::Fail("OWUI client not initialized");
  if (action == store::kActionDeleted) return dispatchOWUIDelete(task);
  if (action == store::kActionAdded || action == store::kActionModified || action == store::kActionRenamed) {
    return dispatchOWUIUpsert(task, action, synced_hash);
  }
  return util::Fail(util::Errorf("unsupported action for owui: {}", action));
}

util::Status Worker::dispatchOWUIUpsert(const Task& task, const std::string& action, std::string* synced_hash,
                                        const std::vector<owui::DocInfo>* listing) {
  if (redirectSourceGone(task.rel_path, task.old_path)) {
    logger::Info("[worker] OWUI 上传前源文件已不存在，已排队消抖删除: {}", task.rel_path);
    return util::Ok();
  }
  std::optional<store::Record> rec;
  if (store_ != nullptr) {
    if (auto got = store_->GetSyncMapByPath(task.rel_path)) rec = std::move(*got);
    (void)store_->UpdateSyncMapStatusWithHash(task.rel_path, store::kEngineOWUI, store::kSyncUpdating, "", "", 0, 0);
  }
  const std::string old_id = rec ? util::TrimSpaceCopy(rec->GetString("owui_doc_id")) : "";
  // An earlier attempt that was cut off ("updating": a crash) or failed (a
  // lost answer) may have left an unattached upload behind.
  const bool interrupted = rec && (rec->GetString("owui_status") == store::kSyncUpdating ||
                                   rec->GetString("owui_status") == store::kSyncFailed);
  if (interrupted) {
    if (auto left = owui_->RemoveUnattachedCopies(task.rel_path, old_id); !left) {
      logger::Warn("[worker] OWUI 未入库残留清理失败 {}: {}", task.rel_path, left.error());
    } else if (*left > 0) {
      logger::Info("[worker] OWUI 已清理中断上传留下的未入库文件 {} 个: {}", *left, task.rel_path);
    }
  }
  auto save_synced = [&](const owui::UploadResult& up) -> util::Status {
    if (synced_hash != nullptr) *synced_hash = up.hash;
    if (store_ == nullptr) return util::Ok();
    return store_->UpdateSyncMapStatusWithHash(task.rel_path, store::kEngineOWUI, store::kSyncSynced, up.id, up.hash,
                                               0, 0);
  };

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
  if (action == store::kActionRenamed && !task.old_path.empty()) {
    owui::FindOptions options = findOptionsFor(task.old_path);
    options.listing = listing;
    if (auto gone = owui_->Delete(task.old_path, options); !gone) {
      logger::Warn("[worker] OWUI 旧路径兜底删除失败 {}: {}", task.old_path, gone.error());
    }
    removeLeftUploads(task.old_path);
  }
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
    if (up.error().Is(util::ErrorKind::kConflict)) return adoptDuplicate(task, up.error(), synced_hash);
    return util::Fail(up.error());
  }
  if (up->id.empty()) return util::Fail("OWUI 上传完成但未返回 doc_id");
  return save_synced(*up);
}

bool Worker::filedUnderOtherName(std::string_view file_id, std::string_view rel_path) {
  auto file = owui_->GetFile(file_id);
  if (!file || !file->has_value()) return false;  // unknown: the update decides
  const std::string& name = (*file)->filename;
  if (name == owui::UploadFilename(rel_path) || name == rel_path) return false;
  logger::Info("[worker] OWUI 文件仍以其它名称保存（{}），改为删除重传: {}", name, rel_path);
  return true;
}

bool Worker::owuiDocOwnedByOther(std::string_view file_id, std::string_view rel_path) {
  if (store_ == nullptr || file_id.empty()) return false;
  auto owners = store_->ListAllSyncMapRecords("owui_doc_id = {:id} && rel_path != {:path}",
                                              {{"id", std::string(file_id)}, {"path", std::string(rel_path)}}, 10);
  if (!owners) return true;  // unsure: keep the document
  for (const store::Record& r : *owners) {
    if (!store::IsSyncMapLedgerDeleted(r)) {
      logger::Info("[worker] OWUI 文档 {} 已归属 {}，删除 {} 时保留", file_id, r.GetString("rel_path"), rel_path);
      return true;
    }
  }
  return false;
}

util::Status Worker::adoptDuplicate(const Task& task, const util::Error& refusal, std::string* synced_hash) {
  auto path = sourcePath(task.rel_path);
  auto hash = path ? filefilter::FileSHA256(*path) : util::Result<std::string>(util::Fail("no source"));
  if (!hash) return util::Fail(refusal);
  auto existing = owui_->FindKnowledgeFileByHash(*hash);
  if (!existing || !existing->has_value()) return util::Fail(refusal);
  const owui::DocInfo& file = **existing;
  std::string owner;
  if (store_ != nullptr) {
    auto owners = store_->ListAllSyncMapRecords("owui_doc_id = {:id}", {{"id", file.id}}, 0);
    if (owners) {
      for (const auto& r : *owners) {
        if (r.GetString("rel_path") != task.rel_path) owner = r.GetString("rel_path");
      }
    }
  }
  if (!owner.empty()) {
    return util::Fail(util::Errorf(util::ErrorKind::kConflict,
                                   "OWUI duplicate content: the knowledge base already holds it as {} (file {})",
                                   owner, file.id));
  }
  logger::Info("[worker] OWUI 重复内容，沿用知识库已有文件: {} → {}", task.rel_path, file.id);
  if (synced_hash != nullptr) *synced_hash = *hash;
  if (store_ == nullptr) return util::Ok();
  return store_->UpdateSyncMapStatusWithHash(task.rel_path, store::kEngineOWUI, store::kSyncSynced, file.id, *hash, 0,
                                             0);
}

util::Status Worker::dispatchOWUIDelete(const Task& task) {
  std::string id;
  if (store_ != nullptr) {
    if (auto rec = store_->GetSyncMapByPath(task.rel_path)) id = util::TrimSpaceCopy(rec->GetString("owui_doc_id"));
  }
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
  return store_->UpdateSyncMapStatusWithHash(task.rel_path, store::kEngineOWUI, store::kSyncDeleted, "", "", 0, 0);
}

void Worker::removeLeftUploads(std::string_view rel_path) {
  if (auto left = owui_->RemoveUnattachedCopies(rel_path); !left) {
    logger::Warn("[worker] OWUI 未入库残留清理失败 {}: {}", rel_path, left.error());
  } else if (*left > 0) {
    logger::Info("[worker] OWUI 已清理旧路径未入库的残留上传 {} 个: {}", *left, rel_path);
  }
}

// ---- Forwarding ----

util::Result<std::vector<owui::DocInfo>> Worker::ListOWUIDocs() {
  if (owui_ == nullptr) return util::Fail("OWUI client not initialized");
  return owui_->List();
}

util::Status Worker::ResetOWUIKnowledge() {
  if (owui_ == nullptr) return util::Fail("OWUI client not initialized");
  return owui_->ResetKnowledge();
}

util::Result<std::string> Worker::TestOWUIUpload(std::string_view content, std::string_view filename) {
  if (owui_ == nullptr) return util::Fail("OWUI client not initialized");
  return owui_->TestUpload(content, filename);
}

}  // namespace lorvane::worker
