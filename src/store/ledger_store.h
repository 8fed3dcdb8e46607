// LedgerStore: the file ledger (`file_sync_map`, vocabulary in
// store/ledger.h, typed records in store/ledger_entry.h) and its deletion
// guard. Safe to use from several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recordbase/app.h"
#include "recordbase/record.h"
#include "store/alert_store.h"
#include "store/deletion_guard.h"
#include "store/ledger.h"
#include "store/ledger_entry.h"
#include "store/settings_store.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace lorvane::store {

struct LedgerStatusCount {
  std::string engine;
  std::string status;
  int64_t records = 0;
};

class LedgerStore {
 public:
  // alerts and settings are the store's parts that the ledger raises alerts
  // in and reads the deletion guard's settings from; both outlive it.
  LedgerStore(recordbase::App& app, AlertStore& alerts, SettingsStore& settings)
      : app_(app), alerts_(alerts), settings_(settings) {}
  LedgerStore(const LedgerStore&) = delete;
  LedgerStore& operator=(const LedgerStore&) = delete;

  // Records of `file_sync_map`, one per document path (types and predicates
  // in store/ledger.h). An operation whose change depends on what it reads
  // reads, changes and saves the path's record in one write transaction, so
  // no other write falls between its read and its save. A path that has no record fails
  // with kNotFound unless the operation says it creates one; creating fails
  // with "collection file_sync_map not found" when the collection is missing.
  // An unset optional time stands for "no time given".

  // The record of rel_path; kNotFound when there is none.
  Result<Record> GetSyncMapByPath(std::string_view rel_path);
  // The same record as a typed entry; kNotFound when there is none.
  Result<LedgerEntry> GetLedgerEntry(std::string_view rel_path);
  // Writes every field of entry to the record of entry.rel_path (created
  // when missing) and returns the stored entry. Error "save file_sync_map: ...".
  Result<LedgerEntry> SaveLedgerEntry(const LedgerEntry& entry);
  // Registers a change ("added", "modified" or "deleted"). changed is false
  // when nothing new happened: a second deletion (nothing saved), or content
  // with the stored hash whose git state is pending, committed or failed
  // (metadata saved). Otherwise git becomes "pending" ("pending_delete" for
  // a deletion) and both engines "pending". Error "save file_sync_map: ...".
  Result<LedgerChange> RegisterFileChange(std::string_view rel_path, std::string_view file_hash,
                                          std::string_view file_type, int64_t file_size,
                                          std::string_view syncthing_device_id,
                                          std::string_view author_name, std::string_view action,
                                          std::optional<util::TimePoint> file_mod_time);
  // RegisterFileChange(..., "", last_commit_by, "modified", none).
  // git_commit_id is not used.
  Status UpsertSyncMap(std::string_view rel_path, std::string_view file_hash,
                       std::string_view file_type, int64_t file_size,
                       std::string_view git_commit_id, std::string_view last_commit_by);
  // Asks both engines to receive the file again; registers it as added or
  // modified when it is unknown, changed or not yet committed.
  Status MarkKBResyncNeeded(std::string_view rel_path, std::string_view file_hash,
                            std::string_view file_type, int64_t file_size);
  // Moves the ledger entry of old_path to new_path (created when missing;
  // an existing record keeps its sync_hash), all three states "pending",
  // document ids and knowledge-base names copied, then tombstones old_path
  // and clears its document ids (they belong to new_path now). Unknown
  // old_path registers new_path as added. On a failed save nothing is
  // tombstoned.
  Result<Record> ApplyRename(std::string_view old_path, std::string_view new_path,
                             std::string_view file_hash, std::string_view file_type,
                             int64_t file_size, std::string_view syncthing_device_id,
                             std::string_view author_name);
  // Marks the path deleted everywhere: git "pending_delete", both engines
  // "deleted", hash and size cleared (record created when missing). Nothing
  // for an empty path.
  Status TombstoneDeletedPath(std::string_view rel_path);
  // Registers a file found by the library scan; a new path is "pending"
  // everywhere, a changed hash re-queues what still needs it.
  Result<LibraryScanOutcome> ApplyLibraryScan(std::string_view rel_path, std::string_view file_hash,
                                              std::string_view file_type, int64_t file_size,
                                              std::optional<util::TimePoint> file_mod_time);
  // ApplyLibraryScan for each entry, all in one write transaction; the
  // outcomes are in the entries' order, a failed entry's error in its place
  // (the other entries are still written). A record whose stored content
  // fields already equal the entry's is not saved again. The stored records
  // are read a few hundred paths per query. Fails as a whole when the
  // transaction cannot begin or commit or the records cannot be read (then
  // nothing is written).
  Result<std::vector<Result<LibraryScanOutcome>>> ApplyLibraryScanBatch(
      const std::vector<LibraryScanEntry>& entries);

