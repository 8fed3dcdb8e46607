/*
 * Serves the alert routes: listing, counting, reading, retrying and closing. Each handler first
 * tests the store pointer, then calls the store and wraps the outcome in the API's success or
 * error answer. Both retry routes go through EnqueueAlertRetry, which decides the engines and
 * passes the work to the worker. The handlers keep no state of their own between requests.
 */
#include "server/alerts_routes.h"

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <utility>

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

constexpr char kAlertNotFound[] = "alert not found";
constexpr char kStoreNotReady[] = "store not ready";

// Callers read an empty result as nothing to retry, so a path made of blanks counts as no path.
std::string TrimmedPath(const recordbase::Record& alert) {
  return util::TrimSpaceCopy(store::AlertEntry::FromRecord(alert).rel_path);
}

// The id of the route, or "" (after answering 404) when it cannot be one.
std::string RouteId(Req req, Res res) {
  std::string id = PathParam(req, 1);
  if (!IsPlainPathId(id)) {
    api::Error(res, 404, kAlertNotFound);
    return "";
  }
  return id;
}

void handleAlertList(store::Store* st, Req req, Res res) {
  if (st == nullptr) {
    api::Error(res, 500, kStoreNotReady);
    return;
  }
  const int64_t page = QueryCount(req, "page", 1);
  const int64_t per_page = QueryCount(req, "perPage", 50);
  // Only the exact text true counts; "1" or "TRUE" leaves resolved alerts out.
  const bool include_resolved = req.Query("includeResolved") == "true";
  // Page 3 with 50 per page gives offset 100. The product is taken in 64 bits and clamped, so the
  // later cast to int cannot wrap.
  const int64_t offset = std::clamp<int64_t>(per_page * (page - 1), INT_MIN, INT_MAX);
  auto alerts = st->Alerts().GetAlerts(include_resolved, static_cast<int>(per_page), static_cast<int>(offset));
  if (!alerts) {
    api::Error(res, 500, alerts.error().text());
    return;
  }
  // The total is counted, not read: every alert ever raised stays listed.
  auto total = st->Alerts().CountAlerts(include_resolved);
  if (!total) {
    api::Error(res, 500, total.error().text());
    return;
  }
  ojson items = ojson::array();
  for (const recordbase::Record& a : *alerts) items.push_back(AlertView(a));
  api::PageSuccess(res, std::move(items), *total, page, per_page);
}

void handleAlertCount(store::Store* st, Res res) {
  ojson data = ojson::object();
  if (st == nullptr) {
    // Without a store this route reports zero successfully, where the other handlers answer 500.
    data["count"] = 0;
    api::Success(res, std::move(data));
    return;
  }
  auto count = st->Alerts().GetUnresolvedAlertsCount();
  if (!count) {
    api::Error(res, 500, count.error().text());
    return;
  }
  data["count"] = *count;
  api::Success(res, std::move(data));
}

void handleAlertDetail(store::Store* st, Req req, Res res) {
  if (st == nullptr) {
    api::Error(res, 500, kStoreNotReady);
    return;
  }
  const std::string id = RouteId(req, res);
  // RouteId has already written the 404, so nothing more may be sent.
  if (id.empty()) return;
  auto alert = st->App().FindRecordById(store::kAuditAlerts, id);
  if (!alert) {
    api::Error(res, 404, kAlertNotFound);
    return;
  }
  api::Success(res, AlertView(*alert));
}

