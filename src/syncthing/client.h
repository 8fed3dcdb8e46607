// Client: a small client for one Syncthing instance's REST API, with the
// error texts shown to operators. A Client is an immutable value over a
// shared outbound HTTP client, so one Client may be used from several
// threads at once. API keys never appear in error texts, only their lengths.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "util/error.h"

namespace lorvane::syncthing {

// Error text when the address or the key is missing.
inline constexpr std::string_view kNotConfiguredText =
    "未配置 Syncthing：请填写 syncthing_api_key 与 SYNCTHING_API_URL";

// One device of Syncthing's configuration.
struct DeviceEntry {
  std::string device_id;  // "deviceID"
  std::string name;       // "name"
};

// Result of FetchDevices.
struct DeviceList {
  std::vector<DeviceEntry> devices;
  std::string my_id;
  std::string source;  // "config/devices", "config" or "system/connections"
};

struct HTTPReply {
  std::string body;
  int status = 0;
};

// Options of the HTTP client for Syncthing's REST API: a 15 s total limit
// and a connection of its own for each call; ca_file is an extra CA bundle
// for an instance behind TLS ("" for none).
http::ClientOptions RESTClientOptions(std::string ca_file = "");

// The shared HTTP client with RESTClientOptions() and no extra CA.
const http::Client& DefaultRESTClient();

class Client {
 public:
  static constexpr std::chrono::seconds kTimeout{15};

  // Cleans both values (NormalizeBaseURL, NormalizeAPIKey). Requests go
  // through http, whose limits and CA store apply.
  Client(std::string_view base_url, std::string_view api_key, http::Client http = DefaultRESTClient());

  const std::string& BaseURL() const { return base_url_; }
  const std::string& APIKey() const { return api_key_; }

  // GET base_url + path with the key in "X-API-Key" and as a bearer token.
  // Fails with kNotConfiguredText when the address or key is empty, and
  // with "请求 Syncthing 失败 (<url>): <cause>" when the request fails (the
  // URL without userinfo and query values; the cause keeps its kind).
  // Any status is returned with its body.
  util::Result<HTTPReply> Get(std::string_view path) const;
  // Get; a status other than 200 becomes FormatHTTPError's error.
  util::Result<std::string> GetOK(std::string_view path) const;

  // Probes "/rest/system/status"; the answer's body is ignored.
  util::Status Ping() const;
  // "myID" of "/rest/system/status".
  util::Result<std::string> FetchMyID() const;
  // The devices Syncthing knows, from the first source that answers:
  // "/rest/config/devices", "/rest/config", then the keys of
  // "/rest/system/connections" (names empty). Ping's error comes first.
  util::Result<DeviceList> FetchDevices() const;

  // The operator's text for an unexpected status of path (see the .cpp).
  util::Error FormatHTTPError(std::string_view path, int status, std::string_view body) const;

 private:
  std::string base_url_;
  std::string api_key_;
  http::Client http_;
};

}  // namespace lorvane::syncthing
