/*
 * Checks the periodic audit: what one tick leaves behind, and how the loop starts and stops. The
 * compute callback supplies a result or an error, Tick stores it, and Stats and LastTick show it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ops/auto_audit.h"

namespace lorvane::ops {
namespace {

using namespace std::chrono_literals;

// A failed tick keeps the last good statistics and reports its error; the
// next good tick clears it.
TEST(AutoAudit, FailedTickKeepsTheLastGoodStatistics) {
  AutoAudit audit;
  // Before the first good tick there are no statistics, so callers must expect a null pointer.
  EXPECT_EQ(audit.Stats().stats, nullptr);
  int calls = 0;
  audit.SetCompute([&]() -> util::Result<nlohmann::ordered_json> {
    // Only the second call fails, so the good ticks carry the numbers 1 and 3.
    if (++calls == 2) return util::Fail("ledger unreadable");
    return nlohmann::ordered_json{{"tick", calls}};
  });
  audit.Tick();
  ASSERT_NE(audit.Stats().stats, nullptr);
  const util::TimePoint good_at = audit.Stats().at;
  EXPECT_NE(good_at, util::TimePoint{});
  EXPECT_EQ(audit.LastTick().err, "");

  audit.Tick();
  EXPECT_EQ((*audit.Stats().stats)["tick"], 1);
  // The time belongs to the statistics kept, not to the failed attempt.
  EXPECT_EQ(audit.Stats().at, good_at);
  EXPECT_EQ(audit.Stats().err, "ledger unreadable");
  EXPECT_EQ(audit.LastTick().err, "ledger unreadable");

  audit.Tick();
  EXPECT_EQ((*audit.Stats().stats)["tick"], 3);
  EXPECT_EQ(audit.Stats().err, "");
  EXPECT_EQ(audit.LastTick().err, "");
}

TEST(AutoAudit, RunTicksEachPeriodUntilStop) {
  AutoAudit audit(5ms);
  std::atomic<int> ticks{0};
  audit.SetCompute([&]() -> util::Result<nlohmann::ordered_json> { return nlohmann::ordered_json{{"n", ++ticks}}; });
  util::StopSignal stop;
  std::thread loop([&] { audit.Run(stop); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ticks < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  stop.Raise();
  // After the join no tick can still be running, so the count read below is final. The 20 ms wait
  // spans four periods.
  loop.join();
  EXPECT_GE(ticks, 3);
  const int after = ticks;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks, after);
}

}  // namespace
}  // namespace lorvane::ops
