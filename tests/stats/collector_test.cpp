/*
 * Checks that counts gathered in memory by hour reach the store complete and with the right
 * averages. A hand-moved clock chooses the hour, and a writer callback stands between the
 * collector and the store so that a test can make a write fail. Counts wait in Pending() until
 * Flush() hands them to the writer, either from the test itself or from a background thread. Tests
 * with a store then read the hours back, which also covers the merging of several flushes into one
 * row.
 */
#include "stats/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../store/store_fixture.h"

namespace lorvane::stats {
namespace {

using std::chrono::minutes;
using store::HourlyStat;
using store::testing::OpenStore;
using store::testing::TempDir;

util::TimePoint At(const char* s) { return util::ParseStoreTime(s).value(); }

// A clock the test moves by hand.
struct FakeClock {
  // Atomic because a flusher thread may read the time while the test thread uses the clock.
  std::atomic<util::TimePoint> now{At("2025-03-01 08:10:00.000Z")};
  // The returned function captures this, so the clock has to outlive the collector. The tests
  // declare it first for that reason.
  Collector::NowFunc Func() {
    return [this] { return now.load(); };
  }
};

// Writes through to a real store, failing the writes it is told to fail.
struct FlakyStore {
  explicit FlakyStore(store::Store& s) : store(s) {}
  Collector::Writer Writer() {
    return [this](const HourlyStat& stat) -> util::Status {
      writes++;
      // A failing call returns before it reaches the store, so nothing of that hour is written and
      // the collector must keep the counts itself.
      if (fail_next > 0) {
        fail_next--;
        return util::Fail("database is locked");
      }
      return store.Statistics().MergeHourlyStats(stat);
    };
  }
  store::Store& store;
  int fail_next = 0;
  int writes = 0;
};

TEST(Collector, AverageCountsOnlySuccesses) {
  FakeClock clock;
  Collector c([](const HourlyStat&) { return util::Ok(); }, clock.Func());
  // The 5000 ms failure must not move the average, and the unknown action must count as a trigger
  // and a success without adding to an action counter.
  c.RecordOWUI(true, 100, "added");
  c.RecordOWUI(false, 5000, "added");
  c.RecordOWUI(true, 201, "renamed");
  c.RecordOWUI(true, 30, "something-else");
  c.RecordLR(true, 10);
  c.RecordLR(true, 15);
  c.RecordLR(false, 99);
  c.IncGitCommits();
  c.IncHashBlocks();
  c.IncHashBlocks();
  c.IncAuditAlerts();

  auto pending = c.Pending();
  ASSERT_EQ(pending.size(), 1u);
  // Refers into the local copy, which is why Pending() is first stored in a variable.
  const HourlyStat& s = pending.begin()->second;
  EXPECT_EQ(s.time_bucket, At("2025-03-01 08:00:00.000Z"));
  EXPECT_EQ(s.owui_triggers, 4);
  EXPECT_EQ(s.owui_success, 3);
  EXPECT_EQ(s.owui_failed, 1);
  EXPECT_EQ(s.owui_avg_ms, 110);  // 150 after two, then (30 + 2*150) / 3
  EXPECT_EQ(s.owui_added, 1);
  EXPECT_EQ(s.owui_renamed, 1);
  EXPECT_EQ(s.owui_modified + s.owui_deleted, 0);
  EXPECT_EQ(s.lr_triggers, 3);
  EXPECT_EQ(s.lr_success, 2);
  EXPECT_EQ(s.lr_failed, 1);
  // Integer division: (10 + 15) / 2 gives 12, with the failed 99 left out.
  EXPECT_EQ(s.lr_avg_ms, 12);
  EXPECT_EQ(s.git_commits, 1);
  EXPECT_EQ(s.hash_blocks, 2);
  EXPECT_EQ(s.audit_alerts, 1);
}

TEST(Collector, TwoSuccessesOf100And201Average150) {
  FakeClock clock;
  Collector c([](const HourlyStat&) { return util::Ok(); }, clock.Func());
  c.RecordOWUI(true, 100, "modified");
  c.RecordOWUI(false, 1, "modified");
  c.RecordOWUI(true, 201, "modified");
  EXPECT_EQ(c.Pending().begin()->second.owui_avg_ms, 150);
  EXPECT_EQ(c.Pending().begin()->second.owui_success, 2);
}

// The stored hour describes the whole hour: several flushes within it add
// up, a failed write keeps its counts for the next flush, and other hours
// stay apart.
TEST(Collector, FlushesAddUpAcrossAnHourAndSurviveAFailedWrite) {
  TempDir dir;
  auto st = OpenStore(dir.str());
  ASSERT_TRUE(st);
  FakeClock clock;
  FlakyStore flaky(*st);
  Collector c(flaky.Writer(), clock.Func());

  c.RecordOWUI(true, 100, "added");
  c.RecordOWUI(true, 200, "added");
  c.Flush();
  EXPECT_TRUE(c.Pending().empty());

  clock.now = At("2025-03-01 08:30:00.000Z");
  c.RecordOWUI(true, 400, "modified");
  // One failure is enough, as a single hour is pending at this flush.
  flaky.fail_next = 1;
  c.Flush();  // fails: kept
  ASSERT_EQ(c.Pending().size(), 1u);
  // Lands in the hour kept after the failed write, so the next flush carries both. Being a
  // failure, it raises triggers and failed but not owui_modified.
  c.RecordOWUI(false, 1, "modified");
  c.IncGitCommits();

  clock.now = At("2025-03-01 09:05:00.000Z");  // next hour
  c.IncHashBlocks();
  // Writes two hours at once: the kept 08:00 counts and the new 09:00 one.
  c.Flush();
  EXPECT_TRUE(c.Pending().empty());

  // The end of the range is passed explicitly because the rows carry the fake clock's date, not
  // today's.
  auto got = st->Statistics().GetHourlyStats(3, At("2025-03-01 09:30:00.000Z"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  const HourlyStat& h8 = (*got)[0];
  EXPECT_EQ(h8.time_bucket, At("2025-03-01 08:00:00.000Z"));
  EXPECT_EQ(h8.owui_triggers, 4);
  EXPECT_EQ(h8.owui_success, 3);
  EXPECT_EQ(h8.owui_failed, 1);
  EXPECT_EQ(h8.owui_avg_ms, 233);  // (100 + 200 + 400) / 3
  EXPECT_EQ(h8.owui_added, 2);
  EXPECT_EQ(h8.owui_modified, 1);
  EXPECT_EQ(h8.git_commits, 1);
  EXPECT_EQ(h8.hash_blocks, 0);
  const HourlyStat& h9 = (*got)[1];
  EXPECT_EQ(h9.hash_blocks, 1);
  EXPECT_EQ(h9.owui_triggers, 0);
}

TEST(Collector, FlusherWritesPeriodicallyAndOnceMoreAtStop) {
  TempDir dir;
  auto st = OpenStore(dir.str());
  ASSERT_TRUE(st);
  FakeClock clock;
  FlakyStore flaky(*st);
  Collector c(flaky.Writer(), clock.Func());
  util::StopSignal stop;

  c.IncGitCommits();
  std::thread flusher([&] { c.StartFlusher(stop, std::chrono::milliseconds(20)); });
  // Polls for up to about a second (200 times 5 ms) instead of sleeping a fixed time, so a slow
  // machine does not fail the test.
  for (int i = 0; i < 200 && !c.Pending().empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(c.Pending().empty()) << "periodic flush did not run";

  c.IncGitCommits();  // counted just before stop
  stop.Raise();
  // Wait for the thread to end before looking, since its last flush may still be running after
  // Raise().
  flusher.join();
  EXPECT_TRUE(c.Pending().empty());
  auto got = st->Statistics().GetHourlyStats(1, clock.now.load());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  // The clock stood still, so both commits merge into one hour.
  EXPECT_EQ(got->front().git_commits, 2);
}

TEST(Collector, CountingFromManyThreadsLosesNothing) {
  TempDir dir;
  auto st = OpenStore(dir.str());
  ASSERT_TRUE(st);
  Collector c(*st);
  constexpr int kThreads = 8, kEach = 500;
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done) {
      c.Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        c.RecordOWUI(true, 10, "added");
        c.IncHashBlocks();
      }
    });
  }
  // The order matters: workers end first, then the flusher, and the last Flush() picks up what was
  // counted after the final background one.
  for (auto& w : workers) w.join();
  done = true;
  flusher.join();
  c.Flush();

  // The run may straddle an hour boundary; sum every bucket written.
  auto got = st->Statistics().GetHourlyStats(2);
  ASSERT_TRUE(got.has_value());
  int64_t triggers = 0, blocks = 0;
  for (const auto& h : *got) {
    triggers += h.owui_triggers;
    blocks += h.hash_blocks;
    // Every duration is 10, so the weighted average stays 10 however the flushes split the counts.
    EXPECT_EQ(h.owui_avg_ms, 10);
  }
  EXPECT_EQ(triggers, kThreads * kEach);
  EXPECT_EQ(blocks, kThreads * kEach);
}

}  // namespace
}  // namespace lorvane::stats
