/*
 * Compiles each path pattern into tokens at registration and walks the routes in that order to
 * find the first that fits a request. Serving runs the global middlewares, looks up the route,
 * then runs the route's own middlewares and handler. The lookup result is kept in the request, so
 * the body limit and inline questions asked before serving share it. Nothing here locks, so
 * registration must be over before requests come in.
 */
#include "http/router.h"

namespace lorvane::http {

struct Router::Route {
  struct Token {
    enum Kind { kLiteral, kSegment, kRest, kSlashRest } kind;
    std::string text;  // literal text, or the parameter's name
  };
  std::string method;
  std::vector<Token> tokens;
  Handler handler;
  RouteOptions options;
  std::vector<Middleware> middlewares;

  // Walks the tokens with at as the cursor into path. For "/u/:id" and "/u/7" the literal moves it
  // to 3 and the segment captures "7" and moves it to 4, the end. Captures are appended as they
  // are found, so a failed match can leave some behind; Find clears them.
  bool Match(std::string_view path, std::vector<std::pair<std::string, std::string>>* params) const {
    size_t at = 0;
    for (const Token& t : tokens) {
      switch (t.kind) {
        case Token::kLiteral:
          if (path.substr(at, t.text.size()) != t.text) return false;
          at += t.text.size();
          break;
        case Token::kSegment: {
          size_t end = path.find('/', at);
          if (end == std::string_view::npos) end = path.size();
          // A segment needs at least one character: "/u/" does not match "/u/:id".
          if (end == at) return false;
          params->emplace_back(t.text, std::string(path.substr(at, end - at)));
          at = end;
          break;
        }
        case Token::kSlashRest:
          if (at >= path.size() || path[at] != '/') return false;
          [[fallthrough]];
        case Token::kRest:
          params->emplace_back(t.text, std::string(path.substr(at)));
          at = path.size();
          break;
      }
    }
    // Leftover path means no match: "/u" does not fit "/u/7".
    return at == path.size();
  }
};

namespace {

// Gathers plain characters into one literal until a parameter starts: "/u/:id/edit" becomes
// literal "/u/", segment "id", literal "/edit".
std::vector<Router::Route::Token> Compile(std::string_view pattern) {
  using Token = Router::Route::Token;
  std::vector<Token> out;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) out.push_back(Token{Token::kLiteral, std::move(literal)});
    literal.clear();
  };
  for (size_t i = 0; i < pattern.size(); i++) {
    const char c = pattern[i];
    // A ":" or "*" inside a segment is plain text, so "/a:b" is one literal.
    const bool segment_start = i == 0 || pattern[i - 1] == '/';
    if (c == '/' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      // Flushed before the slash is added, since the slash belongs to the rest token. All text
      // after the "*" becomes the name, and the pattern ends there.
      flush();
      out.push_back(Token{Token::kSlashRest, std::string(pattern.substr(i + 2))});
      return out;
    }
    if (c == '*' && segment_start) {
      flush();
      out.push_back(Token{Token::kRest, std::string(pattern.substr(i + 1))});
      return out;
    }
    if (c == ':' && segment_start) {
      flush();
      size_t end = pattern.find('/', i);
      if (end == std::string_view::npos) end = pattern.size();
      out.push_back(Token{Token::kSegment, std::string(pattern.substr(i + 1, end - i - 1))});
      i = end - 1;
      continue;
    }
    literal.push_back(c);
  }
  flush();
  return out;
}

}  // namespace

namespace {

// One walk down a chain. Each next() is a small closure ({this, i}) that
// fits std::function's inline storage, so a walk allocates nothing.
struct ChainWalk {
  const std::vector<Middleware>& chain;
  Request& req;
  Response& res;
  const Handler& last;

  void Step(size_t i) const {
    if (i == chain.size()) {
      // Calling an empty std::function would throw, so a missing last handler just ends the walk.
      if (last) last(req, res);
      return;
    }
    // The closure points at this walk, which lives only until RunChain returns, so a middleware
    // must not keep next for later.
    chain[i](req, res, [this, i] { Step(i + 1); });
  }
};

}  // namespace

