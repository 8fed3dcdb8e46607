#include "syncthing/client.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "http/redact.h"
#include "syncthing/http_transport.h"
#include "util/strings.h"

namespace lorvane::syncthing {
namespace {

constexpr size_t kSnippetBytes = 200;

std::string Snippet(std::string_view body) {
  std::string_view s = util::TrimSpace(body);
  if (s.size() <= kSnippetBytes) return std::string(s);
  return std::string(s.substr(0, kSnippetBytes)) + "...";
}

std::string StringField(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

util::Result<nlohmann::json> ParseJSON(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "parse json: {}", e.what()));
  }
}

util::Result<std::vector<DeviceEntry>> ParseDeviceArray(const nlohmann::json& arr) {
  if (!arr.is_array()) return util::Fail("device list is not an array", util::ErrorKind::kInvalid);
  std::vector<DeviceEntry> out;
  out.reserve(arr.size());
  for (const auto& d : arr) {
    if (!d.is_object()) return util::Fail("device entry is not an object", util::ErrorKind::kInvalid);
    out.push_back({StringField(d, "deviceID"), StringField(d, "name")});
  }
  return out;
}

}  // namespace

http::ClientOptions RESTClientOptions(std::string ca_file) {
  http::ClientOptions o;
  o.total_timeout = Client::kTimeout;
  o.ca_file = std::move(ca_file);
  // A few calls per poll or per console request: no idle connection left.
  o.reuse_connections = false;
  return o;
}

const http::Client& DefaultRESTClient() {
  static const http::Client client(RESTClientOptions());
  return client;
}

Client::Client(std::string_view base_url, std::string_view api_key, http::Client http)
    : base_url_(NormalizeBaseURL(base_url)), api_key_(NormalizeAPIKey(api_key)), http_(std::move(http)) {}

util::Result<HTTPReply> Client::Get(std::string_view path) const {
  if (base_url_.empty() || api_key_.empty()) {
    return util::Fail(std::string(kNotConfiguredText), util::ErrorKind::kInvalid);
  }
  std::string route(path);
  if (!route.starts_with('/')) route.insert(route.begin(), '/');
  // The quoted address never shows userinfo or query values.
  std::string url = http::RedactURL(base_url_ + route);

  Endpoint ep = ParseEndpoint(base_url_);
  if (!ep.valid) {
    return util::Fail(util::Wrapf(util::Error("unsupported address", util::ErrorKind::kInvalid),
                                  "请求 Syncthing 失败 ({})", url));
  }
  auto res = http_.Do(RouteRequest(ep, route, api_key_));
  if (!res) return util::Fail(util::Wrapf(TransportCause(res.error()), "请求 Syncthing 失败 ({})", url));
  return HTTPReply{std::move(res->body), res->status};
}

util::Result<std::string> Client::GetOK(std::string_view path) const {
  auto reply = Get(path);
  if (!reply) return util::Fail(reply.error());
  if (reply->status != 200) return util::Fail(FormatHTTPError(path, reply->status, reply->body));
  return std::move(reply->body);
}

util::Status Client::Ping() const {
  auto body = GetOK("/rest/system/status");
  if (!body) return util::Fail(body.error());
  return {};
}

util::Result<std::string> Client::FetchMyID() const {
  auto body = GetOK("/rest/system/status");
  if (!body) return util::Fail(body.error());
  auto doc = ParseJSON(*body);
  if (!doc) return util::Fail(util::Wrapf(doc.error(), "parse /rest/system/status"));
  return StringField(*doc, "myID");
}

util::Result<DeviceList> Client::FetchDevices() const {
  if (auto ping = Ping(); !ping) return util::Fail(ping.error());

  if (auto body = GetOK("/rest/config/devices")) {
    auto doc = ParseJSON(*body);
    auto devices = doc ? ParseDeviceArray(*doc) : util::Result<std::vector<DeviceEntry>>(util::Fail(doc.error()));
    if (devices) {
      auto my_id = FetchMyID();
      return DeviceList{std::move(*devices), my_id ? *my_id : "", "config/devices"};
    }
  }

  if (auto body = GetOK("/rest/config")) {
    auto doc = ParseJSON(*body);
    if (doc && doc->is_object()) {
      auto it = doc->find("devices");
      auto devices = it != doc->end() ? ParseDeviceArray(*it) : util::Result<std::vector<DeviceEntry>>{};
      if (devices) {
        std::string my_id = StringField(*doc, "myID");
        // Syncthing's configuration does not carry the instance's own ID.
        if (my_id.empty()) {
          auto fetched = FetchMyID();
          if (fetched) my_id = *fetched;
        }
        return DeviceList{std::move(*devices), std::move(my_id), "config"};
      }
    }
  }

  auto body = GetOK("/rest/system/connections");
  util::Result<nlohmann::json> doc = body ? ParseJSON(*body) : util::Result<nlohmann::json>(util::Fail(body.error()));
  if (!doc || !doc->is_object() || !doc->contains("connections") || !(*doc)["connections"].is_object()) {
    return util::Fail("Syncthing 已连通但未返回设备列表，请确认已在 Syncthing 中添加远程设备",
                      util::ErrorKind::kNotFound);
  }
  DeviceList out;
  out.source = "system/connections";
  for (const auto& [id, _] : (*doc)["connections"].items()) {
    std::string trimmed = util::TrimSpaceCopy(id);
    if (!trimmed.empty()) out.devices.push_back({std::move(trimmed), ""});
  }
  auto my_id = FetchMyID();
  if (my_id) out.my_id = *my_id;
  return out;
}

util::Error Client::FormatHTTPError(std::string_view path, int status, std::string_view body) const {
  std::string snippet = Snippet(body);
  std::string hint = fmt::format("（当前使用地址 {}，API Key 长度 {}）", ParseEndpoint(base_url_).host,
                                 api_key_.size());
  if (status == 403 && snippet.find("CSRF") != std::string::npos) {
    return util::Errorf(util::ErrorKind::kUnauthorized,
                        "Syncthing 认证未通过{}：{} 返回 403 CSRF。通常表示 API Key 与当前地址的 Syncthing "
                        "实例不匹配，或经反向代理时未转发 X-API-Key 头。请确认：1) Key 来自该实例「设置→高级→API "
                        "密钥」；2) lorvane.env 的 SYNCTHING_API_URL 使用容器内网地址（如 "
                        "http://syncthing:8384），网页 syncthing_api_url 勿填需登录的外网入口",
                        hint, path);
  }
  if (status == 401) {
    return util::Errorf(util::ErrorKind::kUnauthorized, "Syncthing 认证失败{}：{} 返回 401", hint, path);
  }
  util::ErrorKind kind = status == 403 ? util::ErrorKind::kUnauthorized : util::ErrorKind::kOther;
  return util::Errorf(kind, "Syncthing {} 返回 {}: {}{}", path, status, snippet, hint);
}

}  // namespace lorvane::syncthing
