/*
 * Answers the maintenance log list, the single log and the manual trigger. The two reads go
 * straight to the store, while the trigger checks the job type and passes it to the runner,
 * answering without the job's result. Registration accepts null pointers, so each handler tests
 * its own before use and answers 500.
 */
#include "server/maintenance_routes.h"

#include <algorithm>

#include "http/json_body.h"
#include "logger/logger.h"
#include "server/api/response.h"
#include "store/audit.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace lorvane::server {
namespace {

using Req = const http::Request&;
using Res = http::Response&;
using ojson = nlohmann::ordered_json;

constexpr char kLogNotFound[] = "log not found";
constexpr char kStoreNotReady[] = "store not ready";

void handleMaintenanceList(store::Store* st, Req req, Res res) {
  if (st == nullptr) {
    api::Error(res, 500, kStoreNotReady);
    return;
  }
  // Page 1 with 50 entries is the default when the query does not name them.
  const int64_t page = QueryCount(req, "page", 1);
  const int64_t per_page = QueryCount(req, "perPage", 50);
  auto logs = st->MaintenanceLogs().GetMaintenanceLogs(static_cast<int>(page), static_cast<int>(per_page));
  if (!logs) {
    api::Error(res, 500, logs.error().text());
    return;
  }
  // The size of this second result is the total sent with the page, so it must not depend on the
  // page or perPage asked for.
  auto all = st->MaintenanceLogs().GetMaintenanceLogs(1, 0);
  if (!all) {
    api::Error(res, 500, all.error().text());
    return;
  }
  ojson items = ojson::array();
  // List items are the record's own JSON, not MaintenanceView, so a key added to that view appears
  // only in the single-log answer.
  for (const recordbase::Record& r : *logs) items.push_back(r.ToJson());
  api::PageSuccess(res, std::move(items), static_cast<int64_t>(all->size()), page, per_page);
}

void handleMaintenanceDetail(store::Store* st, Req req, Res res) {
  if (st == nullptr) {
    api::Error(res, 500, kStoreNotReady);
    return;
  }
  const std::string id = PathParam(req, 1);
  // A malformed id is turned away before it reaches the store, with the same 404 as a failed
  // lookup, so the caller cannot tell the two apart.
  if (!IsPlainPathId(id)) {
    api::Error(res, 404, kLogNotFound);
    return;
  }
  auto log = st->MaintenanceLogs().GetMaintenanceLogByID(id);
  if (!log) {
    api::Error(res, 404, kLogNotFound);
    return;
  }
  api::Success(res, MaintenanceView(*log));
}

void handleMaintenanceTrigger(MaintenanceRuns* runs, Req req, Res res) {
  auto body = http::ParseJsonObject(req.body, kSmallBodyBytes);
  if (!body) {
    api::Error(res, 400, "invalid request");
    return;
  }
  std::string job_type;
  // A missing or null job_type leaves the string empty and is judged by the IsJobType check below;
  // a number, array or other type is refused here.
  if (auto it = body->find("job_type"); it != body->end()) {
    if (!it->is_string() && !it->is_null()) {
      api::Error(res, 400, "invalid request");
      return;
    }
    if (it->is_string()) job_type = it->get<std::string>();
  }
  // Comes after the body checks, so a malformed body gets 400 even without a runner, while an
  // unknown job type then gets 500.
  if (runs == nullptr) {
    api::Error(res, 500, "reconciler not initialized");
    return;
  }
  // An unknown type is refused rather than answered as started.
  if (!reconcile::Reconciler::IsJobType(job_type)) {
    logger::Warn("[server] 未知维保任务类型: {}", job_type);
    api::Error(res, 400,
               fmt::format("unknown job_type {}: expected daily_audit, daily_graph or monthly_rebuild", util::Quote(job_type)));
    return;
  }
  // False means the runner did not take the job. On true the answer says only that it was handed
  // over, not how it ended.
  if (!runs->Trigger(job_type)) {
    api::Error(res, 503, "service is stopping");
    return;
  }
  ojson data = ojson::object();
  data["job_type"] = job_type;
  data["status"] = "triggered";
  api::Success(res, std::move(data));
}

}  // namespace

ojson MaintenanceView(const recordbase::Record& record) {
  // Keys appear in the order they are assigned below, because ordered_json keeps insertion order;
  // moving a line changes the output.
  const store::MaintenanceLogEntry log = store::MaintenanceLogEntry::FromRecord(record);
  ojson v = ojson::object();
  v["id"] = log.id;
  v["job_type"] = log.job_type;
  v["total_span_sec"] = log.total_span_sec;
  v["owui_start_at"] = util::FormatRFC3339(log.owui_start_at);
  v["owui_end_at"] = util::FormatRFC3339(log.owui_end_at);
  v["owui_status"] = log.owui_status;
  v["owui_duration"] = log.owui_duration;
  v["lr_start_at"] = util::FormatRFC3339(log.lr_start_at);
  v["lr_end_at"] = util::FormatRFC3339(log.lr_end_at);
  v["lr_status"] = log.lr_status;
  v["lr_duration"] = log.lr_duration;
  v["detail_json"] = log.detail_json;
  v["created"] = util::FormatRFC3339(log.created);
  v["updated"] = util::FormatRFC3339(log.updated);
  return v;
}

void RegisterMaintenanceRoutes(AuthedRouter& api, store::Store* st, MaintenanceRuns* runs) {
  // Only the POST carries a body, so only it gets this limit. The handler passes the same constant
  // to ParseJsonObject, so the two must change together.
  const http::RouteOptions small{kSmallBodyBytes};
  api.Get("/maintenance", [st](Req req, Res res) { handleMaintenanceList(st, req, res); });
  api.Get("/maintenance/:id", [st](Req req, Res res) { handleMaintenanceDetail(st, req, res); });
  api.Post("/maintenance/trigger", [runs](Req req, Res res) { handleMaintenanceTrigger(runs, req, res); }, small);
}

}  // namespace lorvane::server
