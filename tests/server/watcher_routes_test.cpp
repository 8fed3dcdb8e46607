// GET /watcher/status over real HTTP: the watcher's counters as read at the
// time of the request, zeros without a watcher, and the token required.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "server/server_harness.h"
#include "server/watcher_routes.h"
#include "store/store_fixture.h"
#include "support/temp_dir.h"

namespace lorvane::server {
namespace {

using json = nlohmann::ordered_json;
using testing::RunningServer;

class WatcherRoutesTest : public ::testing::Test {
 protected:
  // Must stay above store_: members are built in order and destroyed in reverse, so the folder
  // exists before the store opens and outlives its closing.
  lorvane::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_ = store::testing::OpenStore((dir_.path() / "data").string());
};

// Unwraps the envelope's data member. ASSERT cannot be used in a function that returns a value, so
// a missing answer is recorded as a failure and gives a null value.
json Data(const lorvane::testing::TestResult& r) {
  EXPECT_TRUE(r.has_value());
  if (!r) return json();
  EXPECT_EQ(r->status, 200) << r->body;
  return json::parse(r->body, nullptr, false)["data"];
}

TEST_F(WatcherRoutesTest, AnswersTheCountersOfEachRequestTime) {
  // Atomic because the server reads it while answering, on another thread than the test that
  // changes it. Declared before the server, so it outlives the callback that refers to it.
  std::atomic<int64_t> gaps{0};
  RunningServer server(*store_, [&](Server& s) {
    auto api = s.RouteGroup();
    // The callback supplies the numbers and is asked anew for each request, which the changed gaps
    // value below makes visible.
    RegisterWatcherRoutes(api, [&gaps] {
      watcher::WatcherMetrics m;
      m.state = watcher::WatcherState::kPaused;
      m.last_event_id = 120;
      m.events_read = 80;
      m.event_gaps = gaps.load();
      m.missed_events = gaps.load() * 7;
      m.cursor_resets = 1;
      m.refused_paths = 2;
      return m;
    });
  });
  auto client = server.Client();
  // The dump is compared as text, which fixes names, values and order of the members. This works
  // because json is the ordered variant here; the default one would sort the keys.
  EXPECT_EQ(Data(client.Get("/api/v1/watcher/status", RunningServer::Bearer())).dump(),
            R"({"available":true,"state":"paused","last_event_id":120,"events_read":80,"event_gaps":0,"missed_events":0,)"
            R"("cursor_resets":1,"refused_paths":2})");
  // Changed while the same server runs. The next answer must show 3 gaps and 3 * 7 = 21 missed
  // events, so nothing was kept from the first.
  gaps = 3;
  json later = Data(client.Get("/api/v1/watcher/status", RunningServer::Bearer()));
  EXPECT_EQ(later["event_gaps"], 3);
  EXPECT_EQ(later["missed_events"], 21);

  // The same route without a token must be refused, even though it only reports counters.
  auto anonymous = client.Get("/api/v1/watcher/status");
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(anonymous->status, 401);
}

TEST_F(WatcherRoutesTest, WithoutAWatcherReportsUnavailableAndZeros) {
  RunningServer server(*store_, [](Server& s) {
    auto api = s.RouteGroup();
    // A null source stands for a server without a watcher. The route is still registered and
    // answers 200, so a client can tell "no watcher" from an unknown path.
    RegisterWatcherRoutes(api, nullptr);
  });
  json data = Data(server.Client().Get("/api/v1/watcher/status", RunningServer::Bearer()));
  EXPECT_EQ(data["available"], false);
  EXPECT_EQ(data["state"], "stopped");
  // The counters must be present as zeros, not left out: a missing key would read as null, which
  // does not equal 0.
  for (const char* key : {"last_event_id", "events_read", "event_gaps", "missed_events", "cursor_resets",
                          "refused_paths"}) {
    EXPECT_EQ(data[key], 0) << key;
  }
}

}  // namespace
}  // namespace lorvane::server
