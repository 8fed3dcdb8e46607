// The one slot budget shared by both ways in: handed tasks, posted jobs and
// slots held on a caller's thread never exceed it together, and a stop
// gives back the slots of tasks that never started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "worker/slot_pool.h"

namespace lorvane::worker::testing {
namespace {

using namespace std::chrono_literals;

struct Peak {
  std::atomic<int> running{0}, peak{0};
  void Enter() {
    int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
  }
  void Leave() { --running; }
};

TEST(SlotPoolBudget, PostedJobsHandedTasksAndHeldSlotsShareOneBudget) {
  Peak peak;
  std::atomic<int> done{0};
  SlotPool pool(2, [&](const Task&) {
    peak.Enter();
    std::this_thread::sleep_for(3ms);
    peak.Leave();
    ++done;
  });
  util::StopSignal stop;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      peak.Enter();
      std::this_thread::sleep_for(3ms);
      peak.Leave();
      ++done;
    }));
  }
  std::thread holder([&] {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(pool.Acquire());
      peak.Enter();
      std::this_thread::sleep_for(2ms);
      peak.Leave();
      pool.Release();
    }
  });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Submit(Task{}, stop));
  holder.join();
  ASSERT_TRUE(pool.WaitIdle(5s));
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(peak.peak.load(), 2);
  EXPECT_EQ(pool.Busy(), 0u);
  EXPECT_EQ(pool.Outstanding(), 0u);
}

TEST(SlotPoolBudget, StopDropsWaitingJobsAndGivesTheirSlotsBack) {
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  SlotPool pool(1, [&](const Task&) { ++ran; });
  ASSERT_TRUE(pool.Post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    ++ran;
  }));
  ASSERT_TRUE(pool.Post([&] { ++ran; }));
  ASSERT_TRUE(pool.Post([&] { ++ran; }));
  // The first job holds the only slot; the other two wait in the queue.
  for (int i = 0; i < 200 && pool.Busy() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.Busy(), 1u);
  std::thread stopper([&] { EXPECT_EQ(pool.Stop(), 2u); });
  std::this_thread::sleep_for(20ms);
  release = true;
  stopper.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(pool.Busy(), 0u);
  EXPECT_FALSE(pool.Post([] {}));
  EXPECT_FALSE(pool.Acquire());
  util::StopSignal stop;
  EXPECT_FALSE(pool.Submit(Task{}, stop));
  // A caller's own slot still runs after the stop (the dispatcher's flush).
  bool here = false;
  pool.RunHere([&] { here = true; });
  EXPECT_TRUE(here);
}

TEST(SlotPoolBudget, AStopWhileAJobWaitsForASlotDropsIt) {
  std::atomic<int> ran{0};
  SlotPool pool(1);
  ASSERT_TRUE(pool.Acquire());  // a caller holds the only slot
  ASSERT_TRUE(pool.Post([&] { ++ran; }));
  for (int i = 0; i < 200 && pool.Outstanding() == 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);  // the job waits for the slot
  pool.Stop();
  pool.Release();
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace lorvane::worker::testing
