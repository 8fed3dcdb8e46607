// Plumbing shared by every caller of Syncthing's REST API: cleaning of the
// configured address and key, splitting an address into what the HTTP client
// connects to and the path prefix in front of every route, and the request
// of one route. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/client.h"
#include "util/error.h"

namespace lorvane::syncthing {

// Trims white space, strips surrounding quote characters and a leading UTF-8
// byte-order mark, drops trailing "/" and puts "http://" in front of an
// address without a scheme. An empty address stays empty.
std::string NormalizeBaseURL(std::string_view raw);

// Trims white space, strips surrounding quote characters and a leading
// byte-order mark, then removes every white-space character inside (a key
// pasted with line breaks is joined).
std::string NormalizeAPIKey(std::string_view raw);

// A cleaned base address taken apart.
struct Endpoint {
  std::string origin;  // "scheme://host[:port]", what the HTTP client connects to
  std::string prefix;  // path in front of every route, "" or "/proxy/st"
  std::string host;    // "host[:port]", for messages; the whole address when it has no host
  bool valid = false;  // false when the address has no scheme or no host
};
Endpoint ParseEndpoint(std::string_view base_url);

// Percent-encodes s for a query value (RFC 3986 unreserved characters kept).
std::string QueryEscape(std::string_view s);

// A GET of route (path and query, starting with "/") at the endpoint, with
// the key in "X-API-Key" and as a bearer token; the key is a secret of the
// request, so no error text shows it.
http::ClientRequest RouteRequest(const Endpoint& endpoint, std::string_view route, const std::string& api_key);

// The failure of an outbound call without the method and URL the client
// puts in front ("connection refused (...)").
util::Error TransportCause(const util::Error& call_error);

}  // namespace lorvane::syncthing
