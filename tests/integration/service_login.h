// Sign-ins of tests that start the real binary: a superuser token of the
// record store's own service and an operator token of the operations API.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_test_client.h"

namespace lorvane::testing {

// The superuser's token from the record store service on internal_port; ""
// when the sign-in fails.
inline std::string SuperuserToken(uint16_t internal_port, const std::string& email, const std::string& password) {
  TestClient c("127.0.0.1", internal_port);
  const nlohmann::json body = {{"identity", email}, {"password", password}};
  auto res = c.Post("/api/collections/_superusers/auth-with-password", body.dump(), "application/json");
  if (!res || res->status != 200) return "";
  return nlohmann::json::parse(res->body).value("token", "");
}

// The operator's token from the operations API on server_port; "" when the
// sign-in fails.
inline std::string OperatorToken(uint16_t server_port, const std::string& email, const std::string& password) {
  TestClient c("127.0.0.1", server_port);
  const nlohmann::json body = {{"email", email}, {"password", password}};
  auto res = c.Post("/api/v1/auth/login", body.dump(), "application/json");
  if (!res || res->status != 200) return "";
  return nlohmann::json::parse(res->body)["data"].value("token", "");
}

}  // namespace lorvane::testing