  // Records the baseline commit of a file: git "committed" with git_hash
  // stamped; a new record has both engines "pending".
  Status UpsertGitBaseline(std::string_view rel_path, std::string_view file_hash,
                           std::string_view file_type, int64_t file_size,
                           std::string_view git_commit_id, std::string_view last_commit_by,
                           util::TimePoint git_at);
  // UpsertGitBaseline for each entry, all in one write transaction. Inside
  // it, just before an entry is written, current(i) is asked about entry i:
  // false leaves it alone (kLeft), an error is the entry's outcome. With
  // only_stale, a record already "committed" with the entry's hash as its
  // content and git_hash is left alone too (kInLine). The outcomes are in
  // the entries' order; a failed entry does not stop the others. Fails as
  // a whole when the transaction cannot begin or commit (then nothing is
  // written).
  Result<std::vector<Result<GitBaselineWrite>>> UpsertGitBaselineBatch(
      const std::vector<GitBaselineEntry>& entries, std::string_view git_commit_id,
      std::string_view last_commit_by, util::TimePoint git_at, bool only_stale,
      const std::function<Result<bool>(size_t)>& current);
  // git "committed" with git_hash stamped. After "deleted" both engines
  // become "pending"; after "added", "modified" or "renamed" each engine that
  // still needs the content does; other actions leave the engines alone.
  // committed_hash, when given, is the content hash of what the commit holds
  // for the path (ignored for "deleted"): only a record that still has that
  // content (for a deletion: no version registered after it) is marked;
  // any other keeps (or, from "committed", goes back to) a pending state
  // with git_commit_id and git_hash telling what the commit holds. The check
  // and the save are one transaction.
  Status MarkGitCommitted(std::string_view rel_path, std::string_view git_commit_id,
                          std::string_view last_commit_by, std::string_view action,
                          std::optional<util::TimePoint> git_at,
                          std::optional<std::string_view> committed_hash = std::nullopt);
  // MarkGitCommitted(..., "modified", git_at).
  Status UpdateSyncMapCommit(std::string_view rel_path, std::string_view git_commit_id,
                             std::string_view last_commit_by,
                             std::optional<util::TimePoint> git_at);
  // git "failed" (a registered deletion stays "pending_delete"); a
  // non-empty detail also raises a "system" alert (best effort, its failure
  // is not returned).
  Status MarkGitFailed(std::string_view rel_path, std::string_view detail);
  // A file never sent to the engines (not Markdown): all three states done
  // and all three hashes stamped.
  Status MarkNonMDIgnored(std::string_view rel_path);
  // A file whose content is empty: git "committed" with its hash stamped;
  // an engine "deleted" (it holds nothing of the path), or "pending" when
  // the record still names a document of that engine.
  Status MarkEmptyContentSkipped(std::string_view rel_path);