void handleAlertRetry(store::Store* st, WorkerPort* worker, Req req, Res res) {
  if (st == nullptr) {
    api::Error(res, 500, kStoreNotReady);
    return;
  }
  const std::string id = RouteId(req, res);
  if (id.empty()) return;
  // An unreadable body, or a non-text target, means "both".
  std::string target = "both";
  if (auto body = http::ParseJsonObject(req.body, kSmallBodyBytes); body) {
    auto it = body->find("target");
    if (it == body->end() || it->is_null()) {
      // An empty target also ends up as both in EnqueueAlertRetry, but the answer echoes it
      // unchanged: {} returns "" as target, {"target":5} returns "both", and {"target":"x"}
      // returns "x" though both engines are asked.
      target.clear();
    } else if (it->is_string()) {
      target = it->get<std::string>();
    }
  }
  auto alert = st->App().FindRecordById(store::kAuditAlerts, id);
  if (!alert) {
    api::Error(res, 404, kAlertNotFound);
    return;
  }
  // The alert is looked up before this, so an unknown id queues nothing. The retry counter goes up
  // even when the result is 0, and a failure to raise it does not change the answer; enqueued is
  // what tells whether work was queued.
  const int enqueued = EnqueueAlertRetry(*st, worker, *alert, target);
  (void)st->Alerts().IncrementAlertRetry(id);
  ojson data = ojson::object();
  data["id"] = id;
  data["status"] = "retrying";
  data["target"] = target;
  data["enqueued"] = enqueued;
  api::Success(res, std::move(data));
}

void handleAlertsRetrySyncFailures(store::Store* st, WorkerPort* worker, Res res) {
  if (st == nullptr) {
    api::Error(res, 500, kStoreNotReady);
    return;
  }
  auto alerts = st->Alerts().GetUnresolvedSyncFailureAlerts();
  if (!alerts) {
    api::Error(res, 500, alerts.error().text());
    return;
  }
  // Several alerts may concern one file and engine, and one retry serves them all. Two alerts for
  // a.md on owui and one on lightrag give two calls to EnqueueAlertRetry, yet all three are put up
  // for resolving.
  std::set<std::pair<std::string, std::string>> seen;  // retryKey
  int resolved = 0;
  int enqueued = 0;
  for (const recordbase::Record& alert : *alerts) {
    std::string path = TrimmedPath(alert);
    // An alert without a path stays unresolved but is still part of total, so total may exceed
    // resolved.
    if (path.empty()) continue;
    const std::string engine = store::AlertEntry::FromRecord(alert).target_engine;
    // path is moved into the set and must not be read afterwards. An engine that is neither owui
    // nor lightrag passes as target too, and EnqueueAlertRetry turns it into both.
    if (seen.emplace(std::move(path), engine).second) {
      enqueued += EnqueueAlertRetry(*st, worker, alert, engine);
    }
    // Runs for duplicates as well. The retry was requested before this point, so when resolving
    // fails the alert stays open, is left out of resolved, and the loop goes on with the next one.
    if (auto done = st->Alerts().ResolveAlert(alert.Id()); !done) {
      logger::Warn("[alerts] 标记告警已解决失败 {}: {}", alert.Id(), done.error());
      continue;
    }
    (void)st->Alerts().IncrementAlertRetry(alert.Id());
    resolved++;
  }
  ojson data = ojson::object();
  data["resolved"] = resolved;
  data["enqueued"] = enqueued;
  data["total"] = alerts->size();
  api::Success(res, std::move(data));
}

// Resolve and ignore: both mark the alert resolved.
void handleAlertClose(store::Store* st, Req req, Res res, bool ignore) {
  if (st == nullptr) {
    api::Error(res, 500, kStoreNotReady);
    return;
  }
  const std::string id = PathParam(req, 1);
  if (!IsPlainPathId(id)) {
    api::Error(res, 500, kAlertNotFound);
    return;
  }
  // One handler serves two routes: the flag picks the store call here and the key of the answer
  // below, such as {"id":"x","ignored":true}.
  auto done = ignore ? st->Alerts().IgnoreAlert(id) : st->Alerts().ResolveAlert(id);
  if (!done) {
    // Only a missing alert is a 404; other store failures answer 500 with their own text.
    if (done.error().Is(util::ErrorKind::kNotFound)) {
      api::Error(res, 404, kAlertNotFound);
    } else {
      api::Error(res, 500, done.error().text());
    }
    return;
  }
  ojson data = ojson::object();
  data["id"] = id;
  data[ignore ? "ignored" : "resolved"] = true;
  api::Success(res, std::move(data));
}

