// Store: the facade over the record store that owns all of this service's
// durable state — the seven collections and their upgrades, the settings, the
// file ledger, alerts, devices, maintenance logs, sync events and hourly
// statistics. Safe to use from several threads (the record store serialises
// writes; a record is read, changed and saved whole, the later save wins).
#pragma once

#include <atomic>
#include <chrono>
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
#include "store/audit.h"
#include "store/device_store.h"
#include "store/deletion_guard.h"
#include "store/hourly_stats.h"
#include "store/ledger.h"
#include "store/ledger_entry.h"
#include "store/maintenance_log_store.h"
#include "store/settings_snapshot.h"
#include "store/statistics_store.h"
#include "util/error.h"
#include "util/stop_signal.h"
#include "util/timefmt.h"

namespace lorvane::store {

using recordbase::Params;
using recordbase::Record;
using util::Result;
using util::Status;

// One row of the settings page.
struct SettingView {
  std::string id;  // empty when the key has no record yet
  std::string config_key;
  std::string label;         // the operator label; empty when the key has none
  std::string value_kind;    // "integer", "cron", "url" or "text"
  std::string config_value;  // always empty for a sensitive key
  std::string category;
  std::string description;
  bool is_sensitive = false;
  bool is_configured = false;
  bool hot_reload = false;
};

struct LedgerStatusCount {
  std::string engine;
  std::string status;
  int64_t records = 0;
};

class Store {
 public:
  explicit Store(std::unique_ptr<recordbase::App> app);
  ~Store();

  recordbase::App& App() { return *app_; }
  const recordbase::App& App() const { return *app_; }

  // ---- Schema and serving (schema.cpp, serve.cpp) ----

  // Binds the serve hook that keeps successful GET /api/health requests out
  // of the request log.
  void RegisterCollections();
  // Creates missing collections, seeds the settings catalog, upgrades fields,
  // makes config_value optional, runs the one-time backfills and creates the
  // ledger's query indexes. Failures are logged and never stop the caller.
  void EnsureSchema();
  // Runs the internal HTTP service on addr until stop is raised; returns the
  // service's error when it cannot serve (a port in use fails at once).
  // on_listening, when given, runs once the listener accepts connections.
  Status StartServe(const util::StopSignal& stop, const std::string& addr,
                    const std::function<void()>& on_listening = {});
  // Tries a TCP connection to addr every 100 ms until timeout; error
  // "recordbase not ready after <timeout>".
  static Status WaitForReady(const std::string& addr, std::chrono::milliseconds timeout);
  // Creates or updates the superuser with that e-mail and password.
  Status EnsureSuperuser(std::string_view email, std::string_view password);
  // Same with an already computed password hash (as stored by the record
  // store); nothing is written when the superuser already has it.
  Status EnsureSuperuserHash(std::string_view email, std::string_view password_hash);
  // The stored password hash of the superuser with that e-mail.
  Result<std::string> SuperuserPasswordHash(std::string_view email);

  // Generic record operations for other packages (no named parameters).
  Result<Record> GetRecordByFilter(std::string_view collection, std::string_view filter);
  Result<std::vector<Record>> GetRecordsByFilter(std::string_view collection,
                                                 std::string_view filter, std::string_view sort,
                                                 int limit, int offset);
  Status SaveRecord(Record& record);
  Status DeleteRecord(const Record& record);
  std::optional<Record> NewRecord(std::string_view collection);
  Result<Record> FindRecordById(std::string_view collection, std::string_view id);
  Result<recordbase::Collection> FindCollectionByNameOrId(std::string_view name);

  // ---- Settings (settings.cpp) ----

  // The settings as stored now, as one immutable snapshot (typed fields in
  // store/settings_snapshot.h). The snapshot is read again only after a
  // write to the record store (by any caller, the internal service's API
  // included) and replaced atomically; until then every caller shares it.
  // When the settings cannot be read, the last snapshot (or the catalog
  // defaults) is returned. Never null.
  std::shared_ptr<const Settings> CurrentSettings();

