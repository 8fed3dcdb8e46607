// AlertStore: the operators' alerts (`audit_alerts`; names and values in
// store/audit.h). Safe to use from several threads.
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

class AlertStore {
 public:
  explicit AlertStore(recordbase::App& app) : app_(app) {}
  AlertStore(const AlertStore&) = delete;
  AlertStore& operator=(const AlertStore&) = delete;

  // Raises an alert (unresolved, no retries, alert_at now). Values are not
  // checked here; the store rejects a select value outside its list.
  // Errors "collection audit_alerts not found: ...", "save audit_alert: ...".
  util::Result<recordbase::Record> CreateAlert(std::string_view rel_path, std::string_view target_engine,
                                               std::string_view alert_type, std::string_view severity,
                                               std::string_view error_detail);
  // A failing service's alert: no path, "api_break", "warning", target by
  // AlertTargetForService(service), error_detail unchanged.
  util::Result<recordbase::Record> CreateServiceAlert(std::string_view service, std::string_view error_detail);
  // Newest first ("-alert_at,-created").
  util::Result<std::vector<recordbase::Record>> GetAlerts(bool include_resolved, int limit, int offset);
  // How many alerts GetAlerts lists without a limit.
  util::Result<int64_t> CountAlerts(bool include_resolved);
  // Unresolved, most retried first.
  util::Result<std::vector<recordbase::Record>> GetUnresolvedAlerts();
  // Unresolved engine alerts with a path (what a bulk retry can act on);
  // newest first.
  util::Result<std::vector<recordbase::Record>> GetUnresolvedSyncFailureAlerts();
  util::Result<int> GetUnresolvedAlertsCount();
  util::Result<int> GetCriticalAlertsCount();
  // Both set is_resolved; kNotFound for an unknown id.
  util::Status ResolveAlert(std::string_view id);
  util::Status IgnoreAlert(std::string_view id);
  // Resolves every unresolved alert and returns how many. The first failed
  // save stops and returns its error (alerts saved before stay resolved).
  util::Result<int> IgnoreAllUnresolvedAlerts();
  // retry_count + 1, last_retry_at now.
  util::Status IncrementAlertRetry(std::string_view id);

 private:
  recordbase::App& App() const { return app_; }
  recordbase::App& app_;
};

}  // namespace lorvane::store
