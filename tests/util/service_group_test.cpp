#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "util/service_group.h"
#include "util/stop_signal.h"

namespace lorvane::util {
namespace {

using namespace std::chrono_literals;

// Loops that write after their stop signal (a last flush) have finished
// writing when Join or JoinAll returns.
TEST(ServiceGroup, JoinWaitsForLoopsToFinishTheirLastWrite) {
  StopSignal watcher_stop, stop;
  std::mutex mu;
  std::vector<std::string> ended;
  auto loop = [&](const StopSignal& signal, std::string name) {
    return [&, name] {
      signal.Wait();
      std::this_thread::sleep_for(20ms);  // a slow last flush
      std::lock_guard<std::mutex> lock(mu);
      ended.push_back(name);
    };
  };
  ServiceGroup group;
  group.Start("flusher", loop(stop, "flusher"));
  group.Start("watcher", loop(watcher_stop, "watcher"));
  group.Start("commit-worker", loop(stop, "commit-worker"));
  EXPECT_EQ(group.Running(), (std::vector<std::string>{"flusher", "watcher", "commit-worker"}));

  watcher_stop.Raise();
  group.Join("watcher");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(ended, std::vector<std::string>{"watcher"});
  }
  EXPECT_EQ(group.Running(), (std::vector<std::string>{"flusher", "commit-worker"}));
  group.Join("unknown");

  stop.Raise();
  group.JoinAll();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_TRUE(group.Running().empty());
}

TEST(ServiceGroup, DestructionJoinsWhatStillRuns) {
  std::atomic<bool> finished{false};
  StopSignal stop;
  {
    ServiceGroup group;
    group.Start("loop", [&] {
      while (!stop.WaitFor(1ms)) {
      }
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    stop.Raise();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace lorvane::util
