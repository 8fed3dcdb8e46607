// One log record per maintenance job run.
#include "store/audit.h"
#include "store/maintenance_log_store.h"

namespace lorvane::store {

Result<Record> MaintenanceLogStore::CreateMaintenanceLog(std::string_view job_type) {
  auto rec = App().NewRecord(kMaintenanceLogs);
  if (!rec) return util::Fail(util::Wrapf(rec.error(), "collection maintenance_logs not found"));
  const auto now = util::Now();
  rec->Set("job_type", job_type);
  rec->Set("owui_status", kJobRunning);
  rec->Set("lr_status", kJobRunning);
  rec->SetDateTime("owui_start_at", now);
  rec->SetDateTime("lr_start_at", now);
  if (auto st = App().Save(*rec); !st) {
    return util::Fail(util::Wrapf(st.error(), "save maintenance_log"));
  }
  return std::move(*rec);
}

Status MaintenanceLogStore::UpdateMaintenanceLog(std::string_view id, const nlohmann::json& updates) {
  auto rec = App().FindRecordById(kMaintenanceLogs, id);
  if (!rec) return util::Fail(rec.error());
  if (updates.is_object()) {
    for (const auto& [field, value] : updates.items()) rec->SetRaw(field, value);
  }
  return App().Save(*rec);
}

Result<std::vector<Record>> MaintenanceLogStore::GetMaintenanceLogs(int page, int per_page) {
  if (page < 1) page = 1;
  if (per_page < 0) per_page = 0;
  return App().FindRecordsByFilter(kMaintenanceLogs, "1=1", "-owui_start_at", per_page,
                                   per_page * (page - 1));
}

Result<Record> MaintenanceLogStore::GetMaintenanceLogByID(std::string_view id) {
  return App().FindRecordById(kMaintenanceLogs, id);
}

}  // namespace lorvane::store
