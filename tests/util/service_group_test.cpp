/*
 * Checks ServiceGroup both as a holder of named threads (Start, Join, JoinAll) and as a supervisor
 * of services with start and stop steps (Add, AddLoop, StartAll, StopAll). Loops wait on a
 * StopSignal and then do slow last work, so a join that returns early shows up as a missing entry.
 * The supervisor tests append steps to a shared Trace and compare the whole sequence, which pins
 * down the order across threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "util/cron_scheduler.h"
#include "util/service_group.h"
#include "util/stop_signal.h"

namespace lorvane::util {
namespace {

using namespace std::chrono_literals;

// Loops that write after their stop signal (a last flush) have finished
// writing when Join or JoinAll returns.
TEST(ServiceGroup, JoinWaitsForLoopsToFinishTheirLastWrite) {
  // Two signals let the watcher end alone while the other loops keep waiting.
  StopSignal watcher_stop, stop;
  std::mutex mu;
  std::vector<std::string> ended;
  auto loop = [&](const StopSignal& signal, std::string name) {
    // The name is copied because the parameter is gone by the time the thread runs the returned
    // function.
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
  // Joining a name that was never started must return and not block.
  group.Join("unknown");

  stop.Raise();
  group.JoinAll();
  std::lock_guard<std::mutex> lock(mu);
  // Only the count is checked: flusher and commit-worker wake on the same signal and may finish in
  // either order.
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
    // The group was given no signal for this loop, so it must be raised before the scope ends or
    // the join in the destructor would never finish.
    stop.Raise();
  }
  EXPECT_TRUE(finished);
}

// A trace of start and stop steps, shared by the registered services.
class Trace {
 public:
  void Add(std::string step) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> Steps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }

 private:
  // Mutable so that the const Steps can lock it while loop and job threads may be adding.
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

// Registers a service whose start and stop each leave one step. The start is recorded before it
// can fail, so a failing service still shows "start". The callbacks hold the trace by reference,
// so it must be declared before the group, whose destructor may still run them.
void AddTraced(ServiceGroup& group, Trace& trace, const std::string& name, bool fails = false) {
  group.Add(
      name,
      [&trace, name, fails]() -> Status {
        trace.Add("start " + name);
        if (fails) return Fail("port in use");
        return {};
      },
      [&trace, name] { trace.Add("stop " + name); });
}

TEST(ServiceGroupSupervisor, StartsInRegistrationOrderAndStopsInReverse) {
  Trace trace;
  ServiceGroup group;
  AddTraced(group, trace, "store");
  group.AddLoop("loop", [&](const StopSignal& stop) {
    stop.Wait();
    std::this_thread::sleep_for(10ms);  // a last flush after the signal
    trace.Add("loop ended");
  });
  ASSERT_TRUE(group.StartAll().has_value());
  // Services registered later (after their dependencies started) start in
  // a later call; the stop still reverses the whole start order.
  AddTraced(group, trace, "http");
  ASSERT_TRUE(group.StartAll().has_value());
  EXPECT_EQ(group.Started(), (std::vector<std::string>{"store", "loop", "http"}));

  group.StopAll();
  // A second stop must add no steps, which the exact comparison below would reveal.
  group.StopAll();
  // The loop records nothing when it starts, so its place in the order shows only at the stop:
  // http, then loop, then store.
  EXPECT_EQ(trace.Steps(), (std::vector<std::string>{"start store", "start http", "stop http", "loop ended",
                                                      "stop store"}));
  EXPECT_TRUE(group.Started().empty());
  EXPECT_TRUE(group.Running().empty()) << "the loop's thread is joined by its stop";
}

TEST(ServiceGroupSupervisor, FailedStartStopsWhatAlreadyStartedAndStartsNothingMore) {
  Trace trace;
  StopSignal shared;
  ServiceGroup group;
  AddTraced(group, trace, "store");
  group.AddLoop("commit-worker", [&](const StopSignal& stop) {
    stop.Wait();
    trace.Add("commit-worker ended");
  }, &shared);
  AddTraced(group, trace, "http", /*fails=*/true);
  AddTraced(group, trace, "prober");

  auto started = group.StartAll();
  ASSERT_FALSE(started.has_value());
  // The error carries the name of the service that failed in front of its own message.
  EXPECT_EQ(started.error().text(), "http: port in use");
  // The loop was given this outside signal through AddLoop's last argument, and undoing the start
  // raises it.
  EXPECT_TRUE(shared.Raised());
  // There is no "stop http" because its start failed, and prober, registered after it, has no
  // steps at all.
  EXPECT_EQ(trace.Steps(), (std::vector<std::string>{"start store", "start http", "commit-worker ended",
                                                      "stop store"}));
  EXPECT_TRUE(group.Started().empty());
  EXPECT_TRUE(group.Running().empty());
  EXPECT_FALSE(group.StartAll().has_value());
  EXPECT_EQ(trace.Steps().size(), 4u) << "a failed group starts nothing again";
}

TEST(ServiceGroupSupervisor, DestructionStopsWhatStarted) {
  Trace trace;
  {
    ServiceGroup group;
    AddTraced(group, trace, "a");
    AddTraced(group, trace, "b");
    ASSERT_TRUE(group.StartAll().has_value());
  }
  EXPECT_EQ(trace.Steps(), (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
}

// The scheduler's service: its stop waits for a job still running (up to a
// bound) before the services registered before it are stopped.
TEST(ServiceGroupSupervisor, StopWaitsForARunningCronJob) {
  using Clock = std::chrono::system_clock;
  // Starting on a full hour puts the clock exactly on a minute boundary, so the later jump of one
  // minute lands on the next time that "* * * * *" matches.
  const Clock::time_point start = std::chrono::floor<std::chrono::hours>(Clock::now());
  // The scheduler's clock stands still until the test stores a new value. It is atomic because the
  // scheduler may read it from another thread.
  std::atomic<Clock::rep> now{start.time_since_epoch().count()};
  CronScheduler cron({.now = [&] { return Clock::time_point(Clock::duration(now.load())); },
                      .max_sleep = 1ms});
  Trace trace;
  std::atomic<bool> job_started{false};
  ASSERT_TRUE(cron.Add("* * * * *", "audit", [&] {
    // Set before the sleep, so the test can call StopAll while the job still has most of its 100
    // ms to go.
    job_started = true;
    std::this_thread::sleep_for(100ms);
    trace.Add("job ended");
  }).has_value());

  ServiceGroup group;
  AddTraced(group, trace, "store");
  group.Add(
      "cron",
      [&]() -> Status {
        cron.Start();
        return {};
      },
      [&] { EXPECT_TRUE(cron.Shutdown(10s)); });
  ASSERT_TRUE(group.StartAll().has_value());
  now = (start + 1min).time_since_epoch().count();
  // The limit on the wait uses the steady clock, since the scheduler's own clock no longer moves.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!job_started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(job_started);

  group.StopAll();
  EXPECT_EQ(trace.Steps(), (std::vector<std::string>{"start store", "job ended", "stop store"}));
  EXPECT_EQ(cron.JobThreads(), 0u) << "the ended run's thread is joined";
}

}  // namespace
}  // namespace lorvane::util
