#include "server/authed_router.h"

#include <httplib.h>

#include "server/middleware.h"

namespace lorvane::server {
namespace {

constexpr std::string_view kRegexSpecials = R"(\^$.|?*+()[]{})";

void AppendLiteral(std::string& out, char c) {
  if (kRegexSpecials.find(c) != std::string_view::npos) out += '\\';
  out += c;
}

}  // namespace

std::string RoutePattern(std::string_view prefix, std::string_view path) {
  std::string full = std::string(prefix) + std::string(path);
  std::string out;
  for (size_t i = 0; i < full.size(); i++) {
    const char c = full[i];
    const bool segment_start = i == 0 || full[i - 1] == '/';
    if (c == '/' && i + 1 < full.size() && full[i + 1] == '*') {
      out += "(/.*)";
      break;
    }
    if (c == '*' && segment_start) {
      out += "(.*)";
      break;
    }
    if (c == ':' && segment_start) {
      out += "([^/]+)";
      while (i + 1 < full.size() && full[i + 1] != '/') i++;
      continue;
    }
    AppendLiteral(out, c);
  }
  return out;
}

std::string PathParam(const httplib::Request& req, size_t index) {
  return index < req.matches.size() ? req.matches[index].str() : std::string();
}

AuthedRouter::AuthedRouter(httplib::Server& engine, const TokenSecret& secret, std::string prefix)
    : engine_(engine), secret_(secret), prefix_(std::move(prefix)) {}

RouteHandler AuthedRouter::wrap(RouteHandler handler) const {
  const TokenSecret* secret = &secret_;
  return [secret, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (!Authenticate(*secret, req, res)) return;
    handler(req, res);
  };
}

AuthedRouter& AuthedRouter::Get(std::string_view path, RouteHandler handler) {
  engine_.Get(RoutePattern(prefix_, path), wrap(std::move(handler)));
  return *this;
}

AuthedRouter& AuthedRouter::Post(std::string_view path, RouteHandler handler) {
  engine_.Post(RoutePattern(prefix_, path), wrap(std::move(handler)));
  return *this;
}

AuthedRouter& AuthedRouter::Put(std::string_view path, RouteHandler handler) {
  engine_.Put(RoutePattern(prefix_, path), wrap(std::move(handler)));
  return *this;
}

AuthedRouter& AuthedRouter::Patch(std::string_view path, RouteHandler handler) {
  engine_.Patch(RoutePattern(prefix_, path), wrap(std::move(handler)));
  return *this;
}

AuthedRouter& AuthedRouter::Delete(std::string_view path, RouteHandler handler) {
  engine_.Delete(RoutePattern(prefix_, path), wrap(std::move(handler)));
  return *this;
}

}  // namespace lorvane::server
