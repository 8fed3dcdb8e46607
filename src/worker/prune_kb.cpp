// The two prunings of the knowledge bases: documents matched by the ignore
// list, and documents that are not Markdown sync paths.
#include <set>
#include <string>

#include "filefilter/filefilter.h"
#include "logger/logger.h"
#include "owui/types.h"
#include "util/strings.h"
#include "worker/worker.h"

namespace lorvane::worker {
namespace {

// Ledger records read per query by the whole-ledger passes.

std::string AlertSuffix(const std::vector<std::string>& errors) {
  // Two errors give "（2 项告警见 errors）" at the end of the message; an empty list adds nothing.
  return errors.empty() ? "" : fmt::format("（{} 项告警见 errors）", errors.size());
}

// A failed count gives 0, which the progress board takes as an unknown total, so the run goes on
// without one.
int64_t LedgerSize(store::Store& st) {
  auto n = st.Ledger().CountSyncMapRecords();
  return n ? *n : 0;
}

}  // namespace

// The errors key is left out when there are none, so readers must not expect it.
nlohmann::ordered_json SuffixCleanupResult::ToJson() const {
  nlohmann::ordered_json j;
  j["git_removed"] = git_removed;
  j["owui_removed"] = owui_removed;
  j["lr_removed"] = lr_removed;
  j["ledger_pruned"] = ledger_pruned;
  if (!errors.empty()) j["errors"] = errors;
  j["message"] = message;
  return j;
}

// Removes one record's documents from both engines and adds to counts what was really deleted. The
// result is false only when a removal failed: an engine that is not configured, or that holds no
// such document, does not stand in the way. Callers delete the ledger record on true and keep it
// on false. A failure in the first engine does not stop the attempt in the second.
bool Worker::removeFromEngines(const store::LedgerEntry& rec, SuffixCleanupResult& counts) {
  const std::string& path = rec.rel_path;
  bool ok = true;
  bool owui_gone = false, lr_gone = false;
  owui::OWUIClient* owui = owui_.Client();
  if (owui != nullptr && !owui->Snapshot()->api_key.empty()) {
    auto removed = owui_.RemoveDocument(rec.owui_doc_id, path);
    if (!removed) {
      ok = false;
      counts.errors.push_back(fmt::format("OWUI 删除 {}: {}", path, removed.error()));
    } else if (*removed) {
      // Set only when a document was deleted; an answer of false means there was none, which is
      // neither counted nor an error.
      owui_gone = true;
      ++counts.owui_removed;
    }
  }
  if (lr_removal_ != nullptr && lr_removal_->LRConfigured()) {
    auto removed = lr_removal_->RemoveLRDocument(rec.lr_doc_id, path);
    if (!removed) {
      ok = false;
      counts.errors.push_back(fmt::format("LightRAG 删除 {}: {}", path, removed.error()));
    } else if (*removed) {
      lr_gone = true;
      ++counts.lr_removed;
    }
  }
  // The record stays: it notes which engine no longer holds the document, so
  // a later run neither counts nor asks for that removal again.
  if (!ok && owui_gone) (void)store_->Ledger().UpdateSyncMapStatus(path, store::kEngineOWUI, store::kSyncDeleted, "", 0, 0);
  // For example, when LightRAG deletes its copy but Open WebUI fails, only the LightRAG side is
  // marked deleted and the next run still tries Open WebUI.
  if (!ok && lr_gone) (void)store_->Ledger().UpdateSyncMapStatus(path, store::kEngineLightRAG, store::kSyncDeleted, "", 0, 0);
  return ok;
}

// Works in the order Git, ledger records, then LightRAG's own listing. Failures of single items
// are collected in errors and the run goes on; only a missing store or a failed ledger read fails
// the whole call. As the error result carries no counts, partial receives those reached before the
// ledger read failed. It is left untouched when the store is missing.
util::Result<SuffixCleanupResult> Worker::PruneIgnoredFromKB(std::string_view ignore_list,
                                                             SuffixCleanupResult* partial) {
  if (store_ == nullptr) return util::Fail("账本未就绪");
  RefreshAPIClients();
  SuffixCleanupResult result;
  if (git_ != nullptr) {
    if (auto removed = git_->PruneIgnoredFromRepo(ignore_list); !removed) {
      result.errors.push_back("Git 清理: " + removed.error().text());
    } else {
      result.git_removed = *removed;
    }
  }

  // Stays a handle without a board when none is set, so the Advance below needs no check.
  ProgressBoard::Run progress;
  if (progress_ != nullptr) progress = progress_->Begin("prune_ignored", "忽略清单清理", LedgerSize(*store_));
  auto listed = store_->Ledger().ForEachLedgerEntry([&](const store::LedgerEntry& r) {
    // Counted before the filter, because the total covers all ledger records and not just the
    // ignored ones.
    progress.Advance();
    const std::string& path = r.rel_path;
    if (path.empty() || !filefilter::ShouldIgnore(path, ignore_list)) return;
    // A record whose documents could not be removed is kept for a later run.
    if (!removeFromEngines(r, result)) return;
    if (auto gone = store_->Ledger().DeleteSyncMapRecord(path); !gone) {
      result.errors.push_back(fmt::format("账本 {}: {}", path, gone.error()));
      return;
    }
    ++result.ledger_pruned;
    logger::Info("[ignore-cleanup] 账本已移除: {}", path);
  });
  if (!listed) {
    if (partial != nullptr) *partial = result;
    return util::Fail(util::Wrapf(listed.error(), "读取账本"));
  }

  // The ledger pass finds documents only through their records. This one goes by LightRAG's own
  // list, so it also reaches ignored documents that have no record, and tries again those whose
  // removal failed above. It does not touch the ledger: a record kept above stays until a later
  // run.
  if (lr_removal_ != nullptr && lr_removal_->LRConfigured()) {
    if (auto docs = lr_removal_->ListLRDocs()) {
      for (const lightrag::DocInfo& d : *docs) {
        if (d.doc_name.empty() || !filefilter::ShouldIgnore(d.doc_name, ignore_list)) continue;
        auto removed = lr_removal_->RemoveLRDocument(d.id, d.doc_name);
        if (!removed) {
          result.errors.push_back(fmt::format("LightRAG 删除 {}: {}", d.doc_name, removed.error()));
        } else if (*removed) {
          ++result.lr_removed;
        }
      }
    }
  }

  result.message = fmt::format("忽略清单清理完成：Git 移除跟踪 {}，OWUI 删除 {}，LightRAG 删除 {}，账本清理 {}",
                               result.git_removed, result.owui_removed, result.lr_removed, result.ledger_pruned) +
                   AlertSuffix(result.errors);
  if (partial != nullptr) *partial = result;
  return result;
}

// Removes what is not a Markdown sync path, going through the engines' listings first and the
// ledger last. partial is filled as in PruneIgnoredFromKB, also when the ledger read fails.
util::Result<SuffixCleanupResult> Worker::PruneNonMDFromKB(SuffixCleanupResult* partial) {
  if (store_ == nullptr) return util::Fail("账本未就绪");
  RefreshAPIClients();
  SuffixCleanupResult result;
  ProgressBoard::Run progress;
  if (progress_ != nullptr) progress = progress_->Begin("prune_non_md", "后缀整理", LedgerSize(*store_));

  owui::OWUIClient* owui = owui_.Client();
  if (owui != nullptr && !owui->Snapshot()->api_key.empty()) {
    // Only our own files go: those of this knowledge base, and those named
    // as a ledger path is uploaded. Other people's files stay.
    std::set<std::string> our_names;
    std::set<std::string> our_ids;
    // The names are compared in their uploaded form, since that is how the listing below shows a
    // file. If the read breaks off, the set is merely smaller and fewer files qualify for
    // deletion.
    auto names = store_->Ledger().ForEachLedgerEntry(
        [&](const store::LedgerEntry& r) { our_names.insert(owui::UploadFilename(r.rel_path)); });
    if (!names) logger::Warn("[suffix-cleanup] 读取账本失败，仅按知识库文件判断: {}", names.error());
    if (auto kb = owui->ListKnowledgeFiles()) {
      for (const owui::DocInfo& f : *kb) our_ids.insert(f.id);
    } else {
      logger::Warn("[suffix-cleanup] 获取 OWUI 知识库文件列表失败，仅按账本文件名判断: {}", kb.error());
    }
    if (auto files = ListOWUIDocs(); !files) {
      result.errors.push_back("OWUI 列表: " + files.error().text());
    } else {
      for (const owui::DocInfo& f : *files) {
        if (f.id.empty() || filefilter::IsMDSyncPath(f.filename)) continue;
        // Either mark is enough: a file attached to the knowledge base under an unknown name goes,
        // and so does an unattached one named like a ledger path. A file with neither stays,
        // whatever its suffix.
        if (!our_ids.count(f.id) && !our_names.count(f.filename)) continue;
        // A failed purge is noted and the loop moves on; if a ledger record leads to the same
        // file, the ledger pass below tries it again.
        if (auto gone = owui->PurgeDocument(f.id); !gone) {
          result.errors.push_back(fmt::format("OWUI 删除 {}: {}", f.filename, gone.error()));
          continue;
        }
        ++result.owui_removed;
        logger::Info("[suffix-cleanup] OWUI 已删除: {}", f.filename);
      }
    }
  }

  if (lr_removal_ != nullptr && lr_removal_->LRConfigured()) {
    if (auto docs = lr_removal_->ListLRDocs(); !docs) {
      result.errors.push_back("LightRAG 列表: " + docs.error().text());
    } else {
      for (const lightrag::DocInfo& d : *docs) {
        if (d.doc_name.empty() || filefilter::IsMDSyncPath(d.doc_name)) continue;
        auto removed = lr_removal_->RemoveLRDocument(d.id, d.doc_name);
        if (!removed) {
          result.errors.push_back(fmt::format("LightRAG 删除 {}: {}", d.doc_name, removed.error()));
        } else if (*removed) {
          ++result.lr_removed;
          logger::Info("[suffix-cleanup] LightRAG 已删除: {}", d.doc_name);
        }
      }
    }
  }

  // Runs after the listings because it deletes the records whose names the Open WebUI pass needs
  // to recognise files. Only this pass moves the progress figures, whose total is the ledger size.
  auto listed = store_->Ledger().ForEachLedgerEntry([&](const store::LedgerEntry& r) {
    progress.Advance();
    const std::string& path = r.rel_path;
    if (path.empty() || filefilter::IsMDSyncPath(path)) return;
    // Documents left by the passes above; these removals are not counted.
    SuffixCleanupResult leftovers;
    // The counts in leftovers are dropped and only its errors are passed on, so owui_removed and
    // lr_removed hold what the listing passes deleted.
    if (!removeFromEngines(r, leftovers)) {
      for (std::string& e : leftovers.errors) result.errors.push_back(std::move(e));
      return;  // kept until its documents are gone
    }
    if (auto gone = store_->Ledger().DeleteSyncMapRecord(path); !gone) {
      result.errors.push_back(fmt::format("账本 {}: {}", path, gone.error()));
      return;
    }
    ++result.ledger_pruned;
    logger::Info("[suffix-cleanup] 账本已移除: {}", path);
  });
  if (!listed) {
    if (partial != nullptr) *partial = result;
    return util::Fail(util::Wrapf(listed.error(), "读取账本"));
  }

  result.message = fmt::format("后缀整理完成：OWUI 删除 {}，LightRAG 删除 {}，账本清理 {}", result.owui_removed,
                               result.lr_removed, result.ledger_pruned) +
                   AlertSuffix(result.errors);
  if (partial != nullptr) *partial = result;
  return result;
}

// A failed pruning does not stop the bulk run that follows. The summary is logged only when at
// least one ledger record went.
void Worker::pruneIgnoredBeforeBulkRun(std::string_view ignore_list) {
  auto r = PruneIgnoredFromKB(ignore_list);
  if (!r) {
    logger::Warn("[owui-ops] 忽略清单清理失败: {}", r.error());
  } else if (r->ledger_pruned > 0) {
    logger::Info("[owui-ops] {}", r->message);
  }
}

}  // namespace lorvane::worker
