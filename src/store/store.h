// Store: the facade over the record store that owns all of this service's
// durable state — the seven collections and their upgrades and serving, and
// the parts that keep the settings, the file ledger, alerts, devices,
// maintenance logs and statistics (one header each). Store owns the parts
// and hands them out by reference; its forwarding operations are the parts'
// own. Safe to use from several threads (the record store serialises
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
#include "store/ledger_store.h"
#include "store/ledger.h"
#include "store/ledger_entry.h"
#include "store/maintenance_log_store.h"
#include "store/settings_snapshot.h"
#include "store/settings_store.h"
#include "store/statistics_store.h"
#include "util/error.h"
#include "util/stop_signal.h"
#include "util/timefmt.h"

namespace lorvane::store {

using recordbase::Params;
using recordbase::Record;
using util::Result;
using util::Status;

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

  // ---- Settings and the ledger (settings_store.h, ledger_store.h) ----
  // Two more parts, owned like the others; the forwarding operations below
  // are the ledger's own.

  SettingsStore& Settings() { return settings_; }
  LedgerStore& Ledger() { return ledger_; }

  Result<Record> GetSyncMapByPath(std::string_view rel_path) { return ledger_.GetSyncMapByPath(rel_path); }
  Result<LedgerEntry> GetLedgerEntry(std::string_view rel_path) { return ledger_.GetLedgerEntry(rel_path); }
  Result<LedgerEntry> SaveLedgerEntry(const LedgerEntry& entry) { return ledger_.SaveLedgerEntry(entry); }
  Result<LedgerChange> RegisterFileChange(std::string_view rel_path, std::string_view file_hash,
      std::string_view file_type, int64_t file_size, std::string_view syncthing_device_id,
      std::string_view author_name, std::string_view action, std::optional<util::TimePoint> file_mod_time) {
    return ledger_.RegisterFileChange(rel_path, file_hash, file_type, file_size, syncthing_device_id, author_name, action, file_mod_time);
  }
  Status UpsertSyncMap(std::string_view rel_path, std::string_view file_hash, std::string_view file_type,
      int64_t file_size, std::string_view git_commit_id, std::string_view last_commit_by) {
    return ledger_.UpsertSyncMap(rel_path, file_hash, file_type, file_size, git_commit_id, last_commit_by);
  }
  Status MarkKBResyncNeeded(std::string_view rel_path, std::string_view file_hash,
      std::string_view file_type, int64_t file_size) {
    return ledger_.MarkKBResyncNeeded(rel_path, file_hash, file_type, file_size);
  }
  Result<Record> ApplyRename(std::string_view old_path, std::string_view new_path,
      std::string_view file_hash, std::string_view file_type, int64_t file_size,
      std::string_view syncthing_device_id, std::string_view author_name) {
    return ledger_.ApplyRename(old_path, new_path, file_hash, file_type, file_size, syncthing_device_id, author_name);
  }
  Status TombstoneDeletedPath(std::string_view rel_path) { return ledger_.TombstoneDeletedPath(rel_path); }
  Result<LibraryScanOutcome> ApplyLibraryScan(std::string_view rel_path, std::string_view file_hash,
      std::string_view file_type, int64_t file_size, std::optional<util::TimePoint> file_mod_time) {
    return ledger_.ApplyLibraryScan(rel_path, file_hash, file_type, file_size, file_mod_time);
  }
  Result<std::vector<Result<LibraryScanOutcome>>> ApplyLibraryScanBatch(
       const std::vector<LibraryScanEntry>& entries) {
    return ledger_.ApplyLibraryScanBatch(entries);
  }
  Status UpsertGitBaseline(std::string_view rel_path, std::string_view file_hash, std::string_view file_type,
      int64_t file_size, std::string_view git_commit_id, std::string_view last_commit_by,
      util::TimePoint git_at) {
    return ledger_.UpsertGitBaseline(rel_path, file_hash, file_type, file_size, git_commit_id, last_commit_by, git_at);
  }
  Status MarkGitCommitted(std::string_view rel_path, std::string_view git_commit_id,
      std::string_view last_commit_by, std::string_view action, std::optional<util::TimePoint> git_at,
      std::optional<std::string_view> committed_hash = std::nullopt) {
    return ledger_.MarkGitCommitted(rel_path, git_commit_id, last_commit_by, action, git_at, committed_hash);
  }
  Status UpdateSyncMapCommit(std::string_view rel_path, std::string_view git_commit_id,
      std::string_view last_commit_by, std::optional<util::TimePoint> git_at) {
    return ledger_.UpdateSyncMapCommit(rel_path, git_commit_id, last_commit_by, git_at);
  }
  Status MarkGitFailed(std::string_view rel_path, std::string_view detail) {
    return ledger_.MarkGitFailed(rel_path, detail);
  }
  Status MarkNonMDIgnored(std::string_view rel_path) { return ledger_.MarkNonMDIgnored(rel_path); }
  Status MarkEmptyContentSkipped(std::string_view rel_path) {
    return ledger_.MarkEmptyContentSkipped(rel_path);
  }
  Status UpdateSyncMapStatusWithHash(std::string_view rel_path, std::string_view engine,
      std::string_view status, std::string_view doc_id, std::string_view remote_hash, int64_t chunks,
      int64_t duration_ms) {
    return ledger_.UpdateSyncMapStatusWithHash(rel_path, engine, status, doc_id, remote_hash, chunks, duration_ms);
  }
  Status UpdateSyncMapStatus(std::string_view rel_path, std::string_view engine, std::string_view status,
      std::string_view doc_id, int64_t chunks, int64_t duration_ms) {
    return ledger_.UpdateSyncMapStatus(rel_path, engine, status, doc_id, chunks, duration_ms);
  }
  Status SetLRProcessing(std::string_view rel_path, std::string_view track_id) {
    return ledger_.SetLRProcessing(rel_path, track_id);
  }
  Status MarkLRSynced(std::string_view rel_path, std::string_view track_id, std::string_view doc_id,
      int64_t chunks, int64_t duration_ms) {
    return ledger_.MarkLRSynced(rel_path, track_id, doc_id, chunks, duration_ms);
  }
  Status MarkLRFailed(std::string_view rel_path, std::string_view track_id, std::string_view err_detail,
      int64_t duration_ms) {
    return ledger_.MarkLRFailed(rel_path, track_id, err_detail, duration_ms);
  }
  Status MarkLRPending(std::string_view rel_path) { return ledger_.MarkLRPending(rel_path); }
  Status DeleteSyncMap(std::string_view rel_path) { return ledger_.DeleteSyncMap(rel_path); }
  Result<int> ResetOWUILedgerAfterClear() { return ledger_.ResetOWUILedgerAfterClear(); }
  Result<bool> TryFinalizeDiskDeletion(std::string_view rel_path) {
    return ledger_.TryFinalizeDiskDeletion(rel_path);
  }
  Status DeleteSyncMapRecord(std::string_view rel_path) { return ledger_.DeleteSyncMapRecord(rel_path); }
  Result<std::optional<Record>> FindSyncMapByHashExcept(std::string_view file_hash,
      std::string_view exclude_path) {
    return ledger_.FindSyncMapByHashExcept(file_hash, exclude_path);
  }
  Result<std::vector<Record>> FindRenameSources(std::string_view file_hash, std::string_view exclude_path,
      util::TimePoint since) {
    return ledger_.FindRenameSources(file_hash, exclude_path, since);
  }
  Result<std::vector<Record>> GetPendingGitRecords() { return ledger_.GetPendingGitRecords(); }
  Result<std::vector<Record>> GetPendingSyncMaps() { return ledger_.GetPendingSyncMaps(); }
  Result<std::vector<Record>> GetKBSyncRetryRecords() { return ledger_.GetKBSyncRetryRecords(); }
  Result<std::vector<Record>> GetOWUIPendingSyncRecords() { return ledger_.GetOWUIPendingSyncRecords(); }
  Result<std::vector<Record>> GetStaleOWUIPendingSyncRecords(util::TimePoint cutoff) {
    return ledger_.GetStaleOWUIPendingSyncRecords(cutoff);
  }
  Result<std::vector<Record>> GetLRPendingSyncRecords() { return ledger_.GetLRPendingSyncRecords(); }
  Result<std::vector<Record>> GetLRUpdatingRecords() { return ledger_.GetLRUpdatingRecords(); }
  Result<std::vector<Record>> GetLRDocVerifyRecords(int limit) {
    return ledger_.GetLRDocVerifyRecords(limit);
  }
  Result<std::vector<Record>> GetZombieTasks(int threshold_hours) {
    return ledger_.GetZombieTasks(threshold_hours);
  }
  Result<std::vector<Record>> ListAllSyncMapRecords(std::string_view filter, const Params& params, int limit) {
    return ledger_.ListAllSyncMapRecords(filter, params, limit);
  }
  Status ForEachSyncMapRecord(const std::function<void(const Record&)>& visit, int page_size = 2000) {
    return ledger_.ForEachSyncMapRecord(visit, page_size);
  }
  Status ForEachLedgerEntry(const std::function<void(const LedgerEntry&)>& visit, int page_size = 2000) {
    return ledger_.ForEachLedgerEntry(visit, page_size);
  }
  Status VisitPendingGitRecords(const std::function<void(const Record&)>& visit) {
    return ledger_.VisitPendingGitRecords(visit);
  }
  Status VisitOWUIPendingSyncRecords(const std::function<void(const Record&)>& visit) {
    return ledger_.VisitOWUIPendingSyncRecords(visit);
  }
  Status VisitLRPendingSyncRecords(const std::function<void(const Record&)>& visit) {
    return ledger_.VisitLRPendingSyncRecords(visit);
  }
  Result<int64_t> CountSyncMapRecords() { return ledger_.CountSyncMapRecords(); }
  Result<int64_t> CountPendingGitRecords() { return ledger_.CountPendingGitRecords(); }
  Result<int64_t> CountOWUIPendingSyncRecords() { return ledger_.CountOWUIPendingSyncRecords(); }
  Result<int64_t> CountLRPendingSyncRecords() { return ledger_.CountLRPendingSyncRecords(); }
  Result<std::vector<LedgerStatusCount>> CountLedgerByStatus() { return ledger_.CountLedgerByStatus(); }
  DeletionGuardSettings GetDeletionGuardSettings() { return ledger_.GetDeletionGuardSettings(); }
  bool PrepareDeletionBatch(int64_t count) { return ledger_.PrepareDeletionBatch(count); }
  Status GuardOrphanPurge(std::string_view operation, std::string_view engine, int64_t orphans,
      int64_t engine_documents) {
    return ledger_.GuardOrphanPurge(operation, engine, orphans, engine_documents);
  }
  Result<std::vector<Record>> GetHeldDeletions() { return ledger_.GetHeldDeletions(); }
  Result<int64_t> CountHeldDeletions() { return ledger_.CountHeldDeletions(); }
  Status ReleaseHeldDeletion(std::string_view rel_path) { return ledger_.ReleaseHeldDeletion(rel_path); }
  Result<Record> RestoreHeldDeletion(std::string_view rel_path, std::string_view content_hash,
      int64_t file_size, std::optional<util::TimePoint> file_mod_time) {
    return ledger_.RestoreHeldDeletion(rel_path, content_hash, file_size, file_mod_time);
  }
  void SettleDeletionGuard() { return ledger_.SettleDeletionGuard(); }

  // ---- The parts (alert_store.h, device_store.h, maintenance_log_store.h,
  // statistics_store.h) ----
  // Each part is owned by the store and lives as long as it; a caller that
  // needs only one part takes it by reference.

  AlertStore& Alerts() { return alerts_; }
  DeviceStore& Devices() { return devices_; }
  MaintenanceLogStore& MaintenanceLogs() { return maintenance_logs_; }
  StatisticsStore& Statistics() { return statistics_; }

 private:
  void ensureCollections();
  // The partial indexes of the ledger's status queries (ledger_queries.cpp).
  void ensureLedgerQueryIndexes();
  void ensureCollectionFieldUpgrades();
  void ensureSystemSettingsConfigValueOptional();
  void backfillRecordTimestamps();
  void backfillAlertAt();
  void backfillPlatformHashes();


  std::unique_ptr<recordbase::App> app_;
  AlertStore alerts_{*app_};
  DeviceStore devices_{*app_};
  MaintenanceLogStore maintenance_logs_{*app_};
  StatisticsStore statistics_{*app_};
  SettingsStore settings_{*app_};
  LedgerStore ledger_{*app_, alerts_, settings_};
};

}  // namespace lorvane::store
