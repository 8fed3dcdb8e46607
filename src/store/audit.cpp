// Alerts for operators (`audit_alerts`).
#include "store/audit.h"

#include "store/ledger.h"
#include "store/alert_store.h"

namespace lorvane::store {

// Returns the constant rather than the argument, so an unknown service name does not end up as an
// alert's target.
std::string_view AlertTargetForService(std::string_view service) {
  if (service == kEngineOWUI) return kEngineOWUI;
  if (service == kEngineLightRAG) return kEngineLightRAG;
  return kTargetSystem;
}

// ordered_json keeps the keys in the order assigned here; the plain json type would sort them by
// name.
nlohmann::ordered_json ToJson(const KBSyncEventSummary& s) {
  nlohmann::ordered_json j;
  j["added"] = s.added;
  j["modified"] = s.modified;
  j["deleted"] = s.deleted;
  j["renamed"] = s.renamed;
  j["success"] = s.success;
  j["failed"] = s.failed;
  j["total"] = s.total;
  return j;
}

Result<Record> AlertStore::CreateAlert(std::string_view rel_path, std::string_view target_engine,
                                  std::string_view alert_type, std::string_view severity,
                                  std::string_view error_detail) {
  auto rec = App().NewRecord(kAuditAlerts);
  if (!rec) return util::Fail(util::Wrapf(rec.error(), "collection audit_alerts not found"));
  // One clock reading serves alert_at and the two stamps below, so they agree on a new alert.
  const auto now = util::Now();
  rec->Set("rel_path", rel_path);
  rec->Set("target_engine", target_engine);
  rec->Set("alert_type", alert_type);
  rec->Set("severity", severity);
  rec->Set("error_detail", error_detail);
  rec->SetBool("is_resolved", false);
  rec->SetInt("retry_count", 0);
  rec->SetDateTime("alert_at", now);
  for (std::string_view field : {"created", "updated"}) {
    // Stamps the new record already has are kept; only empty ones are filled.
    if (rec->GetString(field).empty()) rec->SetDateTime(field, now);
  }
  if (auto st = App().Save(*rec); !st) return util::Fail(util::Wrapf(st.error(), "save audit_alert"));
  return std::move(*rec);
}

// The empty path keeps these alerts out of GetUnresolvedSyncFailureAlerts, whose filter demands a
// path, even when the target is an engine.
Result<Record> AlertStore::CreateServiceAlert(std::string_view service, std::string_view error_detail) {
  return CreateAlert("", AlertTargetForService(service), kAlertAPIBreak, kSeverityWarning,
                     error_detail);
}

// "1=1" holds for every record, so it lists resolved alerts too. CountAlerts repeats both filters,
// and the two must change together for the count to match the list. Alerts with the same alert_at
// are ordered by created.
Result<std::vector<Record>> AlertStore::GetAlerts(bool include_resolved, int limit, int offset) {
  return App().FindRecordsByFilter(kAuditAlerts, include_resolved ? "1=1" : "is_resolved = false",
                                   "-alert_at,-created", limit, offset);
}

Result<std::vector<Record>> AlertStore::GetUnresolvedAlerts() {
  return App().FindRecordsByFilter(kAuditAlerts, "is_resolved = false", "-retry_count", 0, 0);
}

// The engine names are written out in the filter, so they must match the values
// AlertTargetForService and other callers store in target_engine. Alerts aimed at the system
// target are left out.
Result<std::vector<Record>> AlertStore::GetUnresolvedSyncFailureAlerts() {
  return App().FindRecordsByFilter(
      kAuditAlerts,
      "is_resolved = false && (target_engine = 'owui' || target_engine = 'lightrag') && "
      "rel_path != ''",
      "-alert_at,-created", 0, 0);
}

Result<int64_t> AlertStore::CountAlerts(bool include_resolved) {
  return App().CountRecords(kAuditAlerts, include_resolved ? "1=1" : "is_resolved = false");
}

Result<int> AlertStore::GetUnresolvedAlertsCount() {
  auto n = App().CountRecords(kAuditAlerts, "is_resolved = false");
  if (!n) return util::Fail(n.error());
  return static_cast<int>(*n);
}

Result<int> AlertStore::GetCriticalAlertsCount() {
  auto n = App().CountRecords(kAuditAlerts, "is_resolved = false && severity = 'critical'");
  if (!n) return util::Fail(n.error());
  return static_cast<int>(*n);
}

// The present state is not checked: resolving an alert twice saves it again and succeeds if the
// save does.
Status AlertStore::ResolveAlert(std::string_view id) {
  auto rec = App().FindRecordById(kAuditAlerts, id);
  if (!rec) return util::Fail(rec.error());
  rec->SetBool("is_resolved", true);
  return App().Save(*rec);
}

Status AlertStore::IgnoreAlert(std::string_view id) { return ResolveAlert(id); }

Result<int> AlertStore::IgnoreAllUnresolvedAlerts() {
  auto alerts = GetUnresolvedAlerts();
  if (!alerts) return util::Fail(alerts.error());
  // Each alert is saved on its own. After an error a repeated call takes up only the rest, since
  // those already saved no longer match the unresolved filter.
  for (Record& rec : *alerts) {
    rec.SetBool("is_resolved", true);
    if (auto st = App().Save(rec); !st) return util::Fail(st.error());
  }
  // Reached only when every save succeeded, so the size of the list is the number resolved.
  return static_cast<int>(alerts->size());
}

// The raised count also moves the alert forward in GetUnresolvedAlerts, which sorts by
// retry_count. The alert stays unresolved or resolved as it was.
Status AlertStore::IncrementAlertRetry(std::string_view id) {
  auto rec = App().FindRecordById(kAuditAlerts, id);
  if (!rec) return util::Fail(rec.error());
  rec->SetInt("retry_count", rec->GetInt("retry_count") + 1);
  rec->SetDateTime("last_retry_at", util::Now());
  return App().Save(*rec);
}

}  // namespace lorvane::store
