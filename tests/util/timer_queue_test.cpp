#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/timer_queue.h"

namespace lorvane::util {
namespace {

using namespace std::chrono_literals;

// Records which callbacks ran, in order, and lets the test wait for them.
class Log {
 public:
  TimerQueue::Callback Note(std::string name) {
    return [this, name] { Add(name); };
  }
  void Add(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      names_.push_back(name);
    }
    cv_.notify_all();
  }
  // Waits up to five seconds until `name` has run.
  bool WaitFor(const std::string& name) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] {
      return std::find(names_.begin(), names_.end(), name) != names_.end();
    });
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

std::vector<std::string> Keys(const std::vector<TimerQueue::Scheduled>& entries) {
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  return keys;
}

TEST(TimerQueue, FiresEntryAfterItsDelay) {
  Log log;  // outlives the queue, whose thread may still be notifying it
  TimerQueue queue;
  auto start = std::chrono::steady_clock::now();
  queue.Schedule("a", 20ms, log.Note("a"));
  ASSERT_TRUE(log.WaitFor("a"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(queue.Size(), 0u);
}

// A stale earlier deadline left in the heap would fire before the later one,
// so waiting for the later callback proves the earlier one is gone.
TEST(TimerQueue, ScheduleReplacesEntryOfSameKey) {
  Log log;
  TimerQueue queue;
  queue.Schedule("a", 10ms, log.Note("first"));
  auto replaced_at = std::chrono::steady_clock::now();
  queue.Schedule("a", 50ms, log.Note("second"));
  ASSERT_TRUE(log.WaitFor("second"));
  EXPECT_EQ(log.Names(), std::vector<std::string>{"second"});
  // The replacement keeps its own deadline, not the one it replaced.
  EXPECT_GE(std::chrono::steady_clock::now() - replaced_at, 50ms);

  // A replacement with an earlier deadline must wake the waiting thread.
  queue.Schedule("b", 1h, log.Note("late"));
  queue.Schedule("b", 10ms, log.Note("early"));
  ASSERT_TRUE(log.WaitFor("early"));
  EXPECT_EQ(queue.Size(), 0u);

  // Many replacements leave exactly one live entry.
  for (int i = 0; i < 1000; i++) queue.Schedule("c", 1h, log.Note("stale"));
  queue.Schedule("c", 5ms, log.Note("c"));
  ASSERT_TRUE(log.WaitFor("c"));
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"second", "early", "c"}));
}

TEST(TimerQueue, CancelRemovesEntry) {
  Log log;
  TimerQueue queue;
  queue.Schedule("a", 10ms, log.Note("a"));
  EXPECT_TRUE(queue.Cancel("a"));
  EXPECT_FALSE(queue.Cancel("a"));
  EXPECT_FALSE(queue.Cancel("never"));
  queue.Schedule("sentinel", 30ms, log.Note("sentinel"));
  ASSERT_TRUE(log.WaitFor("sentinel"));
  EXPECT_EQ(log.Names(), std::vector<std::string>{"sentinel"});
}

TEST(TimerQueue, FireRunsCallbackNowOnCallersThread) {
  TimerQueue queue;
  std::thread::id ran_on;
  int runs = 0;
  queue.Schedule("a", 1h, [&] {
    ran_on = std::this_thread::get_id();
    runs++;
  });
  EXPECT_TRUE(queue.Fire("a"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(queue.Fire("a"));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(queue.Snapshot().empty());
}

TEST(TimerQueue, SnapshotAndTakeAllListEntriesInDeadlineOrder) {
  TimerQueue queue;
  int runs = 0;
  auto before = std::chrono::steady_clock::now();
  queue.Schedule("late", 2h, [&] { runs += 10; });
  queue.Schedule("early", 1h, [&] { runs += 1; });
  queue.Schedule("late", 3h, [&] { runs += 100; });  // replaced, moves back
  auto after = std::chrono::steady_clock::now();

  auto snapshot = queue.Snapshot();
  EXPECT_EQ(Keys(snapshot), (std::vector<std::string>{"early", "late"}));
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_GE(snapshot[1].deadline, before + 3h);
  EXPECT_LE(snapshot[1].deadline, after + 3h);
  auto wall_in_3h = std::chrono::system_clock::now() + 3h;
  EXPECT_LE(snapshot[1].due, wall_in_3h);
  EXPECT_GE(snapshot[1].due, wall_in_3h - 5s);

  auto taken = queue.TakeAll();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].key, "early");
  EXPECT_EQ(taken[1].key, "late");
  EXPECT_EQ(runs, 0);
  for (auto& p : taken) p.callback();
  EXPECT_EQ(runs, 101);
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_FALSE(queue.Fire("early"));
}

