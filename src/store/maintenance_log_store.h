// MaintenanceLogStore: the runs of the nightly and monthly jobs
// (`maintenance_logs`). Safe to use from several threads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "recordbase/app.h"
#include "recordbase/record.h"
#include "store/audit.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace lorvane::store {

using recordbase::Params;
using recordbase::Record;
using util::Result;
using util::Status;

class MaintenanceLogStore {
 public:
  explicit MaintenanceLogStore(recordbase::App& app) : app_(app) {}
  MaintenanceLogStore(const MaintenanceLogStore&) = delete;
  MaintenanceLogStore& operator=(const MaintenanceLogStore&) = delete;

  // A new run of job_type with both engines "running" since now.
  util::Result<recordbase::Record> CreateMaintenanceLog(std::string_view job_type);
  // Sets each member of the JSON object updates (field name -> value; dates
  // in the store time form) and saves.
  util::Status UpdateMaintenanceLog(std::string_view id, const nlohmann::json& updates);
  // Newest first; pages count from 1; per_page <= 0 reads all.
  util::Result<std::vector<recordbase::Record>> GetMaintenanceLogs(int page, int per_page);
  util::Result<recordbase::Record> GetMaintenanceLogByID(std::string_view id);

 private:
  recordbase::App& App() const { return app_; }
  recordbase::App& app_;
};

}  // namespace lorvane::store
