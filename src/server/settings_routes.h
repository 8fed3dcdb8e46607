// Handlers of the settings routes under "/api/v1/settings": the settings
// page's list, its categories, and saving one value with its hot reload.
// Stateless apart from the dependencies; safe from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "server/authed_router.h"
#include "server/worker_port.h"
#include "store/store.h"

namespace lorvane::server {

struct SettingsDeps {
  store::Store* store = nullptr;    // required
  WorkerPort* worker = nullptr;     // null when there is no sync worker
  // Replaces the token-signing secret (Server::SetJWTSecret); may be empty.
  std::function<void(std::string_view)> set_jwt_secret;
};

// Registers on api (the "/api/v1" group):
//   GET /settings             the setting views, sensitive values masked;
//                             "category" keeps one category
//   GET /settings/categories  ["path", "sync", "cron", "filter"]
//   PUT /settings/:key        stores {"config_value"} and applies it at once
//                             where the key allows; raw_docs_path is stored
//                             and answered as taking effect at the next start
// The pointers in deps must outlive the routes.
void RegisterSettingsRoutes(AuthedRouter& api, SettingsDeps deps);

// The hot reload of one saved setting: the logger's level, the signing
// secret, or the worker's engine clients. Other keys are read by their users
// at each use or at the next start.
void ApplySettingHotReload(const SettingsDeps& deps, std::string_view key, std::string_view value);

}  // namespace lorvane::server
