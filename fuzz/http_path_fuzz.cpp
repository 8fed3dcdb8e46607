// Percent-decoding and the router's path parameters. The input is a
// request target as the server receives it. Properties: a routed path is
// its pattern with each capture put back in place; a ":name" capture is one
// non-empty segment; a "/*name" capture starts with "/"; escaping a text
// and decoding it gives the text back; decoding never lengthens a text.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "http/client.h"
#include "http/request.h"
#include "http/router.h"

namespace {

// Patterns of the operations API: segment and rest parameters, literals
// around them, a literal route before the parameter that would take it.
const char* const kPatterns[] = {
    "/api/ops/:module/queue",    "/api/ops/:module/queue/*id", "/api/alerts/:id/retry",
    "/api/alerts/:id",           "/api/sync-map/:id/history",  "/api/sync-map/:id",
    "/api/viewer/*path",         "/api/settings/:key",         "/api/devices/:id/toggle",
    "/api/health",               "/api/:collection/records/:id",
};

// The pattern with the captures put in place of its parameters.
std::string Rebuild(std::string_view pattern, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size();) {
    const bool segment_start = i == 0 || pattern[i - 1] == '/';
    if (pattern[i] == '/' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      out += params.at(next++).second;
      break;
    }
    if (pattern[i] == ':' && segment_start) {
      size_t end = pattern.find('/', i);
      if (end == std::string_view::npos) end = pattern.size();
      out += params.at(next++).second;
      i = end;
      continue;
    }
    out.push_back(pattern[i++]);
  }
  FUZZ_CHECK(next == params.size());
  return out;
}

const lorvane::http::Router& Routes(const char** matched) {
  static lorvane::http::Router* router = [matched] {
    auto* r = new lorvane::http::Router();
    for (const char* pattern : kPatterns) {
      r->Handle("GET", pattern, [matched, pattern](lorvane::http::Request&, lorvane::http::Response&) {
        *matched = pattern;
      });
    }
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  static const char* matched = nullptr;
  const lorvane::http::Router& router = Routes(&matched);

  lorvane::http::Request req;
  req.method = "GET";
  req.target = std::string(target);
  const size_t q = target.find('?');
  req.path = lorvane::http::PercentDecode(target.substr(0, q), false);
  FUZZ_CHECK(req.path.size() <= q || q == std::string_view::npos);
  FUZZ_CHECK(req.path.size() <= target.size());
  if (q != std::string_view::npos) req.query = lorvane::http::ParseQuery(target.substr(q + 1));
  for (const auto& [key, value] : req.query) FUZZ_CHECK(key.size() + value.size() <= target.size());

  matched = nullptr;
  lorvane::http::Response res;
  router.Serve(req, res);
  if (matched != nullptr) {
    FUZZ_CHECK(Rebuild(matched, req.params) == req.path);
    const std::string_view pattern = matched;
    size_t k = 0;
    for (size_t i = 0; i < pattern.size(); i++) {
      if (pattern[i] == '*') {
        FUZZ_CHECK(req.params.at(k++).second.starts_with('/'));
      } else if (pattern[i] == ':' && pattern[i - 1] == '/') {
        const std::string& value = req.params.at(k++).second;
        FUZZ_CHECK(!value.empty() && value.find('/') == std::string::npos);
      }
    }
  } else {
    FUZZ_CHECK(res.status == 404);
  }

  const std::string escaped = lorvane::http::EscapeComponent(target);
  FUZZ_CHECK(lorvane::http::PercentDecode(escaped, false) == target);
  FUZZ_CHECK(lorvane::http::PercentDecode(escaped, true) == target);
  return 0;
}
