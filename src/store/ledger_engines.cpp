// Ledger outcomes of the two engines, the Open WebUI reset, deletion
// bookkeeping and rename detection.
#include "store/ledger_internal.h"
#include "store/store.h"

namespace lorvane::store {

using namespace ledger_internal;

// Stores what one engine reported for a path. Duration and time are replaced on each report, while
// the document id and chunk count have rules of their own, so that a report without them does not
// erase what is known.
Status LedgerStore::UpdateSyncMapStatusWithHash(std::string_view rel_path, std::string_view engine,
                                          std::string_view status, std::string_view doc_id,
                                          std::string_view remote_hash, int64_t chunks,
                                          int64_t duration_ms) {
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  const bool deleted = status == kSyncDeleted;
  const auto now = util::Now();
  if (engine == kEngineOWUI) {
    rec->Set("owui_status", status);
    // An empty id means "not reported" unless the status is deleted. A failed attempt with id ""
    // and 0 chunks keeps the stored id and count, so the existing document can still be found; a
    // deletion with the same values clears both.
    if (!doc_id.empty() || deleted) rec->Set("owui_doc_id", doc_id);
    if (chunks > 0 || deleted) rec->SetInt("owui_chunks", chunks);
    rec->SetInt("owui_duration", duration_ms);
    rec->SetDateTime("owui_sync_at", now);
    if (status == kSyncSynced) {
      // A hash reported by the engine takes precedence; without one the record's own content hash
      // is stamped. Other statuses leave owui_hash as it was, because they do not confirm any
      // content.
      if (!remote_hash.empty()) {
        rec->Set("owui_hash", remote_hash);
      } else {
        StampOWUIHash(*rec);
      }
    }
  } else if (engine == kEngineLightRAG) {
    rec->Set("lr_status", status);
    if (!doc_id.empty() || deleted) rec->Set("lr_doc_id", doc_id);
    if (chunks > 0 || deleted) rec->SetInt("lr_chunks", chunks);
    // The last error is kept through the other statuses and dropped once the content has arrived
    // or is gone.
    if (status == kSyncSynced || deleted) rec->Set("lr_error", "");
    rec->SetInt("lr_duration", duration_ms);
    rec->SetDateTime("lr_sync_at", now);
  }
  return tx->Commit(App().Save(*rec));
}

Status LedgerStore::UpdateSyncMapStatus(std::string_view rel_path, std::string_view engine,
                                  std::string_view status, std::string_view doc_id, int64_t chunks,
                                  int64_t duration_ms) {
  return UpdateSyncMapStatusWithHash(rel_path, engine, status, doc_id, "", chunks, duration_ms);
}

Status LedgerStore::SetLRProcessing(std::string_view rel_path, std::string_view track_id) {
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  rec->Set("lr_status", kSyncUpdating);
  // Replaced even by an empty id: a new run starts here. MarkLRSynced and MarkLRFailed, which end
  // a run, keep the stored id when they are given none.
  rec->Set("lr_track_id", track_id);
  rec->Set("lr_error", "");
  return App().Save(*rec);
}

Status LedgerStore::MarkLRSynced(std::string_view rel_path, std::string_view track_id,
                           std::string_view doc_id, int64_t chunks, int64_t duration_ms) {
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  rec->Set("lr_status", kSyncSynced);
  if (!track_id.empty()) rec->Set("lr_track_id", track_id);
  // Taken over even when empty, unlike in UpdateSyncMapStatusWithHash, so the caller has to pass
  // the id of the finished document.
  rec->Set("lr_doc_id", doc_id);
  rec->SetInt("lr_chunks", chunks);
  rec->Set("lr_error", "");
  rec->SetInt("lr_duration", duration_ms);
  rec->SetDateTime("lr_sync_at", util::Now());
  StampLRHash(*rec);
  return tx->Commit(App().Save(*rec));
}

// The document id, chunk count and lr_hash are not touched, so a document from an earlier
// successful run stays known.
Status LedgerStore::MarkLRFailed(std::string_view rel_path, std::string_view track_id,
                           std::string_view err_detail, int64_t duration_ms) {
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  rec->Set("lr_status", kSyncFailed);
  if (!track_id.empty()) rec->Set("lr_track_id", track_id);
  rec->Set("lr_error", err_detail);
  rec->SetInt("lr_duration", duration_ms);
  rec->SetDateTime("lr_sync_at", util::Now());
  return App().Save(*rec);
}

// Queues LightRAG for a record whose content it lacks, and returns success without saving when
// there is nothing to queue. That covers uncommitted content, an engine that is up to date, and
// the four states listed below, so a running or failed attempt is not reset from here.
Status LedgerStore::MarkLRPending(std::string_view rel_path) {
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  const std::string lr = rec->GetString("lr_status");
  const bool busy_or_done = lr == kSyncDeleted || lr == kSyncPending || lr == kSyncFailed ||
                            lr == kSyncUpdating;
  if (rec->GetString("git_status") != kGitCommitted || busy_or_done || !NeedsLRSync(*rec)) {
    return util::Ok();
  }
  rec->Set("lr_status", kSyncPending);
  return tx->Commit(App().Save(*rec));
}

// Marks both engines as done with the path but keeps the record and its git_status;
// DeleteSyncMapRecord is what removes the row.
Status LedgerStore::DeleteSyncMap(std::string_view rel_path) {
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  const auto now = util::Now();
  rec->Set("owui_status", kSyncDeleted);
  rec->Set("lr_status", kSyncDeleted);
  rec->SetDateTime("owui_sync_at", now);
  rec->SetDateTime("lr_sync_at", now);
  return App().Save(*rec);
}

// Prepares the ledger for sending everything to Open WebUI again and returns how many records were
// queued. Each record has its own transaction, and one that cannot be read or saved is passed over
// without stopping the rest.
Result<int> LedgerStore::ResetOWUILedgerAfterClear() {
  auto records = App().FindRecordsByFilter(kFileSyncMap, "1=1", "-updated", 0, 0);
  if (!records) return util::Fail(records.error());
  int reset = 0;
  for (const Record& listed : *records) {
    // Decided on the record as it is when saved, not as it was listed.
    auto tx = App().BeginTransaction();
    if (!tx) continue;
    auto rec = App().FindRecordById(kFileSyncMap, listed.Id());
    if (!rec) continue;
    // After the clear there is no document left to remove, so a pending deletion counts as
    // finished for this engine. Set to pending, it would ask for a removal that has no target.
    const bool deleted = rec->GetString("git_status") == kGitPendingDelete ||
                         rec->GetString("owui_status") == kSyncDeleted;
    rec->Set("owui_status", deleted ? kSyncDeleted : kSyncPending);
    rec->Set("owui_doc_id", "");
    if (!deleted) rec->Set("owui_hash", "");
    rec->SetInt("owui_chunks", 0);
    rec->SetInt("owui_duration", 0);
    // Deleted records are updated but not counted: ten saved records of which two are deleted give
    // 8.
    if (tx->Commit(App().Save(*rec)) && !deleted) reset++;
  }
  return reset;
}

// Answers whether a deletion is complete and changes nothing. After RegisterFileChange the states
// are pending_delete, pending, pending; MarkGitCommitted makes the first committed; the answer
// turns true when both engines have reported deleted as well.
Result<bool> LedgerStore::TryFinalizeDiskDeletion(std::string_view rel_path) {
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  return rec->GetString("git_status") == kGitCommitted &&
         rec->GetString("owui_status") == kSyncDeleted &&
         rec->GetString("lr_status") == kSyncDeleted;
}

Status LedgerStore::DeleteSyncMapRecord(std::string_view rel_path) {
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  return App().Delete(*rec);
}

// Looks for another path with the same content among at most five records, newest git_at first. No
// match at all gives an empty optional, while matches that are all awaiting deletion give a
// kNotFound error, so callers must tell the two apart.
Result<std::optional<Record>> LedgerStore::FindSyncMapByHashExcept(std::string_view file_hash,
                                                             std::string_view exclude_path) {
  if (file_hash.empty()) return util::Fail("empty hash", util::ErrorKind::kInvalid);
  auto rows = App().FindRecordsByFilter(kFileSyncMap, "file_hash = {:hash} && rel_path != {:path}",
                                        "-git_at", 5, 0,
                                        Params{{"hash", file_hash}, {"path", exclude_path}});
  if (!rows) return util::Fail(rows.error());
  if (rows->empty()) return std::optional<Record>();
  for (Record& rec : *rows) {
    if (rec.GetString("git_status") != kGitPendingDelete) return std::optional<Record>(std::move(rec));
  }
  return util::Fail("no candidate", util::ErrorKind::kNotFound);
}

// Returns up to five paths with this content whose deletion was registered at or after since,
// newest first. The limit is formatted like stored times so that the two compare correctly. An
// empty hash is refused, as it would match every tombstone whose file_hash was cleared.
Result<std::vector<Record>> LedgerStore::FindRenameSources(std::string_view file_hash,
                                                    std::string_view exclude_path,
                                                    util::TimePoint since) {
  if (file_hash.empty()) return util::Fail("empty hash", util::ErrorKind::kInvalid);
  return App().FindRecordsByFilter(
      kFileSyncMap,
      "file_hash = {:hash} && rel_path != {:path} && git_status = 'pending_delete' && git_at >= {:since}",
      "-git_at", 5, 0,
      Params{{"hash", file_hash}, {"path", exclude_path}, {"since", util::FormatStoreTime(since)}});
}

}  // namespace lorvane::store
