// Vocabulary of the operational collections: alerts (`audit_alerts`), the
// device registry (`syncthing_devices`), maintenance logs
// (`maintenance_logs`) and knowledge-base sync events (`kb_sync_events`).
// Pure values and functions; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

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

}  // namespace lorvane::store