  // Outcome of an engine ("owui" or "lightrag"; any other changes nothing).
  // A "synced" Open WebUI outcome stores remote_hash, or the content hash
  // when remote_hash is empty; a "deleted" one clears doc id and chunks.
  Status UpdateSyncMapStatusWithHash(std::string_view rel_path, std::string_view engine,
                                     std::string_view status, std::string_view doc_id,
                                     std::string_view remote_hash, int64_t chunks,
                                     int64_t duration_ms);
  Status UpdateSyncMapStatus(std::string_view rel_path, std::string_view engine,
                             std::string_view status, std::string_view doc_id, int64_t chunks,
                             int64_t duration_ms);
  // LightRAG processing started under track_id: lr "updating".
  Status SetLRProcessing(std::string_view rel_path, std::string_view track_id);
  // lr "synced" with lr_hash stamped; an empty track_id keeps the stored one.
  Status MarkLRSynced(std::string_view rel_path, std::string_view track_id,
                      std::string_view doc_id, int64_t chunks, int64_t duration_ms);
  // lr "failed" with the error text; an empty track_id keeps the stored one.
  Status MarkLRFailed(std::string_view rel_path, std::string_view track_id,
                      std::string_view err_detail, int64_t duration_ms);
  // lr "pending" when git is committed, LightRAG is idle ("synced" or
  // empty) and still needs the content; otherwise nothing.
  Status MarkLRPending(std::string_view rel_path);
  // Both engines "deleted"; git untouched.
  Status DeleteSyncMap(std::string_view rel_path);
  // After the Open WebUI knowledge base was emptied: every record's Open
  // WebUI side is reset to "pending" (deleted paths stay "deleted"). Returns
  // how many records were set pending.
  Result<int> ResetOWUILedgerAfterClear();
  // True when the deletion reached all three consumers (git "committed",
  // both engines "deleted"). Changes nothing; the tombstone stays.
  Result<bool> TryFinalizeDiskDeletion(std::string_view rel_path);
  // Removes the record.
  Status DeleteSyncMapRecord(std::string_view rel_path);
  // Rename detection: among the five most recent (by git_at) records with
  // file_hash and another path, the first not awaiting deletion. nullopt
  // when no record has the hash; errors "empty hash" (kInvalid) and "no
  // candidate" (kNotFound, all candidates awaiting deletion).
  Result<std::optional<Record>> FindSyncMapByHashExcept(std::string_view file_hash,
                                                        std::string_view exclude_path);
  // Rename sources of content that appeared under another path: the (at
  // most five, newest git_at first) records with file_hash and another path
  // whose deletion was registered at or after since and is not committed
  // yet. Error "empty hash" (kInvalid).
  Result<std::vector<Record>> FindRenameSources(std::string_view file_hash,
                                                std::string_view exclude_path,
                                                util::TimePoint since);

  // Queries, without a limit unless one is given.
  // git pending, pending_delete or failed; by rel_path.
  Result<std::vector<Record>> GetPendingGitRecords();
  // Either engine pending; newest git_at first.
  Result<std::vector<Record>> GetPendingSyncMaps();
  // Committed, either engine pending or failed; by rel_path.
  Result<std::vector<Record>> GetKBSyncRetryRecords();
  // Open WebUI pending, failed or updating; by rel_path.
  Result<std::vector<Record>> GetOWUIPendingSyncRecords();
  // As GetOWUIPendingSyncRecords, last updated at or before cutoff.
  Result<std::vector<Record>> GetStaleOWUIPendingSyncRecords(util::TimePoint cutoff);
  // Committed, LightRAG pending or failed; by rel_path.
  Result<std::vector<Record>> GetLRPendingSyncRecords();
  // LightRAG updating with a track id; by rel_path.
  Result<std::vector<Record>> GetLRUpdatingRecords();
  // Committed with a LightRAG doc id, updating or synced; most recently
  // updated first; limit <= 0 means 500.
  Result<std::vector<Record>> GetLRDocVerifyRecords(int limit);
  // Either engine pending or updating with git_at older than the threshold;
  // newest git_at first.
  Result<std::vector<Record>> GetZombieTasks(int threshold_hours);
  // Records matching filter (empty: all), by rel_path; a limit of 0 or
  // less reads up to 10000. Every value from outside goes in params and is referenced as
  // {:name}; the filter text itself must be the program's own.
  Result<std::vector<Record>> ListAllSyncMapRecords(std::string_view filter, const Params& params,
                                                    int limit);
  // Every ledger record, by rel_path, read in pages of page_size so that no
  // cap applies and memory stays bounded; visit may change or delete the
  // record it is given. A failing page read ends the walk with its error.
  Status ForEachSyncMapRecord(const std::function<void(const Record&)>& visit, int page_size = 2000);
  // The same walk with each record as a typed entry.
  Status ForEachLedgerEntry(const std::function<void(const LedgerEntry&)>& visit, int page_size = 2000);