TEST(TimerQueue, CallbackMayScheduleAndCancel) {
  Log log;
  TimerQueue queue;
  queue.Schedule("a", 5ms, [&] {
    log.Add("a");
    queue.Schedule("b", 5ms, log.Note("b"));
    queue.Cancel("c");
  });
  queue.Schedule("c", 50ms, log.Note("c"));
  queue.Schedule("d", 100ms, log.Note("d"));
  ASSERT_TRUE(log.WaitFor("b"));
  ASSERT_TRUE(log.WaitFor("d"));
  auto names = log.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "d"}));

  // An entry that reschedules itself runs again.
  int ticks = 0;
  std::function<void()> tick = [&] {
    if (++ticks < 3) {
      queue.Schedule("tick", 1ms, tick);
    } else {
      log.Add("ticked");
    }
  };
  queue.Schedule("tick", 1ms, tick);
  ASSERT_TRUE(log.WaitFor("ticked"));
  EXPECT_EQ(ticks, 3);
}

TEST(TimerQueue, ConcurrentSchedulersEachEntryFiresOnce) {
  TimerQueue queue;
  constexpr int kThreads = 4, kKeys = 200;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fired(kThreads * kKeys, 0);
  int total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; k++) {
        int slot = t * kKeys + k;
        auto note = [&, slot] {
          std::lock_guard<std::mutex> lock(mu);
          fired[slot]++;
          total++;
          cv.notify_all();
        };
        // Schedule, replace, and cancel a neighbour key to churn the heap.
        std::string key = std::to_string(slot);
        queue.Schedule(key, 1h, note);
        queue.Schedule(key, std::chrono::milliseconds(k % 7), note);
        queue.Schedule(key + "-x", 1ms, [] {});
        queue.Cancel(key + "-x");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
    return std::all_of(fired.begin(), fired.end(), [](int n) { return n >= 1; });
  }));
  EXPECT_TRUE(std::all_of(fired.begin(), fired.end(), [](int n) { return n == 1; }));
}

TEST(TimerQueue, StopKeepsEntriesForTakeAll) {
  Log log;
  TimerQueue queue;
  queue.Schedule("a", 10ms, log.Note("a"));
  queue.Stop();
  queue.Stop();
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(log.Names().empty());
  auto taken = queue.TakeAll();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].key, "a");
}

// On a manual clock nothing runs until time has moved past a deadline, and
// then only on RunDue's thread, in deadline order.
TEST(TimerQueue, ManualClockRunsDueEntriesInDeadlineOrder) {
  ManualClock clock;
  TimerQueue queue(clock);
  std::vector<std::string> ran;
  auto note = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };
  queue.Schedule("late", 1h, note("late"));
  queue.Schedule("b", 10s, note("b"));
  queue.Schedule("a", 5s, note("a"));
  // A callback may schedule an entry that is already due; it runs in the
  // same RunDue.
  queue.Schedule("chain", 10s, [&] {
    ran.push_back("chain");
    queue.Schedule("follow", 0s, note("follow"));
  });

  clock.Advance(4s);
  EXPECT_EQ(queue.RunDue(), 0u);
  auto snap = queue.Snapshot();
  ASSERT_EQ(snap.size(), 4u);
  EXPECT_EQ(snap[0].deadline - clock.Now(), 1s);

  // A replacement's window counts from the time it was scheduled.
  queue.Schedule("a", 8s, note("a2"));
  clock.Advance(6s);
  EXPECT_EQ(queue.RunDue(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "chain", "follow"}));
  clock.Advance(1s);
  EXPECT_EQ(queue.RunDue(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(queue.RunDue(), 1u);
  EXPECT_EQ(ran.back(), "a2");
  EXPECT_EQ(Keys(queue.Snapshot()), std::vector<std::string>{"late"});

  queue.Stop();
  clock.Advance(2h);
  EXPECT_EQ(queue.RunDue(), 0u);
  EXPECT_EQ(queue.Size(), 1u);
}

// A callback that stops its own queue ends the queue's thread once it
// returns; the destructor joins that thread.
TEST(TimerQueue, CallbackMayStopItsQueueAndTheDestructorJoins) {
  std::atomic<bool> finished{false};
  std::atomic<bool> later_ran{false};
  {
    TimerQueue queue;
    std::promise<void> stopped;
    queue.Schedule("stop", 0ms, [&] {
      queue.Stop();
      stopped.set_value();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    queue.Schedule("later", 10ms, [&] { later_ran = true; });
    stopped.get_future().wait();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(later_ran);
}

}  // namespace
}  // namespace lorvane::util
