// Handlers of the device routes under "/api/v1/devices": the registry of
// Syncthing devices and the people behind them, and the peers Syncthing
// knows matched against it. Each handler reads its body, calls the store
// or the Syncthing client and answers with the API envelope. Stateless;
// safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "recordbase/record.h"
#include "server/authed_router.h"
#include "store/store.h"

namespace lorvane::server {

// {"id", "device_id", "user_name", "user_email", "is_active", "created",
// "updated"}; times in RFC 3339 UTC, "" when unset.
nlohmann::ordered_json DeviceRecordView(const recordbase::Record& device);

// Registers on api (the "/api/v1" group):
//   GET   /devices                  every device, sorted by device_id, on one page
//   GET   /devices/syncthing-peers  the peers of the Syncthing instance that the
//                                   settings point at; 502 when it cannot be asked
//   POST  /devices                  registers a device; 409 for a known device id
//   PUT   /devices/:id              replaces name, e-mail and is_active
//   PATCH /devices/:id/toggle       sets is_active
// The Syncthing client is resolved from the settings on every peers request.
// st must outlive the routes.
void RegisterDeviceRoutes(AuthedRouter& api, store::Store& st);

}  // namespace lorvane::server
