// Handlers of the health routes under "/api/v1/health": the prober's last
// statuses, a fresh probe of every service, and one service's test probe.
// Stateless apart from the prober; safe from any thread.
#pragma once

#include "server/authed_router.h"
#include "ops/health_prober.h"

namespace lorvane::server {

// Registers on api (the "/api/v1" group):
//   GET  /health                {"services": the last statuses}
//   POST /health/probe          probes every service now, then as GET
//   POST /health/test/:service  the test probe's details, always HTTP 200
// prober must outlive the routes.
void RegisterHealthRoutes(AuthedRouter& api, ops::HealthProber& prober);

}  // namespace lorvane::server
