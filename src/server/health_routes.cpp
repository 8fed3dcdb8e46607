/*
 * Connects three HTTP routes to the health prober. Reading the statuses only reports what the
 * prober stored last, while the two POST routes make it probe during the request and answer
 * afterwards.
 */
#include "server/health_routes.h"

#include <nlohmann/json.hpp>

#include "server/api/response.h"

namespace lorvane::server {
namespace {

using Req = const http::Request&;
using Res = http::Response&;

nlohmann::ordered_json Services(const ops::HealthProber& prober) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ops::ServiceStatus& s : prober.GetStatus()) list.push_back(ops::ToJson(s));
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["services"] = std::move(list);
  return data;
}

}  // namespace

void RegisterHealthRoutes(AuthedRouter& api, ops::HealthProber& prober) {
  // The handlers run long after this function has returned, so they capture the prober's address
  // and not the local reference parameter.
  ops::HealthProber* p = &prober;
  // The stored statuses are a copy under a briefly held lock: never blocks.
  api.Get("/health", [p](Req, Res res) { api::Success(res, Services(*p)); }, {.answer_inline = true});
  api.Post("/health/probe", [p](Req, Res res) {
    // Must come before Services, which only reads stored statuses and would otherwise answer with
    // those from before this probe.
    p->ProbeAll();
    api::Success(res, Services(*p));
  }, http::RouteOptions{kSmallBodyBytes});
  api.Post("/health/test/:service", [p](Req req, Res res) { api::Success(res, p->TestService(PathParam(req, 1))); },
           http::RouteOptions{kSmallBodyBytes});
}

}  // namespace lorvane::server
