/*
 * Serves the settings list and categories and saves single values. An update runs through a fixed
 * sequence: parse the body, check the key, check the value, store it, apply it to the running
 * process, and for the Syncthing keys test the connection. The steps up to the store call can
 * refuse without side effects; after it the value stays stored whatever the answer says. The
 * handlers share one immutable SettingsDeps, whose store must not be null.
 */
#include "server/settings_routes.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/json_body.h"
#include "logger/logger.h"
#include "server/api/response.h"
#include "store/settings_catalog.h"
#include "syncthing/credentials.h"
#include "util/cron.h"
#include "util/strings.h"

namespace lorvane::server {
namespace {

using Req = const http::Request&;
using Res = http::Response&;
using ojson = nlohmann::ordered_json;

constexpr char kInvalidRequest[] = "invalid request";
// The refusal of a value its key cannot take (integers and cron
// expressions; blank keeps the default), or "" for a value that can be stored.
std::string ValueRefusal(std::string_view key, const std::string& value) {
  // Only this copy is trimmed; the caller goes on with the text as it was sent.
  const std::string trimmed = util::TrimSpaceCopy(value);
  if (trimmed.empty()) return "";
  const std::string_view kind = store::SettingValueKind(key);
  if (kind == "integer") {
    size_t i = trimmed[0] == '-' ? 1 : 0;
    // At most 18 digits are taken, leading zeros included, so the number fits in 64 bits with its
    // sign. "-42" starts at i = 1 and has two digits; "-" alone has none and is refused, as is
    // "+5", because '+' is not a digit.
    bool digits = i < trimmed.size() && trimmed.size() - i <= 18;
    for (; digits && i < trimmed.size(); i++) digits = trimmed[i] >= '0' && trimmed[i] <= '9';
    return digits ? "" : "配置值必须是整数";
  }
  if (kind == "cron") {
    if (auto expr = util::CronExpr::Parse(trimmed); !expr) return "Cron 表达式无效: " + expr.error().text();
  }
  return "";
}

bool IsOneOf(std::string_view key, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Copies config_value as it stands, so a sensitive value must already be masked in the view passed
// in.
ojson SettingViewJson(const store::SettingView& v) {
  ojson o = ojson::object();
  o["id"] = v.id;
  o["config_key"] = v.config_key;
  o["label"] = v.label;
  o["value_kind"] = v.value_kind;
  o["config_value"] = v.config_value;
  o["category"] = v.category;
  o["description"] = v.description;
  o["is_sensitive"] = v.is_sensitive;
  o["is_configured"] = v.is_configured;
  o["hot_reload"] = v.hot_reload;
  return o;
}

void handleSettingsList(store::Store& st, Req req, Res res) {
  auto views = st.Settings().ListSettingsForUI();
  if (!views) {
    api::Error(res, 500, views.error().text());
    return;
  }
  // An empty category keeps all views; one that matches nothing gives an empty list, not an error.
  const std::string category = req.Query("category");
  ojson list = ojson::array();
  for (const store::SettingView& v : *views) {
    if (!category.empty() && v.category != category) continue;
    list.push_back(SettingViewJson(v));
  }
  api::Success(res, std::move(list));
}

// The list is fixed here and not derived from the stored settings, so a new category has to be
// added by hand.
void handleSettingsCategories(Res res) {
  api::Success(res, ojson::array({"path", "sync", "cron", "filter"}));
}

void handleSettingsUpdate(const SettingsDeps& deps, Req req, Res res) {
  store::Store& st = *deps.store;
  const std::string key = PathParam(req, 1);
  auto body = http::ParseJsonObject(req.body, kSmallBodyBytes);
  if (!body) {
    api::Error(res, 400, kInvalidRequest);
    return;
  }
  std::string value;
  // A missing or null config_value counts as "", the same as a blank one; any other non-string
  // type, such as the number 5, is refused.
  if (auto it = body->find("config_value"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) {
      api::Error(res, 400, kInvalidRequest);
      return;
    }
    value = it->get<std::string>();
  }
  if (!IsPlainPathId(key)) {
    api::Error(res, 400, "unknown setting key");
    return;
  }
  ojson data = ojson::object();
  data["key"] = key;
  // A blank sensitive value means "keep the old one". The answer is a success with updated =
  // false, and returning here skips both the store and the hot reload, so a blank cannot wipe a
  // stored secret.
  if (store::IsSensitiveSetting(key) && util::TrimSpaceCopy(value).empty()) {
    data["updated"] = false;
    data["message"] = "空值已忽略，保留原配置";
    api::Success(res, std::move(data));
    return;
  }
  // Keys starting with "_" are the store's internal markers.
  if (store::FindCatalogEntry(key) == nullptr && key.starts_with('_')) {
    api::Error(res, 400, "unknown setting key");
    return;
  }
  // Must come before the save, since nothing later would undo a stored value that its key cannot
  // take.
  if (const std::string refusal = ValueRefusal(key, value); !refusal.empty()) {
    api::Error(res, 400, refusal);
    return;
  }
  if (auto saved = st.Settings().SetSettingValue(key, value); !saved) {
    api::Error(res, 500, saved.error().text());
    return;
  }
  // The store has to be written first: RefreshAPIClients and ResolveClient are not handed the new
  // value, so they can only find it there.
  ApplySettingHotReload(deps, key, value);
  if (IsOneOf(key, {"syncthing_api_key", "syncthing_api_url", "syncthing_config_xml", "syncthing_config_dir"})) {
    // A 502 here does not roll back: the new value is already stored, and the message tells the
    // user so. Sending the same value again repeats the test.
    if (auto client = syncthing::ResolveClient(st); !client) {
      api::Error(res, 502, "配置已保存，但 Syncthing 连通性验证失败: " + client.error().text());
      return;
    }
  }
  data["updated"] = true;
  // Tells the console whether a restart is needed; keys outside the restart-only set are reported
  // as hot-reloaded even when ApplySettingHotReload has no branch for them.
  if (store::IsRestartOnlySetting(key)) {
    data["hot_reload"] = false;
    data["message"] = "已保存，重启服务后生效";
  } else {
    data["hot_reload"] = true;
  }
  api::Success(res, std::move(data));
}

}  // namespace

void ApplySettingHotReload(const SettingsDeps& deps, std::string_view key, std::string_view value) {
  if (key == "log_level") {
    const std::string level = util::TrimSpaceCopy(value);
    // A blank level leaves the logger as it is instead of initialising it with an empty name.
    if (!level.empty()) logger::Init(level);
    return;
  }
  if (key == "jwt_secret") {
    // The secret is passed on untrimmed, so surrounding spaces count as part of it. An empty value
    // or an unset callback leaves the current secret in force.
    if (!value.empty() && deps.set_jwt_secret) deps.set_jwt_secret(value);
    return;
  }
  // These keys share one refresh, which takes no value; without a sync worker there are no clients
  // to refresh.
  if (IsOneOf(key, {"owui_api_key", "owui_api_url", "owui_kb_name", "lightrag_api_key", "lightrag_api_url",
                    "lightrag_kb_name"})) {
    if (deps.worker != nullptr) deps.worker->RefreshAPIClients();
  }
}

void RegisterSettingsRoutes(AuthedRouter& api, SettingsDeps deps) {
  // The handlers outlive this call, so they share ownership of one const copy of deps. That keeps
  // the struct alive, not the store and worker it points to.
  auto shared = std::make_shared<const SettingsDeps>(std::move(deps));
  api.Get("/settings", [shared](Req req, Res res) { handleSettingsList(*shared->store, req, res); });
  api.Get("/settings/categories", [](Req, Res res) { handleSettingsCategories(res); });
  api.Put("/settings/:key", [shared](Req req, Res res) { handleSettingsUpdate(*shared, req, res); },
          http::RouteOptions{kSmallBodyBytes});
}

}  // namespace lorvane::server