  // The stored config_value (untrimmed); kNotFound when there is no record.
  Result<std::string> GetSetting(std::string_view key);
  // Stored non-empty value; else default_value when non-empty or the key is
  // not in the catalog; else the catalog default.
  std::string GetSettingWithDefault(std::string_view key, std::string_view default_value);
  // Leading decimal integer of the stored value; default_value on error, on
  // nothing parsed, or on 0.
  int GetSettingInt(std::string_view key, int default_value);
  // Environment variable(s) mapped to key first, then the stored value, then
  // the defaults; results trimmed.
  std::string GetSettingEnvFirst(std::string_view key, std::string_view default_value);
  // The same for the address of an outside service, where a stored blank
  // value means "not configured": the catalog default applies only when
  // the key has no record. Trimmed.
  std::string GetSettingEnvFirstOrBlank(std::string_view key);
  Result<std::vector<Record>> GetSettingsByCategory(std::string_view category);
  Result<std::vector<Record>> GetAllSettings();
  Status UpsertSetting(std::string_view key, std::string_view value, std::string_view category,
                       std::string_view description);
  // Stores exactly value, with the catalog's category and description.
  Status SetSettingValue(std::string_view key, std::string_view value);
  Status UpdateSetting(std::string_view key, std::string_view value) {
    return SetSettingValue(key, value);
  }
  // Creates the catalog's missing records; returns how many were created.
  // A key given in the seed overrides is created with that value instead of
  // the catalog default (first-run configuration; existing records are
  // never changed).
  int EnsureSettingsCatalog();
  void SetSeedOverrides(std::map<std::string, std::string> overrides);
  Result<std::vector<SettingView>> ListSettingsForUI();

  // ---- Legacy env file (env_import.cpp) ----

  Result<int> ImportLegacyEnvFile(const std::string& env_file_path);
  Result<int> SyncEmptySettingsFromEnvFile(const std::string& env_file_path);

  // ---- File ledger (ledger.cpp) ----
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
  // fields already equal the entry's is not saved again. Fails as a whole
  // when the transaction cannot begin or commit (then nothing is written).
  Result<std::vector<Result<LibraryScanOutcome>>> ApplyLibraryScanBatch(
      const std::vector<LibraryScanEntry>& entries);

  // Records the baseline commit of a file: git "committed" with git_hash
  // stamped; a new record has both engines "pending".
  Status UpsertGitBaseline(std::string_view rel_path, std::string_view file_hash,
                           std::string_view file_type, int64_t file_size,
                           std::string_view git_commit_id, std::string_view last_commit_by,
                           util::TimePoint git_at);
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
  // A file never sent to the engines (not Markdown / empty content): all
  // three states done and all three hashes stamped.
  Status MarkNonMDIgnored(std::string_view rel_path);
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
  // Records matching filter (empty: all), by rel_path; limit <= 0 means
  // 10000. Every value from outside goes in params and is referenced as
  // {:name}; the filter text itself must be the program's own.
  Result<std::vector<Record>> ListAllSyncMapRecords(std::string_view filter, const Params& params,
                                                    int limit);
  // Every ledger record, by rel_path, read in pages of page_size so that no
  // cap applies and memory stays bounded; visit may change or delete the
  // record it is given. A failing page read ends the walk with its error.
  Status ForEachSyncMapRecord(const std::function<void(const Record&)>& visit, int page_size = 2000);
  // The same walk with each record as a typed entry.
  Status ForEachLedgerEntry(const std::function<void(const LedgerEntry&)>& visit, int page_size = 2000);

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

  // ---- Deletion guard (held_deletions.cpp) ----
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

  // ---- The parts (alert_store.h, device_store.h, maintenance_log_store.h,
  // statistics_store.h) ----
  // Each part is owned by the store and lives as long as it; a caller that
  // needs only one part takes it by reference. The forwarding operations
  // below are the same operations.

  AlertStore& Alerts() { return alerts_; }
  DeviceStore& Devices() { return devices_; }
  MaintenanceLogStore& MaintenanceLogs() { return maintenance_logs_; }
  StatisticsStore& Statistics() { return statistics_; }

  Result<Record> CreateAlert(std::string_view rel_path, std::string_view target_engine,
                             std::string_view alert_type, std::string_view severity,
                             std::string_view error_detail) {
    return alerts_.CreateAlert(rel_path, target_engine, alert_type, severity, error_detail);
  }
  Result<Record> CreateServiceAlert(std::string_view service, std::string_view error_detail) {
    return alerts_.CreateServiceAlert(service, error_detail);
  }
  Result<std::vector<Record>> GetAlerts(bool include_resolved, int limit, int offset) {
    return alerts_.GetAlerts(include_resolved, limit, offset);
  }
  Result<std::vector<Record>> GetUnresolvedAlerts() { return alerts_.GetUnresolvedAlerts(); }
  Result<std::vector<Record>> GetUnresolvedSyncFailureAlerts() { return alerts_.GetUnresolvedSyncFailureAlerts(); }
  Result<int> GetUnresolvedAlertsCount() { return alerts_.GetUnresolvedAlertsCount(); }
  Result<int> GetCriticalAlertsCount() { return alerts_.GetCriticalAlertsCount(); }
  Status ResolveAlert(std::string_view id) { return alerts_.ResolveAlert(id); }
  Status IgnoreAlert(std::string_view id) { return alerts_.IgnoreAlert(id); }
  Result<int> IgnoreAllUnresolvedAlerts() { return alerts_.IgnoreAllUnresolvedAlerts(); }
  Status IncrementAlertRetry(std::string_view id) { return alerts_.IncrementAlertRetry(id); }

