// The REST API of the record store's internal service: health, superuser
// sign-in, collections, records, the request log and the admin page. It
// answers one request that has already passed the middleware chain. Safe to
// use from several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/request.h"
#include "http/response.h"
#include "recordbase/app.h"
#include "recordbase/service.h"

namespace lorvane::recordbase {

// Request bodies above this size are refused with 413.
inline constexpr size_t kMaxRequestBodyBytes = 16u << 20;

class RestApi {
 public:
  explicit RestApi(App& app);
  ~RestApi();
  RestApi(const RestApi&) = delete;
  RestApi& operator=(const RestApi&) = delete;

  // Answers the request into event.response. body is the whole request body.
  // Everything but GET "/api/health", the superuser sign-in and the admin page
  // requires a superuser token; errors are answered as
  // {"status":N,"message":"...","data":{}}.
  void Route(RequestEvent& event, const std::string& body);

  // True for requests answered from memory or with one short read, which
  // the server may answer on its polling thread: GET "/api/health", and
  // the view of one record with a token that already passed the full check
  // (and that no write to the superusers has invalidated since).
  bool AnswersInline(const http::Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

void SendJson(http::Response& res, int status, const nlohmann::ordered_json& body);
// Answers {"status":status,"message":message,"data":{}}.
void SendError(http::Response& res, int status, std::string_view message);
// The message for an error status that no route chose a message for.
std::string_view DefaultErrorMessage(int status);

// The client's address: the peer's, or behind a reverse proxy on loopback,
// the last X-Forwarded-For hop.
std::string ClientAddress(const http::Request& req);

}  // namespace lorvane::recordbase