void handleAlertsIgnoreAll(store::Store* st, Res res) {
  if (st == nullptr) {
    api::Error(res, 500, kStoreNotReady);
    return;
  }
  auto n = st->Alerts().IgnoreAllUnresolvedAlerts();
  if (!n) {
    api::Error(res, 500, n.error().text());
    return;
  }
  ojson data = ojson::object();
  // A number here, whereas handleAlertClose puts true under the same key.
  data["ignored"] = *n;
  api::Success(res, std::move(data));
}

}  // namespace

// The list and the detail route share this view, so a changed key shows in both. The ordered JSON
// type sends the keys in the order they are set here.
ojson AlertView(const recordbase::Record& record) {
  const store::AlertEntry alert = store::AlertEntry::FromRecord(record);
  ojson v = ojson::object();
  v["id"] = alert.id;
  v["rel_path"] = alert.rel_path;
  v["target_engine"] = alert.target_engine;
  v["alert_type"] = alert.alert_type;
  v["severity"] = alert.severity;
  v["error_detail"] = alert.error_detail;
  v["is_resolved"] = alert.is_resolved;
  v["retry_count"] = alert.retry_count;
  v["alert_at"] = util::FormatRFC3339(alert.alert_at);
  v["occurred_at"] = util::FormatRFC3339(alert.OccurredAt());
  v["last_retry_at"] = util::FormatRFC3339(alert.last_retry_at);
  v["created"] = util::FormatRFC3339(alert.created);
  v["updated"] = util::FormatRFC3339(alert.updated);
  return v;
}

// Returns the sum of what the worker reports for each engine asked, or 0 when there is no worker
// or no path.
int EnqueueAlertRetry(store::Store& st, WorkerPort* worker, const recordbase::Record& alert,
                      std::string_view target) {
  const std::string path = TrimmedPath(alert);
  if (worker == nullptr || path.empty()) return 0;
  // Anything unknown, the empty string included, widens to both engines instead of being an error.
  if (target != "owui" && target != "lightrag") target = "both";
  const std::string engine = store::AlertEntry::FromRecord(alert).target_engine;
  int count = 0;
  // The alert's own engine is retried whatever the target says: target lightrag on an owui alert
  // asks both engines, while target lightrag on a system alert asks LightRAG alone.
  if (target == "both" || target == "owui" || engine == "owui") {
    // The action goes to OWUI only; the LightRAG request below leaves it empty.
    const std::string action = engine == "system" ? "added" : "modified";
    count += worker->Retry(st, store::kEngineOWUI, worker::RetryRequest{path, action, ""});
  }
  if (target == "both" || target == "lightrag" || engine == "lightrag") {
    count += worker->Retry(st, store::kEngineLightRAG, worker::RetryRequest{path, "", ""});
  }
  return count;
}

// The lambdas copy the raw store and worker pointers, so both objects must outlive the router.
// Either may be null: the handlers test the store, and EnqueueAlertRetry tests the worker.
void RegisterAlertRoutes(AuthedRouter& api, store::Store* st, WorkerPort* worker) {
  // Applied to the PUT and POST routes; the GET routes are registered without options.
  const http::RouteOptions small{kSmallBodyBytes};
  api.Get("/alerts", [st](Req req, Res res) { handleAlertList(st, req, res); });
  // This path also fits /alerts/:id with count as the id, and it is registered ahead of that
  // route.
  api.Get("/alerts/count", [st](Req, Res res) { handleAlertCount(st, res); });
  api.Put("/alerts/ignore-all", [st](Req, Res res) { handleAlertsIgnoreAll(st, res); }, small);
  api.Post("/alerts/retry-sync-failures",
           [st, worker](Req, Res res) { handleAlertsRetrySyncFailures(st, worker, res); }, small);
  api.Get("/alerts/:id", [st](Req req, Res res) { handleAlertDetail(st, req, res); });
  api.Post("/alerts/:id/retry", [st, worker](Req req, Res res) { handleAlertRetry(st, worker, req, res); },
           small);
  api.Put("/alerts/:id/resolve", [st](Req req, Res res) { handleAlertClose(st, req, res, false); }, small);
  api.Put("/alerts/:id/ignore", [st](Req req, Res res) { handleAlertClose(st, req, res, true); }, small);
}

}  // namespace lorvane::server
