// Tokens of a superuser that was deleted, or whose e-mail changed, stop
// working within the recheck time once the server requires live accounts.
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

  int Status(const recordbase::Record& account, const std::string& email) {
    nlohmann::ordered_json claims = {
        {"sub", account.Id()}, {"email", email}, {"exp", std::time(nullptr) + 3600}};
    lorvane::testing::Headers h = {
        {"Authorization", "Bearer " + util::SignJwtHS256(claims, testing::kHarnessSecret)}};
    auto r = server_.Client().Get("/api/v1/devices", h);
    return r ? r->status : 0;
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

}  // namespace
}  // namespace lorvane::server
