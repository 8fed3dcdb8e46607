// Store: the facade over the record store that owns all of this service's
// durable state — the seven collections and their upgrades and serving, and
// the parts that keep the settings, the file ledger, alerts, devices,
// maintenance logs and statistics (one header each). Store owns the parts
// and hands them out by reference (Ledger(), Settings(), Alerts(), ...);
// a caller reaches each operation through its part. Safe to use from several threads (the record store serialises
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
  // Two more parts, owned like the others.

  SettingsStore& Settings() { return settings_; }
  LedgerStore& Ledger() { return ledger_; }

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
