/*
 * Checks hourly statistics at two levels: first the in-memory addition of two HourlyStat values,
 * then writing and reading them through a Store opened on a temporary directory. Sample builds
 * records whose counters all differ, so one equality check covers the whole row. The store tests
 * write with UpsertHourlyStats, which replaces an hour, or MergeHourlyStats, which adds to it, and
 * read back with GetHourlyStats, whose arguments are the number of hours to look back and the time
 * to look back from. Each store test starts on the fixture's fresh store.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "store/hourly_stats.h"
#include "store_fixture.h"

namespace lorvane::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::OpenStore;
using testing::TempDir;

// The text must be a valid store time, as the parse result is unwrapped without a check.
util::TimePoint At(const char* s) { return util::ParseStoreTime(s).value(); }

// Gives the fifteen counters the values base + 1 to base + 15, so a column written or read under
// the wrong name breaks equality. Base 0 yields 1 to 15 and base 100 yields 101 to 115, which
// share no value.
HourlyStat Sample(util::TimePoint hour, int64_t base) {
  HourlyStat s;
  s.time_bucket = hour;
  s.git_commits = base + 1;
  s.hash_blocks = base + 2;
  s.owui_triggers = base + 3;
  s.owui_success = base + 4;
  s.owui_failed = base + 5;
  s.owui_avg_ms = base + 6;
  s.owui_added = base + 7;
  s.owui_modified = base + 8;
  s.owui_deleted = base + 9;
  s.owui_renamed = base + 10;
  s.lr_triggers = base + 11;
  s.lr_success = base + 12;
  s.lr_failed = base + 13;
  s.lr_avg_ms = base + 14;
  s.audit_alerts = base + 15;
  return s;
}

TEST(HourlyStatAdd, SumsCountersAndWeighsAverages) {
  HourlyStat a;
  a.owui_success = 2;
  a.owui_avg_ms = 150;
  // No successes means no weight, so the merged LR average is that of b alone: (0*0 + 3*40) / 3 =
  // 40.
  a.lr_success = 0;
  a.lr_avg_ms = 0;
  a.git_commits = 1;
  HourlyStat b;
  b.owui_success = 1;
  b.owui_avg_ms = 300;
  b.lr_success = 3;
  b.lr_avg_ms = 40;
  b.git_commits = 4;
  AddHourlyStat(a, b);
  EXPECT_EQ(a.owui_success, 3);
  EXPECT_EQ(a.owui_avg_ms, 200);  // (2*150 + 300) / 3
  EXPECT_EQ(a.lr_success, 3);
  EXPECT_EQ(a.lr_avg_ms, 40);
  EXPECT_EQ(a.git_commits, 5);

  HourlyStat none = a;
  AddHourlyStat(none, HourlyStat{});  // nothing new keeps the average
  EXPECT_EQ(none, a);
}

class HourlyStatsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = OpenStore(dir_.str());
    ASSERT_TRUE(st_);
  }
  TempDir dir_;
  std::unique_ptr<Store> st_;
};

TEST_F(HourlyStatsStoreTest, UpsertWritesAllCountersAndReplacesThem) {
  const auto hour = At("2025-03-01 08:00:00.000Z");
  HourlyStat s = Sample(hour + minutes(17), 0);  // any time inside the hour
  ASSERT_TRUE(st_->Statistics().UpsertHourlyStats(s));
  // The second write differs in each counter. Adding instead of replacing would leave git_commits
  // at 1 + 101 = 102, not 101.
  HourlyStat again = Sample(hour, 100);
  ASSERT_TRUE(st_->Statistics().UpsertHourlyStats(again));

  auto got = st_->Statistics().GetHourlyStats(1, hour + minutes(30));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // A single row shows that 08:17 and 08:00 were stored under the same hour.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), again);
}

TEST_F(HourlyStatsStoreTest, MergeAddsToTheStoredHour) {
  const auto hour = At("2025-03-01 08:00:00.000Z");
  HourlyStat first;
  first.time_bucket = hour;
  first.owui_triggers = 2;
  first.owui_success = 2;
  first.owui_avg_ms = 150;
  first.hash_blocks = 5;
  ASSERT_TRUE(st_->Statistics().MergeHourlyStats(first));  // no record yet: written as is
  HourlyStat later;
  later.time_bucket = hour + minutes(59);
  later.owui_triggers = 2;
  later.owui_success = 1;
  later.owui_failed = 1;
  later.owui_avg_ms = 300;
  later.audit_alerts = 1;
  ASSERT_TRUE(st_->Statistics().MergeHourlyStats(later));

  auto got = st_->Statistics().GetHourlyStats(1, hour + minutes(30));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  const HourlyStat& h = got->front();
  EXPECT_EQ(h.time_bucket, hour);
  EXPECT_EQ(h.owui_triggers, 4);
  EXPECT_EQ(h.owui_success, 3);
  EXPECT_EQ(h.owui_failed, 1);
  // Successes are the weights, not triggers: (2*150 + 1*300) / 3 = 200, while weighing by the two
  // triggers on each side would give 225.
  EXPECT_EQ(h.owui_avg_ms, 200);
  EXPECT_EQ(h.hash_blocks, 5);
  EXPECT_EQ(h.audit_alerts, 1);
}

TEST_F(HourlyStatsStoreTest, GetHourlyStatsReturnsFromTheCutoffHourOldestFirst) {
  const auto now = At("2025-03-02 10:30:00.000Z");
  // Hours from 09:00 two days back to 10:00 today, written newest first.
  for (int back = 49; back >= 0; back--) {
    ASSERT_TRUE(st_->Statistics().UpsertHourlyStats(Sample(util::TruncateToHour(now) - hours(49 - back), 0)));
  }
  auto got = st_->Statistics().GetHourlyStats(24, now);
  ASSERT_TRUE(got.has_value());
  // 24 hours before 10:30 is 10:30 the day before, which is cut down to 10:00. Both end hours
  // count, hence 25 buckets and not 24.
  ASSERT_EQ(got->size(), 25u);
  EXPECT_EQ(got->front().time_bucket, At("2025-03-01 10:00:00.000Z"));
  EXPECT_EQ(got->back().time_bucket, At("2025-03-02 10:00:00.000Z"));
  for (size_t i = 1; i < got->size(); i++) {
    EXPECT_LT((*got)[i - 1].time_bucket, (*got)[i].time_bucket);
  }
}

// A week back from 10:30 spans 169 hour buckets; the cap of 168 drops the
// oldest, never the current hour.
TEST_F(HourlyStatsStoreTest, GetHourlyStatsCapsAtOneWeekKeepingTheNewest) {
  const auto now = At("2025-03-20 10:30:00.000Z");
  const auto hour = util::TruncateToHour(now);
  for (int h = 0; h < 200; h++) ASSERT_TRUE(st_->Statistics().UpsertHourlyStats(Sample(hour - hours(h), 0)));
  auto got = st_->Statistics().GetHourlyStats(168, now);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 168u);
  // Without the cap the first bucket would be hour - 168. Keeping the newest 168 leaves those from
  // 167 hours back up to the current one.
  EXPECT_EQ(got->front().time_bucket, hour - hours(167));
  EXPECT_EQ(got->back().time_bucket, hour);
}

}  // namespace
}  // namespace lorvane::store
