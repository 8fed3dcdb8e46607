// Ledger registrations: content changes, renames, tombstones, the library
// scan and the git outcomes.
#include "store/ledger.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>

#include "store/ledger_internal.h"
#include "store/store.h"
#include "util/strings.h"

namespace lorvane::store {

using namespace ledger_internal;

namespace {

bool IsOneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

// True when the record still describes what a commit of action holds for
// its path: the content with committed_hash, or, for a removal, no version
// registered after the deletion.
bool CommitMatchesRecord(const Record& rec, std::string_view action, std::string_view committed_hash) {
  // A removal is judged by git_status alone and its hash is ignored. If the file comes back while
  // its deletion is being committed, RegisterFileChange has set the status to pending, so the
  // answer is false and MarkGitCommitted leaves the new version to be committed.
  if (action == kActionDeleted) return rec.GetString("git_status") != kGitPending;
  // hashesEqual is false when either side is empty, so a commit with an empty hash, or a record
  // without one, counts as a mismatch.
  return hashesEqual(committed_hash, SyncHashField(rec));
}

// True when the record already holds exactly these content fields (the
// ones ApplyContentMeta would set), so saving it again changes nothing.
bool HoldsContentMeta(const Record& rec, std::string_view file_hash, std::string_view file_type,
                      int64_t file_size, std::optional<util::TimePoint> file_mod_time) {
  // An empty hash, a size of 0, an empty type and an absent time each mean "not given" and are
  // skipped. Both hash fields are compared because SyncHashField prefers sync_hash: a record with
  // sync_hash A and file_hash B would look right through it although file_hash is stale.
  if (!file_hash.empty() &&
      (rec.GetString("file_hash") != file_hash || rec.GetString("sync_hash") != file_hash)) {
    return false;
  }
  if (file_size > 0 && rec.GetInt("file_size") != file_size) return false;
  if (!file_type.empty() && rec.GetString("file_type") != file_type) return false;
  if (file_mod_time) {
    auto stored = rec.GetDateTime("file_mtime");
    // Compared in the store's text form: a difference that this form cannot express would not
    // survive a save and would make the file look touched on each scan.
    if (!stored || util::FormatStoreTime(*stored) != util::FormatStoreTime(*file_mod_time)) return false;
  }
  return true;
}

// The body of ApplyLibraryScan on rec, the path's stored record or a new
// one (is_new), inside the caller's transaction.
Result<LibraryScanOutcome> ApplyScannedRecord(recordbase::App& app, Record& rec, bool is_new,
                                              std::string_view file_hash, std::string_view file_type,
                                              int64_t file_size, std::optional<util::TimePoint> file_mod_time) {
  // There are three ways through: a new record starts pending everywhere; a known one with other
  // content, or back from a pending deletion, counts as changed; a known one with the same content
  // is at most refreshed. A touched file whose time alone differs takes the last way: its metadata
  // is saved, no status moves and changed stays false.
  LibraryScanOutcome out;
  out.is_new = is_new;
  if (out.is_new) {
    rec.Set("git_status", kGitPending);
    rec.Set("owui_status", kSyncPending);
    rec.Set("lr_status", kSyncPending);
    out.changed = true;
  } else {
    // A file whose deletion was registered is back: a change to register.
    out.changed = (!file_hash.empty() && file_hash != SyncHashField(rec)) ||
                  rec.GetString("git_status") == kGitPendingDelete;
    // Most useful on a repeated scan: when neither content nor metadata differs, the save is left
    // out altogether.
    if (!out.changed && HoldsContentMeta(rec, file_hash, file_type, file_size, file_mod_time)) {
      return out;
    }
  }
  ApplyContentMeta(rec, file_hash, file_type, file_size, file_mod_time);
  if (out.changed && !out.is_new) {
    // Must follow ApplyContentMeta, since the question is whether git holds the content now in the
    // record. With A committed and B scanned, the record already carries B here and its status
    // goes to pending.
    if (NeedsGitSync(rec)) rec.Set("git_status", kGitPending);
    // The file exists again, so a hold on its deletion has lost its object.
    if (IsDeletionHeld(rec)) rec.SetBool("delete_held", false);
    // Read again after the step above. While the content still waits for git, the engines are left
    // alone, and MarkGitCommitted queues them once the commit is in. They are queued here when git
    // has nothing left to do.
    if (rec.GetString("git_status") == kGitCommitted) {
      if (NeedsOWUISync(rec)) rec.Set("owui_status", kSyncPending);
      if (NeedsLRSync(rec)) rec.Set("lr_status", kSyncPending);
    }
  }
  if (auto st = app.Save(rec); !st) return util::Fail(st.error());
  return out;
}

// Paths looked up per query by StoredByPath.
constexpr size_t kPathsPerLookup = 500;

// The stored records of the entries' paths, by path, read a few hundred
// paths per query instead of one query per path.
Result<std::unordered_map<std::string, Record>> StoredByPath(const recordbase::App& app,
                                                             const std::vector<LibraryScanEntry>& entries) {
  std::unordered_map<std::string, Record> out;
  out.reserve(entries.size());
  std::string where;
  recordbase::SqlArgs args;
  // Splits the paths into blocks of kPathsPerLookup: 1200 entries make queries of 500, 500 and
  // 200. The clause and its arguments are rebuilt for each block, because the number of
  // placeholders must equal the number of arguments, and the last block is usually shorter.
  for (size_t start = 0; start < entries.size(); start += kPathsPerLookup) {
    const size_t end = std::min(entries.size(), start + kPathsPerLookup);
    where = R"("rel_path" IN ()";
    args.clear();
    for (size_t i = start; i < end; ++i) {
      where += i == start ? "?" : ",?";
      args.emplace_back(entries[i].rel_path);
    }
    where += ")";
    auto rows = app.FindRecordsBySql(kFileSyncMap, where, "", 0, args);
    if (!rows) return util::Fail(rows.error());
    for (Record& rec : *rows) {
      std::string path = rec.GetString("rel_path");
      out.insert_or_assign(std::move(path), std::move(rec));
    }
  }
  // A path without a record is simply absent from the map, which ApplyLibraryScanBatch takes as
  // "new". A path listed twice among the entries still has one element.
  return out;
}

// The fields of a baseline commit on rec (created: not stored before), saved.
Status WriteGitBaseline(recordbase::App& app, Record& rec, bool created, std::string_view file_hash,
                        std::string_view file_type, int64_t file_size, std::string_view git_commit_id,
                        std::string_view last_commit_by, util::TimePoint git_at) {
  // A new record, or a tombstone whose file is back: the engines need it.
  if (created || rec.GetString("owui_status") == kSyncDeleted) rec.Set("owui_status", kSyncPending);
  if (created || rec.GetString("lr_status") == kSyncDeleted) rec.Set("lr_status", kSyncPending);
  // Baseline entries carry no modification time, so none is passed and a stored one does not count
  // as contradicted.
  ApplyContentMeta(rec, file_hash, file_type, file_size, std::nullopt);
  rec.Set("git_commit_id", git_commit_id);
  rec.Set("last_commit_by", last_commit_by);
  rec.SetDateTime("git_at", git_at);
  rec.Set("git_status", kGitCommitted);
  // StampGitHash gets nothing but the record, so the new hash has to be in it already. Stamped
  // before ApplyContentMeta, git_hash would be derived from the previous content, and the
  // only_stale test of UpsertGitBaselineBatch would not recognise the entry as in line.
  StampGitHash(rec);
  return app.Save(rec);
}

}  // namespace

Result<Record> LedgerStore::GetSyncMapByPath(std::string_view rel_path) {
  return FindByPath(App(), rel_path);
}

Result<LedgerEntry> LedgerStore::GetLedgerEntry(std::string_view rel_path) {
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  return LedgerEntry::FromRecord(*rec);
}

// The entry handed to visit is a temporary built for that one call; a visitor that wants to keep
// anything must copy it.
Status LedgerStore::ForEachLedgerEntry(const std::function<void(const LedgerEntry&)>& visit, int page_size) {
  return ForEachSyncMapRecord([&](const Record& r) { visit(LedgerEntry::FromRecord(r)); }, page_size);
}

// Creates the record when the path has none. The returned entry is built from the record after the
// save rather than copied from the argument.
Result<LedgerEntry> LedgerStore::SaveLedgerEntry(const LedgerEntry& entry) {
  auto rec = FindOrNewByPath(App(), entry.rel_path);
  if (!rec) return util::Fail(rec.error());
  entry.WriteTo(*rec);
  if (auto st = App().Save(*rec); !st) return util::Fail(util::Wrapf(st.error(), "save file_sync_map"));
  return LedgerEntry::FromRecord(*rec);
}

// Registers one change and reports in changed whether there is anything new for git and the
// engines. A repeated deletion and content the ledger already has give false; everything else sets
// git_status to pending or pending_delete and both engines to pending. Lookup and save share a
// transaction, so the decision rests on the record that is then written.
Result<LedgerChange> LedgerStore::RegisterFileChange(std::string_view rel_path,
                                               std::string_view file_hash,
                                               std::string_view file_type, int64_t file_size,
                                               std::string_view syncthing_device_id,
                                               std::string_view author_name,
                                               std::string_view action,
                                               std::optional<util::TimePoint> file_mod_time) {
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  auto rec = FindOrNewByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  const bool deletion = action == kActionDeleted;
  // Copied before the record is modified: the decisions below are about the state in which the
  // change found it.
  const std::string git = rec->GetString("git_status");

  // A deletion reported twice must not reach holdNextDeletion again, or one lost file would count
  // as two. Nothing has been written yet, so there is nothing to commit.
  if (deletion && git == kGitPendingDelete) return LedgerChange{std::move(*rec), false};

  if (!deletion && !file_hash.empty() && file_hash == SyncHashField(*rec)) {
    // The same content may still come with a new time, size or type, so the metadata is saved even
    // when the change itself is then reported as none.
    ApplyContentMeta(*rec, file_hash, file_type, file_size, file_mod_time);
    if (auto st = App().Save(*rec); !st) return util::Fail(st.error());
    // A committed record whose git_hash is empty is a committed deletion:
    // the content is back, and git no longer holds it.
    const bool git_holds = git != kGitCommitted || !util::TrimSpace(rec->GetString("git_hash")).empty();
    // A record in pending_delete is not in this list: if its file returns with the very same hash
    // A, the code falls through and registers it as a change. Otherwise the pending deletion would
    // go on to remove a file that exists.
    if (IsOneOf(git, {kGitPending, kGitCommitted, kGitFailed}) && git_holds) {
      return tx->Commit<LedgerChange>(LedgerChange{std::move(*rec), false});
    }
  }

  // For a deletion passed with an empty hash the record keeps the hash of its last content.
  // FindRenameSources depends on that to match the vanished path with a new one holding the same
  // content.
  ApplyContentMeta(*rec, file_hash, file_type, file_size, file_mod_time);
  if (!syncthing_device_id.empty()) rec->Set("syncthing_device_id", syncthing_device_id);
  if (!author_name.empty()) rec->Set("last_commit_by", author_name);
  // The time of registration until a commit replaces it; FindRenameSources measures the age of a
  // deletion by it.
  rec->SetDateTime("git_at", util::Now());
  rec->Set("git_status", deletion ? kGitPendingDelete : kGitPending);
  // Also for a deletion: each engine still has a document to remove, and its status becomes
  // deleted when that is done.
  rec->Set("owui_status", kSyncPending);
  rec->Set("lr_status", kSyncPending);
  bool tripped = false;
  const bool held = deletion && holdNextDeletion(1, &tripped);
  // Writes the flag when this deletion is held, or to clear a hold left from earlier. A returning
  // file therefore loses its hold, while a record that was never held is not touched.
  if (held || IsDeletionHeld(*rec)) rec->SetBool("delete_held", held);
  if (auto st = App().Save(*rec); !st) return util::Fail(util::Wrapf(st.error(), "save file_sync_map"));
  // Called after this record is saved and before the commit, so the deletion that tripped the
  // guard is already in the ledger, with its own flag set.
  if (tripped) holdBurst(0);
  return tx->Commit<LedgerChange>(LedgerChange{std::move(*rec), true});
}

// A registration as "modified" with neither device nor modification time. Whether the content was
// in fact new is not passed on: unchanged content gives success as well.
Status LedgerStore::UpsertSyncMap(std::string_view rel_path, std::string_view file_hash,
                            std::string_view file_type, int64_t file_size,
                            std::string_view /*git_commit_id*/, std::string_view last_commit_by) {
  auto res = RegisterFileChange(rel_path, file_hash, file_type, file_size, "", last_commit_by,
                                kActionModified, std::nullopt);
  if (!res) return util::Fail(res.error());
  return util::Ok();
}

// Makes both engines take the file again. An unknown path, other content, or a record that git has
// not dealt with goes through RegisterFileChange, which opens its own transaction inside this one;
// a record git has finished with is merely put back to pending for the engines.
Status LedgerStore::MarkKBResyncNeeded(std::string_view rel_path, std::string_view file_hash,
                                 std::string_view file_type, int64_t file_size) {
  auto reregister = [&](std::string_view action) -> Status {
    auto res = RegisterFileChange(rel_path, file_hash, file_type, file_size, "", "", action,
                                  std::nullopt);
    if (!res) return util::Fail(res.error());
    return util::Ok();
  };
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  auto rec = FindByPath(App(), rel_path);
  if (!rec) {
    // A missing record is the one lookup error that means "new path"; any other is returned, so
    // that a failed read is not mistaken for a new file.
    if (!rec.error().Is(util::ErrorKind::kNotFound)) return util::Fail(rec.error());
    return tx->Commit(reregister(kActionAdded));
  }
  if (!file_hash.empty() && file_hash != SyncHashField(*rec)) {
    return tx->Commit(reregister(kActionModified));
  }

  const std::string git = rec->GetString("git_status");
  // Covers pending and pending_delete. For pending with the same hash the registration just
  // refreshes the metadata; for pending_delete it turns the deletion back into a change.
  if (git != kGitCommitted && git != kGitFailed) return tx->Commit(reregister(kActionModified));
  ApplyContentMeta(*rec, file_hash, file_type, file_size, std::nullopt);
  // Set here directly because RegisterFileChange would report the same content as unchanged and
  // leave the engines as they are. git_status stays, so no further commit is asked for.
  rec->Set("owui_status", kSyncPending);
  rec->Set("lr_status", kSyncPending);
  return tx->Commit(App().Save(*rec));
}

// Writes the new path as a pending change that takes over the old path's engine documents, then
// leaves a tombstone on the old path. All of it happens in one outer transaction, with
// TombstoneDeletedPath and RegisterFileChange opening theirs inside it.
Result<Record> LedgerStore::ApplyRename(std::string_view old_path, std::string_view new_path,
                                  std::string_view file_hash, std::string_view file_type,
                                  int64_t file_size, std::string_view syncthing_device_id,
                                  std::string_view author_name) {
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  auto old_rec = FindByPath(App(), old_path);
  if (!old_rec) {
    if (!old_rec.error().Is(util::ErrorKind::kNotFound)) return util::Fail(old_rec.error());
    // Without a record of the old path there are no document ids to hand over and nothing to
    // tombstone, so the rename is just an added file.
    auto res = RegisterFileChange(new_path, file_hash, file_type, file_size, syncthing_device_id,
                                  author_name, kActionAdded, std::nullopt);
    if (!res) return util::Fail(res.error());
    return tx->Commit<Record>(std::move(res->record));
  }

  auto rec = FindOrNewByPath(App(), new_path);
  if (!rec) return util::Fail(rec.error());
  rec->Set("file_hash", file_hash);
  rec->SetInt("file_size", file_size);
  rec->Set("file_type", file_type);
  if (!syncthing_device_id.empty()) rec->Set("syncthing_device_id", syncthing_device_id);
  if (!author_name.empty()) rec->Set("last_commit_by", author_name);
  rec->SetDateTime("git_at", util::Now());
  rec->Set("git_status", kGitPending);
  rec->Set("owui_status", kSyncPending);
  rec->Set("lr_status", kSyncPending);
  // These fields replace whatever a record already stored for the new path had in them, empty
  // values included.
  for (std::string_view field : {"owui_doc_id", "lr_doc_id", "owui_kb_name", "lr_kb_name"}) {
    rec->Set(field, old_rec->GetString(field));
  }
  if (auto st = App().Save(*rec); !st) return util::Fail(util::Wrapf(st.error(), "save file_sync_map"));

  // A rename onto its own path must not tombstone the record just written.
  // The engine documents now belong to the new path; the tombstone keeps no
  // id of them, so finishing the old path's deletion cannot remove them.
  if (old_path != new_path) {
    (void)TombstoneDeletedPath(old_path);
    // Read afresh, because TombstoneDeletedPath saved its own copy. Saving old_rec instead would
    // write back the state from before the tombstone.
    if (auto tomb = FindByPath(App(), old_path)) {
      tomb->Set("owui_doc_id", "");
      tomb->Set("lr_doc_id", "");
      // The content lives on under the new path: a held deletion of the old
      // path is no deletion to restore.
      tomb->SetBool("delete_held", false);
      (void)App().Save(*tomb);
    }
  }
  return tx->Commit<Record>(std::move(*rec));
}

// Leaves git with a deletion to commit while both engines already count as done; a deletion
// through RegisterFileChange sets them to pending instead. When MarkGitCommitted later confirms
// the deletion it keeps the deleted states, and TryFinalizeDiskDeletion then answers true. A path
// without a record gets one, and an empty path is ignored.
Status LedgerStore::TombstoneDeletedPath(std::string_view rel_path) {
  if (rel_path.empty()) return util::Ok();
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  auto rec = FindOrNewByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  // With no file_hash the tombstone can no longer match FindRenameSources or
  // FindSyncMapByHashExcept, so the same content is not taken for a second rename from this path.
  rec->Set("file_hash", "");
  rec->SetInt("file_size", 0);
  rec->Set("git_status", kGitPendingDelete);
  rec->Set("owui_status", kSyncDeleted);
  rec->Set("lr_status", kSyncDeleted);
  rec->SetDateTime("git_at", util::Now());
  return tx->Commit(App().Save(*rec));
}

Result<LibraryScanOutcome> LedgerStore::ApplyLibraryScan(std::string_view rel_path,
                                                   std::string_view file_hash,
                                                   std::string_view file_type, int64_t file_size,
                                                   std::optional<util::TimePoint> file_mod_time) {
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  bool is_new = false;
  auto rec = FindOrNewByPath(App(), rel_path, &is_new);
  if (!rec) return util::Fail(rec.error());
  return tx->Commit<LibraryScanOutcome>(
      ApplyScannedRecord(App(), *rec, is_new, file_hash, file_type, file_size, file_mod_time));
}

// Applies all entries in one transaction and returns one result per entry, in the same order. A
// failing entry is noted in its own slot and the rest go on; a failed lookup or commit fails the
// whole call.
Result<std::vector<Result<LibraryScanOutcome>>> LedgerStore::ApplyLibraryScanBatch(
    const std::vector<LibraryScanEntry>& entries) {
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  // Read inside the transaction: no other writer changes them until it ends.
  auto stored = StoredByPath(App(), entries);
  if (!stored) return util::Fail(stored.error());
  std::vector<Result<LibraryScanOutcome>> outcomes;
  outcomes.reserve(entries.size());
  for (const LibraryScanEntry& e : entries) {
    auto it = stored->find(e.rel_path);
    const bool is_new = it == stored->end();
    // For a stored path the failure value is a mere placeholder: it is never looked at, because
    // each use of fresh is tied to is_new.
    Result<Record> fresh = is_new ? NewLedgerRecord(App(), e.rel_path) : Result<Record>(util::Fail("unused"));
    if (is_new && !fresh) {
      outcomes.push_back(util::Fail(fresh.error()));
      continue;
    }
    // For a stored path this refers to the element in the map, so a second listing of the path
    // sees the fields set by the first.
    Record& rec = is_new ? *fresh : it->second;
    outcomes.push_back(ApplyScannedRecord(App(), rec, is_new, e.file_hash, e.file_type, e.file_size, e.file_mod_time));
    // A path listed twice finds the record the first one saved.
    if (is_new && outcomes.back()) stored->insert_or_assign(e.rel_path, std::move(rec));
  }
  if (auto done = tx->Commit(); !done) return util::Fail(done.error());
  return outcomes;
}

Status LedgerStore::UpsertGitBaseline(std::string_view rel_path, std::string_view file_hash,
                                std::string_view file_type, int64_t file_size,
                                std::string_view git_commit_id, std::string_view last_commit_by,
                                util::TimePoint git_at) {
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  bool created = false;
  auto rec = FindOrNewByPath(App(), rel_path, &created);
  if (!rec) return util::Fail(rec.error());
  return tx->Commit(WriteGitBaseline(App(), *rec, created, file_hash, file_type, file_size, git_commit_id,
                                     last_commit_by, git_at));
}

// Writes many baseline entries under one commit id, with one result per entry in the same order.
// current(i) is asked inside the transaction, just before the entry's record is read: false leaves
// the record alone, an error goes into that entry's slot, and the loop continues in both cases.
Result<std::vector<Result<GitBaselineWrite>>> LedgerStore::UpsertGitBaselineBatch(
    const std::vector<GitBaselineEntry>& entries, std::string_view git_commit_id,
    std::string_view last_commit_by, util::TimePoint git_at, bool only_stale,
    const std::function<Result<bool>(size_t)>& current) {
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  std::vector<Result<GitBaselineWrite>> outcomes;
  outcomes.reserve(entries.size());
  // Each entry is one save: a failed save changes nothing, so no savepoint
  // per entry is needed.
  for (size_t i = 0; i < entries.size(); ++i) {
    const GitBaselineEntry& e = entries[i];
    auto go = current(i);
    if (!go) {
      outcomes.push_back(util::Fail(go.error()));
      continue;
    }
    if (!*go) {
      outcomes.push_back(GitBaselineWrite::kLeft);
      continue;
    }
    bool created = false;
    auto rec = FindOrNewByPath(App(), e.rel_path, &created);
    if (!rec) {
      outcomes.push_back(util::Fail(rec.error()));
      continue;
    }
    // Both hashes must agree with the entry. If the record has content A and git_hash B, the
    // status alone would suggest that all is done, yet git_hash is out of date and the entry is
    // written. An entry without a hash is written too, since hashesEqual rejects empty values.
    if (only_stale && !created && rec->GetString("git_status") == kGitCommitted &&
        hashesEqual(SyncHashField(*rec), e.file_hash) && hashesEqual(rec->GetString("git_hash"), e.file_hash)) {
      outcomes.push_back(GitBaselineWrite::kInLine);
      continue;
    }
    if (auto ok = WriteGitBaseline(App(), *rec, created, e.file_hash, e.file_type, e.file_size, git_commit_id,
                                   last_commit_by, git_at);
        !ok) {
      outcomes.push_back(util::Fail(ok.error()));
      continue;
    }
    outcomes.push_back(GitBaselineWrite::kWritten);
  }
  if (auto done = tx->Commit(); !done) return util::Fail(done.error());
  return outcomes;
}

// Records the outcome of a commit and queues the engines after it. When committed_hash is given,
// it is first checked that the record still describes what was committed; without it the record is
// taken to be current.
Status LedgerStore::MarkGitCommitted(std::string_view rel_path, std::string_view git_commit_id,
                               std::string_view last_commit_by, std::string_view action,
                               std::optional<util::TimePoint> git_at,
                               std::optional<std::string_view> committed_hash) {
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  if (committed_hash && !CommitMatchesRecord(*rec, action, *committed_hash)) {
    // A newer version was registered meanwhile: it stays pending for the
    // next commit; only what this commit holds is noted.
    if (!git_commit_id.empty()) rec->Set("git_commit_id", git_commit_id);
    // Example: A is being committed while B is registered. git_hash becomes A and git_status stays
    // pending, so B goes into the next commit. Stamping from the record here would claim that git
    // already holds B.
    if (action != kActionDeleted) rec->Set("git_hash", *committed_hash);
    // A status of committed cannot stand beside content that this commit does not hold; left so,
    // the newer version would not be picked up as pending.
    if (rec->GetString("git_status") == kGitCommitted) rec->Set("git_status", kGitPending);
    return tx->Commit(App().Save(*rec));
  }
  if (!git_commit_id.empty()) rec->Set("git_commit_id", git_commit_id);
  if (!last_commit_by.empty()) rec->Set("last_commit_by", last_commit_by);
  if (git_at) rec->SetDateTime("git_at", *git_at);
  rec->Set("git_status", kGitCommitted);
  if (action == kActionDeleted) {
    // The empty value next to "committed" is what RegisterFileChange later reads as a committed
    // deletion, should the same content return.
    rec->Set("git_hash", "");  // git holds nothing for the path now
  } else {
    StampGitHash(*rec);
  }
  if (action == kActionDeleted) {
    // An engine already done with the path (a rename's old path, whose
    // document lives on under the new one) has nothing left to remove.
    for (std::string_view field : {"owui_status", "lr_status"}) {
      if (rec->GetString(field) != kSyncDeleted) rec->Set(field, kSyncPending);
    }
  } else if (IsOneOf(action, {kActionRenamed, kActionModified, kActionAdded})) {
    // Asked after git_status has been set, because LightRAG needs content only once it is
    // committed; asked earlier, a pending record would give false and the engine would not be
    // queued. An engine that needs nothing keeps its status.
    const bool owui = NeedsOWUISync(*rec);
    const bool lr = NeedsLRSync(*rec);
    if (owui) rec->Set("owui_status", kSyncPending);
    if (lr) rec->Set("lr_status", kSyncPending);
  }
  return tx->Commit(App().Save(*rec));
}

Status LedgerStore::UpdateSyncMapCommit(std::string_view rel_path, std::string_view git_commit_id,
                                  std::string_view last_commit_by,
                                  std::optional<util::TimePoint> git_at) {
  return MarkGitCommitted(rel_path, git_commit_id, last_commit_by, kActionModified, git_at);
}

Status LedgerStore::MarkGitFailed(std::string_view rel_path, std::string_view detail) {
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  // A deletion that is still to be committed stays one: "failed" would have
  // it retried as a change of a file that is gone.
  if (rec->GetString("git_status") != kGitPendingDelete) {
    rec->Set("git_status", kGitFailed);
    if (auto st = App().Save(*rec); !st) return st;
  }
  // Raised for a deletion as well, although its status was left alone above. An empty detail
  // raises no alert.
  if (!detail.empty()) {
    (void)CreateAlert(rel_path, kTargetSystem, kAlertAPIBreak, kSeverityWarning,
                      std::string("Git 提交失败: ").append(detail));
  }
  return util::Ok();
}

namespace {

// Settles a record that is not to be sent anywhere: all three consumers are shown as finished, and
// their hashes are stamped from the record so that they agree with its current content. An unknown
// path is an error; no record is created.
Status MarkNeverSent(recordbase::App& app, std::string_view rel_path) {
  auto tx = app.BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  auto rec = FindByPath(app, rel_path);
  if (!rec) return util::Fail(rec.error());
  rec->Set("git_status", kGitCommitted);
  rec->Set("owui_status", kSyncSynced);
  rec->Set("lr_status", kSyncSynced);
  StampGitHash(*rec);
  StampOWUIHash(*rec);
  StampLRHash(*rec);
  return tx->Commit(app.Save(*rec));
}

}  // namespace

Status LedgerStore::MarkNonMDIgnored(std::string_view rel_path) { return MarkNeverSent(App(), rel_path); }

Status LedgerStore::MarkEmptyContentSkipped(std::string_view rel_path) {
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  rec->Set("git_status", kGitCommitted);
  StampGitHash(*rec);
  // No engine holds an empty file: "synced" would claim a document that is
  // not there. An engine still naming a document of earlier content is left
  // pending, so that its document is removed.
  auto settle = [&](const char* status, const char* doc_id, const char* hash) {
    const bool holds = !util::TrimSpace(rec->GetString(doc_id)).empty();
    rec->Set(status, holds ? kSyncPending : kSyncDeleted);
    if (!holds) rec->Set(hash, "");
  };
  settle("owui_status", "owui_doc_id", "owui_hash");
  settle("lr_status", "lr_doc_id", "lr_hash");
  return tx->Commit(App().Save(*rec));
}

}  // namespace lorvane::store
