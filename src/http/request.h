// One HTTP request as handlers see it: method, decoded path, raw target,
// headers, query parameters, the whole body and the path parameters the
// router captured. A Request is owned by one handler call at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvane::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string path;         // percent-decoded path; may hold any byte
  std::string target;       // the request target as received: path and "?query"
  std::string version;      // "HTTP/1.1"
  HeaderList headers;       // names as received
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string body;
  std::string remote_addr;  // the peer's address, "127.0.0.1" or "::1"
  // Filled by the router: ":name" and "*name" captures, in path order.
  std::vector<std::pair<std::string, std::string>> params;
  // The router's lookup of this request (route and params), kept for its
  // later lookups while method and path stay what they were. The router's
  // own; route is opaque elsewhere.
  struct RouteMemo {
    bool set = false;
    std::string method, path;
    const void* route = nullptr;
  } route_memo;

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first query value of that name, or "".
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The path parameter of that name, or "".
  std::string Param(std::string_view name) const;
  // The index-th path parameter (0 for the first), or "".
  std::string ParamAt(size_t index) const;
  // The raw "?query" part of target, with the "?", or "".
  std::string_view RawQuery() const;
  std::string_view RawPath() const;
};

// Percent-decodes s; with plus_as_space a "+" becomes " " (query texts).
// A malformed escape is kept as it stands.
std::string PercentDecode(std::string_view s, bool plus_as_space);

// "a=1&b=x+y" -> {{"a","1"},{"b","x y"}}.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace lorvane::http
