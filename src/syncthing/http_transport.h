// Plumbing shared by every caller of Syncthing's REST API: cleaning of the
// configured address and key, splitting an address into what the HTTP client
// connects to and the path prefix in front of every route, and readable
// texts for transport failures. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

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

// An English description of a failed request ("connection failed", ...).
std::string DescribeTransportError(httplib::Error error);

// An HTTP client for the endpoint with the given connect, read and write
// time-outs. Null when the endpoint is not valid.
std::unique_ptr<httplib::Client> NewHTTPClient(const Endpoint& endpoint,
                                               std::chrono::milliseconds timeout);

}  // namespace lorvane::syncthing
