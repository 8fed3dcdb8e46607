// Vocabulary of the operational collections: alerts (`audit_alerts`), the
// device registry (`syncthing_devices`), maintenance logs
// (`maintenance_logs`) and knowledge-base sync events (`kb_sync_events`).
// Pure values and functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "recordbase/record.h"
#include "util/timefmt.h"

namespace lorvane::store {

inline constexpr std::string_view kAuditAlerts = "audit_alerts";
inline constexpr std::string_view kSyncthingDevices = "syncthing_devices";
inline constexpr std::string_view kMaintenanceLogs = "maintenance_logs";
inline constexpr std::string_view kKBSyncEvents = "kb_sync_events";

// alert_type values.
inline constexpr std::string_view kAlertDeadLetter = "dead_letter";
inline constexpr std::string_view kAlertHashMismatch = "hash_mismatch";
inline constexpr std::string_view kAlertAPIBreak = "api_break";

// severity values.
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityCritical = "critical";

// maintenance_logs job_type and per-engine status values.
inline constexpr std::string_view kJobDailyAudit = "daily_audit";
inline constexpr std::string_view kJobDailyGraph = "daily_graph";
inline constexpr std::string_view kJobMonthlyRebuild = "monthly_rebuild";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobSuccess = "success";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobSkipped = "skipped";

// The alert target under which a probed service's alerts are stored:
// "owui" and "lightrag" for those two services, "system" for every other.
std::string_view AlertTargetForService(std::string_view service);

// Counts of the sync events in a time range. `total` counts every event,
// `success`/`failed` split it by outcome, and the four action counts count
// successful events only.
struct KBSyncEventSummary {
  int64_t added = 0;
  int64_t modified = 0;
  int64_t deleted = 0;
  int64_t renamed = 0;
  int64_t success = 0;
  int64_t failed = 0;
  int64_t total = 0;

  bool operator==(const KBSyncEventSummary&) const = default;
};

// {"added","modified","deleted","renamed","success","failed","total"}.
nlohmann::ordered_json ToJson(const KBSyncEventSummary& s);

// One record of each operational collection as a typed value; FromRecord
// reads every field of a record of that collection.
struct AlertEntry {
  std::string id;
  std::string rel_path;
  std::string target_engine;  // "owui", "lightrag" or "system"
  std::string alert_type;     // kAlertDeadLetter, ...
  std::string severity;       // kSeverityWarning or kSeverityCritical
  std::string error_detail;
  bool is_resolved = false;
  int64_t retry_count = 0;
  std::optional<util::TimePoint> alert_at;
  std::optional<util::TimePoint> last_retry_at;
  std::optional<util::TimePoint> created;
  std::optional<util::TimePoint> updated;

  static AlertEntry FromRecord(const recordbase::Record& r);
  // alert_at, else the creation time, else the update time.
  std::optional<util::TimePoint> OccurredAt() const;
};

struct DeviceEntry {
  std::string id;
  std::string device_id;
  std::string user_name;
  std::string user_email;
  bool is_active = false;
  std::optional<util::TimePoint> created;
  std::optional<util::TimePoint> updated;

  static DeviceEntry FromRecord(const recordbase::Record& r);
};

struct MaintenanceLogEntry {
  std::string id;
  std::string job_type;  // kJobDailyAudit, ...
  int64_t total_span_sec = 0;
  std::optional<util::TimePoint> owui_start_at;
  std::optional<util::TimePoint> owui_end_at;
  std::string owui_status;  // kJobRunning, ...
  int64_t owui_duration = 0;
  std::optional<util::TimePoint> lr_start_at;
  std::optional<util::TimePoint> lr_end_at;
  std::string lr_status;
  int64_t lr_duration = 0;
  nlohmann::ordered_json detail_json;  // null when unset
  std::optional<util::TimePoint> created;
  std::optional<util::TimePoint> updated;

  static MaintenanceLogEntry FromRecord(const recordbase::Record& r);
};

struct SyncEventEntry {
  std::string id;
  std::string rel_path;
  std::string old_path;
  std::string engine;  // kEngineOWUI or kEngineLightRAG
  std::string action;  // kActionAdded, ...
  bool success = false;
  int64_t duration_ms = 0;
  std::string error_detail;
  std::optional<util::TimePoint> occurred_at;

  static SyncEventEntry FromRecord(const recordbase::Record& r);
};

}  // namespace lorvane::store