  Result<Record> CreateDevice(std::string_view device_id, std::string_view user_name,
                              std::string_view user_email, bool is_active) {
    return devices_.CreateDevice(device_id, user_name, user_email, is_active);
  }
  Status UpdateDevice(std::string_view id, std::string_view user_name, std::string_view user_email,
                      bool is_active) {
    return devices_.UpdateDevice(id, user_name, user_email, is_active);
  }
  Status ToggleDevice(std::string_view id, bool is_active) { return devices_.ToggleDevice(id, is_active); }
  Result<Record> GetDeviceByDeviceID(std::string_view device_id) { return devices_.GetDeviceByDeviceID(device_id); }
  Result<Record> GetDeviceByUserEmail(std::string_view user_email) {
    return devices_.GetDeviceByUserEmail(user_email);
  }
  Result<std::vector<Record>> GetAllDevices() { return devices_.GetAllDevices(); }

  Result<Record> CreateMaintenanceLog(std::string_view job_type) {
    return maintenance_logs_.CreateMaintenanceLog(job_type);
  }
  Status UpdateMaintenanceLog(std::string_view id, const nlohmann::json& updates) {
    return maintenance_logs_.UpdateMaintenanceLog(id, updates);
  }
  Result<std::vector<Record>> GetMaintenanceLogs(int page, int per_page) {
    return maintenance_logs_.GetMaintenanceLogs(page, per_page);
  }
  Result<Record> GetMaintenanceLogByID(std::string_view id) { return maintenance_logs_.GetMaintenanceLogByID(id); }

  Status RecordKBSyncEvent(std::string_view rel_path, std::string_view old_path,
                           std::string_view engine, std::string_view action, bool success,
                           int64_t duration_ms, std::string_view err_detail) {
    return statistics_.RecordKBSyncEvent(rel_path, old_path, engine, action, success, duration_ms, err_detail);
  }
  Result<KBSyncEventSummary> GetKBSyncEventSummary(std::string_view engine, util::TimePoint from,
                                                   util::TimePoint to) {
    return statistics_.GetKBSyncEventSummary(engine, from, to);
  }
  Result<KBSyncEventSummary> GetOWUISyncEventSummary(util::TimePoint from, util::TimePoint to) {
    return statistics_.GetOWUISyncEventSummary(from, to);
  }
  Result<std::vector<Record>> ListKBSyncEvents(std::string_view engine, util::TimePoint from,
                                               util::TimePoint to, int limit) {
    return statistics_.ListKBSyncEvents(engine, from, to, limit);
  }
  Result<std::vector<Record>> ListKBSyncEventsByPath(std::string_view rel_path,
                                                     std::string_view engine,
                                                     std::string_view action,
                                                     std::optional<util::TimePoint> from,
                                                     std::optional<util::TimePoint> to, int limit) {
    return statistics_.ListKBSyncEventsByPath(rel_path, engine, action, from, to, limit);
  }
  Status UpsertHourlyStats(const HourlyStat& stat) { return statistics_.UpsertHourlyStats(stat); }
  Status MergeHourlyStats(const HourlyStat& stat) { return statistics_.MergeHourlyStats(stat); }
  Result<std::vector<HourlyStat>> GetHourlyStats(int hours) { return statistics_.GetHourlyStats(hours); }
  Result<std::vector<HourlyStat>> GetHourlyStats(int hours, util::TimePoint now) {
    return statistics_.GetHourlyStats(hours, now);
  }

 private:
  void ensureCollections();
  // The partial indexes of the ledger's status queries (ledger_queries.cpp).
  void ensureLedgerQueryIndexes();
  void ensureCollectionFieldUpgrades();
  void ensureSystemSettingsConfigValueOptional();
  void backfillRecordTimestamps();
  void backfillAlertAt();
  void backfillPlatformHashes();

  util::TimePoint deletionWindowStart();
  bool holdNextDeletion(int64_t incoming, bool* tripped);
  void holdBurst(int64_t incoming);

  std::unique_ptr<recordbase::App> app_;
  AlertStore alerts_{*app_};
  DeviceStore devices_{*app_};
  MaintenanceLogStore maintenance_logs_{*app_};
  StatisticsStore statistics_{*app_};
  std::map<std::string, std::string> seed_overrides_;
  // CurrentSettings' snapshot; replaced whole, never changed.
  std::atomic<std::shared_ptr<const Settings>> settings_;
  // Set by PrepareDeletionBatch when a run's deletions trip the guard.
  std::atomic<bool> deletion_batch_armed_{false};
};

}  // namespace lorvane::store
