// The typed values of the operational collections' records.
#include "store/audit.h"

namespace lorvane::store {

// Turns generic store records into the plain structs of the operational collections, one field at
// a time under the stored field names. Each FromRecord fills a default-constructed entry and
// returns it by value, so the entry owns its text and can outlive the record. Dates stay optional,
// and AlertEntry::OccurredAt builds on that by falling back from one date to the next.
AlertEntry AlertEntry::FromRecord(const recordbase::Record& r) {
  AlertEntry e;
  e.id = r.Id();
  e.rel_path = r.GetString("rel_path");
  e.target_engine = r.GetString("target_engine");
  e.alert_type = r.GetString("alert_type");
  e.severity = r.GetString("severity");
  e.error_detail = r.GetString("error_detail");
  e.is_resolved = r.GetBool("is_resolved");
  e.retry_count = r.GetInt("retry_count");
  e.alert_at = r.GetDateTime("alert_at");
  e.last_retry_at = r.GetDateTime("last_retry_at");
  e.created = r.GetDateTime("created");
  e.updated = r.GetDateTime("updated");
  return e;
}

// With none of the three dates set the result is an empty optional, so a caller must test it
// before use.
std::optional<util::TimePoint> AlertEntry::OccurredAt() const {
  if (alert_at) return alert_at;
  if (created) return created;
  return updated;
}

DeviceEntry DeviceEntry::FromRecord(const recordbase::Record& r) {
  DeviceEntry e;
  e.id = r.Id();
  e.device_id = r.GetString("device_id");
  e.user_name = r.GetString("user_name");
  e.user_email = r.GetString("user_email");
  e.is_active = r.GetBool("is_active");
  e.created = r.GetDateTime("created");
  e.updated = r.GetDateTime("updated");
  return e;
}

MaintenanceLogEntry MaintenanceLogEntry::FromRecord(const recordbase::Record& r) {
  MaintenanceLogEntry e;
  e.id = r.Id();
  e.job_type = r.GetString("job_type");
  e.total_span_sec = r.GetInt("total_span_sec");
  e.owui_start_at = r.GetDateTime("owui_start_at");
  e.owui_end_at = r.GetDateTime("owui_end_at");
  e.owui_status = r.GetString("owui_status");
  e.owui_duration = r.GetInt("owui_duration");
  e.lr_start_at = r.GetDateTime("lr_start_at");
  e.lr_end_at = r.GetDateTime("lr_end_at");
  e.lr_status = r.GetString("lr_status");
  e.lr_duration = r.GetInt("lr_duration");
  // Read through the record's JSON form because the value is kept as nested JSON of whatever type
  // is stored. The default passed to value() makes an absent key come out as null instead of
  // throwing.
  e.detail_json = r.ToJson().value("detail_json", nlohmann::ordered_json());
  e.created = r.GetDateTime("created");
  e.updated = r.GetDateTime("updated");
  return e;
}

SyncEventEntry SyncEventEntry::FromRecord(const recordbase::Record& r) {
  SyncEventEntry e;
  e.id = r.Id();
  e.rel_path = r.GetString("rel_path");
  // RecordKBSyncEvent sets old_path and error_detail only when they are non-empty.
  e.old_path = r.GetString("old_path");
  e.engine = r.GetString("engine");
  e.action = r.GetString("action");
  e.success = r.GetBool("success");
  e.duration_ms = r.GetInt("duration_ms");
  e.error_detail = r.GetString("error_detail");
  e.occurred_at = r.GetDateTime("occurred_at");
  return e;
}

}  // namespace lorvane::store
