// The one outbound HTTP client of the service, over libcurl. Every call has
// a total time limit and a connect limit, speaks TLS with the system's CA
// store (plus an extra CA file when configured), can stream multipart
// uploads from files, ends at once when its stop signal is raised, and never
// shows a secret in an error text. A Client is immutable after construction
// and safe to use from many threads at once; each call takes a handle of its
// own from a small cache of idle ones, whose kept-alive connections it reuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/stop_signal.h"

namespace lorvane::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // Whole request, from connect to the last byte of the answer.
  std::chrono::milliseconds total_timeout{15000};
  std::chrono::milliseconds connect_timeout{10000};
  // Extra PEM bundle trusted besides the system's CA store; "" for none.
  std::string ca_file;
  // PEM bundle that stands for the system's CA store; "" for libcurl's
  // built-in one. Tests point it at a bundle of their own.
  std::string system_ca_file;
  // Largest answer body kept; a larger one fails the call.
  size_t max_response_bytes = 64 * 1024 * 1024;
  // Keeps a connection open after a call for the next one; false closes it,
  // so a client that calls rarely holds no idle connection at the server.
  // A call that is not safe to repeat (POST, PATCH) always opens a fresh
  // connection: libcurl silently sends a request again when a reused
  // connection closes without an answer, and the server may have carried
  // out the first one.
  bool reuse_connections = true;
};

// One part of a multipart/form-data body. When file_path is set the part's
// content is streamed from that file; else data is sent.
struct MultipartPart {
  std::string name;
  std::string data;
  std::string file_path;
  std::string filename;      // filename= of the part; "" for a plain field
  std::string content_type;  // "" lets the client choose
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute: scheme://host[:port]/path?query
  HeaderList headers;
  std::string body;
  // When not empty, the body is multipart/form-data built from these parts
  // and body is ignored.
  std::vector<MultipartPart> multipart;
  // Overrides the client's total limit for this call.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Texts removed from every error text of this call, besides the values of
  // the Authorization, X-API-Key and Cookie headers, which are always hidden.
  std::vector<std::string> secrets;
};

struct ClientResponse {
  int status = 0;
  HeaderList headers;  // names as received
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

class Client {
 public:
  // Reads the CA files now; when one cannot be read, Ready() and every call
  // fail with that error. Copies share the same state and idle handles.
  explicit Client(ClientOptions options = {});

  // Performs one request and returns the answer whatever its status. Fails
  // with kTimeout when a limit ran out, kCancelled when stop was raised
  // (noticed within a few tens of milliseconds, also while waiting for an
  // answer), kIO when the connection failed or broke or the answer is
  // larger than max_response_bytes, kInvalid for a malformed request (bad
  // URL, method or header, unreadable upload file, unreadable CA file).
  // The error reads "<METHOD> <url>: <cause>", the URL without userinfo and
  // query values; cause() is the failure alone. Error texts are in English
  // and carry no secret. Redirects are not followed; no proxy is used.
  util::Result<ClientResponse> Do(const ClientRequest& request,
                                  const util::StopSignal* stop = nullptr) const;

  // Ok, or why the configured CA files cannot be used.
  util::Status Ready() const;

  const ClientOptions& options() const { return options_; }

 private:
  struct State;
  ClientOptions options_;
  std::shared_ptr<State> state_;
};

// Percent-encodes s as one path segment or query value (RFC 3986
// unreserved characters kept).
std::string EscapeComponent(std::string_view s);

}  // namespace lorvane::http
