// Tokens of a superuser that was deleted, or whose e-mail changed, stop
// working within the recheck time once the server requires live accounts,
// as the service always does; such a token cannot be refreshed either.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "server/middleware.h"
#include "server/server_harness.h"
#include "store/store_fixture.h"
#include "util/jwt.h"

namespace lorvane::server {
namespace {

class LiveAccountsTest : public ::testing::Test {
 protected:
  LiveAccountsTest()
      : store_(store::testing::OpenStore(dir_.str())),
        server_(*store_, [](Server& s) { s.RequireLiveAccounts(); }) {}

  recordbase::Record Account(const std::string& email) {
    auto r = store_->App().NewRecord("_superusers");
    EXPECT_TRUE(r);
    r->Set("email", email);
    r->SetPassword("Secret-Pass-123");
    EXPECT_TRUE(store_->App().Save(*r));
    return *r;
  }

  lorvane::testing::Headers Bearer(const recordbase::Record& account, const std::string& email) {
    nlohmann::ordered_json claims = {
        {"sub", account.Id()}, {"email", email}, {"exp", std::time(nullptr) + 3600}};
    return {{"Authorization", "Bearer " + util::SignJwtHS256(claims, testing::kHarnessSecret)}};
  }

  int Status(const recordbase::Record& account, const std::string& email) {
    auto r = server_.Client().Get("/api/v1/devices", Bearer(account, email));
    return r ? r->status : 0;
  }

  // Status and message of a token refresh.
  std::pair<int, std::string> Refresh(const lorvane::testing::Headers& h) {
    auto r = server_.Client().Post("/api/v1/auth/refresh", h, "", "application/json");
    if (!r) return {0, ""};
    auto body = nlohmann::json::parse(r->body, nullptr, false);
    return {r->status, body.is_object() && body["message"].is_string() ? body["message"].get<std::string>() : ""};
  }

  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  testing::RunningServer server_;
};

TEST_F(LiveAccountsTest, DeletedOrChangedAccountsLoseTheirTokens) {
  recordbase::Record gone = Account("gone@example.com");
  recordbase::Record moved = Account("moved@example.com");
  EXPECT_EQ(Status(gone, "gone@example.com"), 200);
  EXPECT_EQ(Status(moved, "moved@example.com"), 200);
  EXPECT_EQ(Status(moved, "someone-else@example.com"), 401);

  ASSERT_TRUE(store_->App().Delete(gone));
  moved.Set("email", "new@example.com");
  ASSERT_TRUE(store_->App().Save(moved));
  std::this_thread::sleep_for(kAccountRecheck + std::chrono::milliseconds(300));
  EXPECT_EQ(Status(gone, "gone@example.com"), 401);
  EXPECT_EQ(Status(moved, "moved@example.com"), 401);
  EXPECT_EQ(Status(moved, "new@example.com"), 200);
}

TEST_F(LiveAccountsTest, TokenOfADeletedAccountStopsWorkingAndCannotBeRefreshed) {
  recordbase::Record temp = Account("temp@example.com");
  const auto h = Bearer(temp, "temp@example.com");
  ASSERT_EQ(Status(temp, "temp@example.com"), 200);
  ASSERT_TRUE(store_->App().Delete(temp));

  // Right away the remembered token may still pass the middleware, but the
  // refresh looks the account up and refuses.
  auto [code, message] = Refresh(h);
  EXPECT_EQ(code, 401);
  EXPECT_TRUE(message == "用户不存在或已失效" || message == "invalid authorization token") << message;

  std::this_thread::sleep_for(kAccountRecheck + std::chrono::milliseconds(300));
  auto r = server_.Client().Get("/api/v1/devices", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(nlohmann::json::parse(r->body)["message"], "invalid authorization token");
  EXPECT_EQ(Refresh(h), std::make_pair(401, std::string("invalid authorization token")));
}

}  // namespace
}  // namespace lorvane::server