  // The records of GetPendingGitRecords, GetOWUIPendingSyncRecords and
  // GetLRPendingSyncRecords in the same order, each handed to visit as a
  // view of its row as it is read (none kept; recordbase/row_view.h).
  // visit must not call the store.
  Status VisitPendingGitRows(const std::function<void(const recordbase::RowView&)>& visit);
  Status VisitOWUIPendingSyncRows(const std::function<void(const recordbase::RowView&)>& visit);
  Status VisitLRPendingSyncRows(const std::function<void(const recordbase::RowView&)>& visit);
  // The records of all three in one pass, in no set order, each once (tell
  // them apart with ledger_sql::OpenQueuesOf). The read goes through the
  // three queries' indexes, so it costs what those records cost, not what
  // the ledger does.
  Status VisitOpenQueueRows(const std::function<void(const recordbase::RowView&)>& visit);
  // The records of ListAllSyncMapRecords in the same order, each handed to
  // visit as a view of its row. Fails as ListAllSyncMapRecords; visit must
  // not call the store.
  Status VisitSyncMapRows(std::string_view filter, const Params& params, int limit,
                          const std::function<void(const recordbase::RowView&)>& visit);

  // Counts, without reading records: every ledger record; the records of
  // GetPendingGitRecords, GetOWUIPendingSyncRecords and
  // GetLRPendingSyncRecords.
  Result<int64_t> CountSyncMapRecords();
  Result<int64_t> CountPendingGitRecords();
  Result<int64_t> CountOWUIPendingSyncRecords();
  Result<int64_t> CountLRPendingSyncRecords();
  // Ledger records per engine ("git", "owui", "lightrag") and status value,
  // for every status value the ledger uses (zero counts included).
  Result<std::vector<LedgerStatusCount>> CountLedgerByStatus();

  // Deletion guard (held_deletions.cpp).
  // A burst of deletions (store/deletion_guard.h) is held: the ledger keeps
  // git "pending_delete" with delete_held set, and nothing commits or purges
  // a held path until an operator restores or releases it. While any
  // deletion is held, every new one is held too. RegisterFileChange applies
  // the guard to each deletion it registers.

  // deletion_guard_min_files and deletion_guard_ratio as stored now.
  DeletionGuardSettings GetDeletionGuardSettings();
  // For a run that found count deletions before registering any (library
  // scan, audit): when they and the deletions of the window trip the guard,
  // those not carried out yet are held now and so is every deletion the run
  // registers. True when deletions are being held.
  bool PrepareDeletionBatch(int64_t count);
  // For a bulk run about to purge orphans (documents of engine whose file
  // is not in the library) out of engine_documents: when they are a burst by
  // the guard's settings and arithmetic, logs the refusal, raises one
  // critical alert with the count and answers the error; the run must then
  // purge nothing. Ok below the threshold or with the guard off.
  Status GuardOrphanPurge(std::string_view operation, std::string_view engine, int64_t orphans,
                          int64_t engine_documents);
  // Held deletions, by rel_path; their count.
  Result<std::vector<Record>> GetHeldDeletions();
  Result<int64_t> CountHeldDeletions();
  // Lifts the hold of one path so that its deletion goes on. kNotFound when
  // the path has no record or its deletion is not held.
  Status ReleaseHeldDeletion(std::string_view rel_path);
  // A held path whose file was written back with content_hash: git
  // "committed" at that content, hold lifted, each engine "synced" when it
  // still holds that content, else "pending". kNotFound as for Release.
  Result<Record> RestoreHeldDeletion(std::string_view rel_path, std::string_view content_hash,
                                     int64_t file_size, std::optional<util::TimePoint> file_mod_time);
  // After an operator's decision: once nothing is held, the guard counts
  // only deletions registered from now on.
  void SettleDeletionGuard();

 private:
  recordbase::App& App() const { return app_; }
  Result<Record> CreateAlert(std::string_view rel_path, std::string_view target_engine,
                             std::string_view alert_type, std::string_view severity,
                             std::string_view error_detail) {
    return alerts_.CreateAlert(rel_path, target_engine, alert_type, severity, error_detail);
  }
  util::TimePoint deletionWindowStart();
  bool holdNextDeletion(int64_t incoming, bool* tripped);
  void holdBurst(int64_t incoming);

  recordbase::App& app_;
  AlertStore& alerts_;
  SettingsStore& settings_;
  // Set by PrepareDeletionBatch when a run's deletions trip the guard.
  std::atomic<bool> deletion_batch_armed_{false};
};

}  // namespace lorvane::store