// With two middlewares, Step(0) and Step(1) call them and Step(2) calls last; an empty chain goes
// straight to last.
void RunChain(const std::vector<Middleware>& chain, Request& req, Response& res, const Handler& last) {
  ChainWalk{chain, req, res, last}.Step(0);
}

RouteGroup::RouteGroup(Router& router, std::string prefix, std::vector<Middleware> middlewares)
    : router_(&router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}

RouteGroup& RouteGroup::Handle(std::string_view method, std::string_view path, Handler handler,
                               RouteOptions options) {
  // The prefix is joined as it stands, with no slash added, and the route gets its own copy of the
  // middlewares.
  router_->Handle(method, prefix_ + std::string(path), std::move(handler), options, middlewares_);
  return *this;
}

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> middlewares) const {
  // Works on a copy, so the outer group keeps its own list.
  std::vector<Middleware> all = middlewares_;
  for (auto& m : middlewares) all.push_back(std::move(m));
  return RouteGroup(*router_, prefix_ + std::string(prefix), std::move(all));
}

// Defined here because destroying the Route pointers needs the complete Route type, which the
// header only declares.
Router::Router() = default;
Router::~Router() = default;

void Router::Use(Middleware middleware) { global_.push_back(std::move(middleware)); }

void Router::SetNotFound(Handler handler) { not_found_ = std::move(handler); }

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler,
                    RouteOptions options, std::vector<Middleware> middlewares) {
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->tokens = Compile(pattern);
  route->handler = std::move(handler);
  route->options = options;
  route->middlewares = std::move(middlewares);
  routes_.push_back(std::move(route));
}

RouteGroup Router::Group(std::string prefix, std::vector<Middleware> middlewares) {
  return RouteGroup(*this, std::move(prefix), std::move(middlewares));
}

const Router::Route* Router::Find(std::string_view method, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>* params) const {
  std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  for (const auto& r : routes_) {
    if (r->method != wanted) continue;
    // Drops captures that an earlier route left when it failed partway.
    params->clear();
    if (r->Match(path, params)) return r.get();
  }
  params->clear();
  return nullptr;
}

const Router::Route* Router::Lookup(Request& req) const {
  Request::RouteMemo& memo = req.route_memo;
  // A remembered null route counts as a hit too, which is why set is separate. A middleware that
  // changes method or path causes a fresh lookup.
  if (memo.set && memo.method == req.method && memo.path == req.path) {
    return static_cast<const Route*>(memo.route);
  }
  const Route* route = Find(req.method, req.path, &req.params);
  memo.set = true;
  memo.method = req.method;
  memo.path = req.path;
  memo.route = route;
  return route;
}

void Router::Serve(Request& req, Response& res) const {
  RunChain(global_, req, res, [this](Request& rq, Response& rs) {
    // Looked up only after the global chain, so changes those middlewares make to the path count,
    // and one that never calls next() skips routing.
    const Route* route = Lookup(rq);
    if (route == nullptr) {
      if (not_found_) {
        not_found_(rq, rs);
      } else {
        rs.status = 404;
      }
      return;
    }
    RunChain(route->middlewares, rq, rs, route->handler);
  });
}

size_t Router::BodyLimit(std::string_view method, std::string_view path, size_t fallback) const {
  // A scratch request takes the memo and captures, which are dropped on return.
  Request req;
  req.method = std::string(method);
  req.path = std::string(path);
  return BodyLimit(req, fallback);
}

size_t Router::BodyLimit(Request& req, size_t fallback) const {
  const Route* route = Lookup(req);
  return route != nullptr && route->options.max_body > 0 ? route->options.max_body : fallback;
}

bool Router::AnswersInline(Request& req) const {
  const Route* route = Lookup(req);
  // The memo holds only the route, so inline_if is asked again on each call, and only for routes
  // marked answer_inline.
  return route != nullptr && route->options.answer_inline &&
         (!route->options.inline_if || route->options.inline_if());
}

}  // namespace lorvane::http
