#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/cron.h"
#include "util/cron_scheduler.h"

namespace lorvane::util {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using TimePoint = system_clock::time_point;

// Sets the process time zone for one test and restores it afterwards.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    SetZone("UTC");
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_tz_;
};

// "2024-01-15 10:30[:ss]" in local time.
TimePoint Local(const std::string& text) {
  struct tm tm = {};
  tm.tm_isdst = -1;
  std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &tm.tm_sec);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return system_clock::from_time_t(mktime(&tm));
}

std::string Show(TimePoint t) {
  time_t secs = system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %a %Z", &tm);
  return buf;
}

std::string NextText(const char* expr, const std::string& after) {
  auto parsed = CronExpr::Parse(expr);
  if (!parsed) return "parse error: " + parsed.error().text();
  auto next = parsed->Next(Local(after));
  if (!next) return "next error: " + next.error().text();
  time_t secs = system_clock::to_time_t(*next);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

using CronNextTest = LocalZoneTest;

TEST_F(CronNextTest, FindsFirstActivationStrictlyAfterStart) {
  struct Case {
    const char* expr;
    const char* after;  // 2024-01-15 is a Monday
    const char* want;
  } cases[] = {
      {"* * * * *", "2024-01-15 10:30:00", "2024-01-15 10:31"},
      {"* * * * *", "2024-01-15 10:30:59", "2024-01-15 10:31"},
      {"30 10 * * *", "2024-01-15 10:30:00", "2024-01-16 10:30"},
      {"30 10 * * *", "2024-01-15 10:29:59", "2024-01-15 10:30"},
      {"*/15 * * * *", "2024-01-15 10:30:00", "2024-01-15 10:45"},
      {"5-10/2 * * * *", "2024-01-15 10:30:00", "2024-01-15 11:05"},
      {"5-10/2 * * * *", "2024-01-15 11:07:00", "2024-01-15 11:09"},
      {"50/5 * * * *", "2024-01-15 10:51:00", "2024-01-15 10:55"},
      {"0,20,40 * * * *", "2024-01-15 10:30:00", "2024-01-15 10:40"},
      {"0 9-17/4 * * *", "2024-01-15 10:30:00", "2024-01-15 13:00"},
      {"0 9-17/4 * * *", "2024-01-15 17:00:00", "2024-01-16 09:00"},
      {"0 0 1 * *", "2024-01-15 10:30:00", "2024-02-01 00:00"},
      {"0 0 1 mar,Jun *", "2024-01-15 10:30:00", "2024-03-01 00:00"},
      {"0 0 1 JUL-dec/3 *", "2024-08-01 00:00:00", "2024-10-01 00:00"},
      {"59 23 31 12 *", "2024-01-15 10:30:00", "2024-12-31 23:59"},
      {"0 0 1 1 *", "2024-12-31 23:59:00", "2025-01-01 00:00"},
      {"0 0 29 2 *", "2024-01-15 10:30:00", "2024-02-29 00:00"},
      {"0 0 29 2 *", "2025-03-01 00:00:00", "2028-02-29 00:00"},
      {"0 0 31 * *", "2024-04-01 00:00:00", "2024-05-31 00:00"},
      // Day of week: names, 0 and 7 for Sunday, ranges running up to 7.
      {"0 12 * * sat", "2024-01-15 10:30:00", "2024-01-20 12:00"},
      {"0 12 * * 0", "2024-01-15 10:30:00", "2024-01-21 12:00"},
      {"0 12 * * 7", "2024-01-15 10:30:00", "2024-01-21 12:00"},
      {"0 12 * * 6-7", "2024-01-20 13:00:00", "2024-01-21 12:00"},
      {"0 12 * * Mon-FRI", "2024-01-19 13:00:00", "2024-01-22 12:00"},
      {"0 12 * * */3", "2024-01-15 13:00:00", "2024-01-17 12:00"},
      // Only the restricted day field counts when the other is "*".
      {"0 0 13 * *", "2024-01-15 10:30:00", "2024-02-13 00:00"},
      {"0 0 * * 5", "2024-01-15 10:30:00", "2024-01-19 00:00"},
      // Both restricted: either one matches.
      {"0 3 1-7 * 6", "2024-01-08 04:00:00", "2024-01-13 03:00"},
      {"0 3 1-7 * 6", "2024-01-13 04:00:00", "2024-01-20 03:00"},
      {"0 3 1-7 * 6", "2024-01-27 04:00:00", "2024-02-01 03:00"},
      {"0 3 1-7 * 6", "2024-02-01 04:00:00", "2024-02-02 03:00"},
      {"0 0 */10 * 1", "2024-01-15 10:30:00", "2024-01-21 00:00"},
      {"0 0 */10 * 1", "2024-01-21 00:00:00", "2024-01-22 00:00"},
      // Extra blanks between fields are fine.
      {"  0\t12  * * *  ", "2024-01-15 10:30:00", "2024-01-15 12:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextText(c.expr, c.after), c.want) << c.expr << " after " << c.after;
  }
}

TEST_F(CronNextTest, ExpressionThatNeverFiresIsAnError) {
  auto expr = CronExpr::Parse("0 0 30 2 *");
  ASSERT_TRUE(expr.has_value());
  auto next = expr->Next(Local("2024-01-15 10:30:00"));
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().Is(ErrorKind::kNotFound));
}

TEST_F(CronNextTest, SkipsMissingLocalTimesAndFiresRepeatedOnesOnce) {
  SetZone("Europe/Berlin");
  // Without zone data the zone reads as UTC; there is nothing to test then.
  time_t summer = system_clock::to_time_t(std::chrono::sys_days(2024y / 7 / 1));
  struct tm tm;
  localtime_r(&summer, &tm);
  if (tm.tm_gmtoff != 2 * 3600) GTEST_SKIP() << "no time zone data for Europe/Berlin";

  using std::chrono::sys_days;
  // 2024-03-31 02:00 CET jumps to 03:00 CEST; 2024-10-27 03:00 CEST falls
  // back to 02:00 CET. Instants are given in UTC.
  struct Case {
    const char* expr;
    TimePoint after;
    TimePoint want;
  } cases[] = {
      // 02:30 does not exist on March 31: the next day's 02:30 CEST.
      {"30 2 * * *", sys_days(2024y / 3 / 30) + 2h, sys_days(2024y / 4 / 1) + 30min},
      // From 01:45 CET the half hours 02:00 and 02:30 are missing.
      {"*/30 * * * *", sys_days(2024y / 3 / 31) + 45min, sys_days(2024y / 3 / 31) + 1h},
      // 02:30 on October 27 happens twice: it fires at the first (CEST) one...
      {"30 2 * * *", sys_days(2024y / 10 / 26) + 22h, sys_days(2024y / 10 / 27) + 30min},
      // ...and not at the second (CET) one.
      {"30 2 * * *", sys_days(2024y / 10 / 27) + 30min, sys_days(2024y / 10 / 28) + 1h + 30min},
      {"0 * * * *", sys_days(2024y / 10 / 27), sys_days(2024y / 10 / 27) + 2h},
      // In the repeated hour, a wall-clock minute that already passed once is
      // not run again.
      {"*/15 * * * *", sys_days(2024y / 10 / 27) + 1h + 5min, sys_days(2024y / 10 / 27) + 2h},
  };
  for (const auto& c : cases) {
    auto expr = CronExpr::Parse(c.expr);
    ASSERT_TRUE(expr.has_value()) << c.expr;
    auto next = expr->Next(c.after);
    ASSERT_TRUE(next.has_value()) << c.expr << ": " << next.error().text();
    EXPECT_EQ(*next, c.want) << c.expr << " after " << Show(c.after) << ": got " << Show(*next)
                             << ", want " << Show(c.want);
  }
}

TEST(CronParse, RejectsMalformedExpressionsNamingTheField) {
  struct Case {
    const char* expr;
    const char* field;  // expected in the message
  } cases[] = {
      {"", "5 fields"},
      {"* * * *", "5 fields"},
      {"* * * * * *", "5 fields"},
      {"@daily", "5 fields"},
      {"60 * * * *", "minute"},
      {"-1 * * * *", "minute"},
      {"a * * * *", "minute"},
      {"5-1 * * * *", "minute"},
      {"1,,2 * * * *", "minute"},
      {"1, * * * *", "minute"},
      {"*/0 * * * *", "minute"},
      {"*/61 * * * *", "minute"},
      {"1-5/ * * * *", "minute"},
      {"2-5/26666666666666666666 * * * *", "minute"},  // a step too long to read overflowed
      {"1.5 * * * *", "minute"},
      {"* 24 * * *", "hour"},
      {"* */x * * *", "hour"},
      {"* 1-2-3 * * *", "hour"},
      {"* * 0 * *", "day-of-month"},
      {"* * 32 * *", "day-of-month"},
      {"* * MON * *", "day-of-month"},
      {"* * * 13 *", "month"},
      {"* * * 0 *", "month"},
      {"* * * FOO *", "month"},
      {"* * * JANUARY *", "month"},
      {"* * * * 8", "day-of-week"},
      {"* * * * MON-FOO", "day-of-week"},
      {"* * * * 1/", "day-of-week"},
      {"* * * * *-1", "day-of-week"},
  };
  for (const auto& c : cases) {
    auto expr = CronExpr::Parse(c.expr);
    ASSERT_FALSE(expr.has_value()) << c.expr;
    EXPECT_TRUE(expr.error().Is(ErrorKind::kInvalid)) << c.expr;
    EXPECT_NE(expr.error().text().find(c.field), std::string::npos)
        << c.expr << ": " << expr.error().text();
  }  // Outside bytes are quoted in the message, whatever they are.
  auto bad_bytes = CronExpr::Parse("\xff\xc0 * * * *");
  ASSERT_FALSE(bad_bytes.has_value());
  EXPECT_EQ(bad_bytes.error().text(),
            "invalid cron expression \"\\x{ff}\\x{c0} * * * *\": minute field \"\\x{ff}\\x{c0}\": "
            "bad value \"\\x{ff}\\x{c0}\"");
}

// A wall clock that only moves when the test sets it.
class FakeClock {
 public:
  explicit FakeClock(TimePoint t) : now_(t) {}
  TimePoint Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }

 private:
  std::mutex mu_;
  TimePoint now_;
};

// Polls cond for up to five seconds.
template <class Cond>
bool Eventually(Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

class CronSchedulerTest : public LocalZoneTest {
 protected:
  // The scheduler polls the fake clock every millisecond, so a step of the
  // clock is seen at once.
  CronScheduler::Options FakeOptions() {
    return {.now = [this] { return clock_.Now(); }, .max_sleep = 1ms};
  }
  FakeClock clock_{Local("2024-01-15 10:02:00")};
};

TEST_F(CronSchedulerTest, RunsJobAtEachActivationAndCoalescesMissedOnes) {
  CronScheduler scheduler(FakeOptions());
  std::atomic<int> runs{0};
  auto id = scheduler.Add("*/5 * * * *", "tick", [&] { runs++; });
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(scheduler.NextActivation(*id), Local("2024-01-15 10:05:00"));
  scheduler.Start();

  clock_.Set(Local("2024-01-15 10:04:59"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 0);

  clock_.Set(Local("2024-01-15 10:05:00"));
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  EXPECT_EQ(scheduler.NextActivation(*id), Local("2024-01-15 10:10:00"));

  // Jumping over four activations runs the job once, not four times.
  clock_.Set(Local("2024-01-15 10:31:00"));
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
  EXPECT_EQ(scheduler.NextActivation(*id), Local("2024-01-15 10:35:00"));

  // A clock set back moves the next activation back with it.
  clock_.Set(Local("2024-01-15 09:00:00"));
  EXPECT_TRUE(Eventually(
      [&] { return scheduler.NextActivation(*id) == Local("2024-01-15 09:05:00"); }));
  scheduler.Stop();
  EXPECT_TRUE(scheduler.WaitForRunningJobs(5s));
  EXPECT_EQ(runs, 2);
}

TEST_F(CronSchedulerTest, LongJobDoesNotDelayOthers) {
  CronScheduler scheduler(FakeOptions());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_runs{0}, fast_runs{0};
  ASSERT_TRUE(scheduler.Add("*/5 * * * *", "slow", [&, released] {
    slow_runs++;
    released.wait();
  }).has_value());
  ASSERT_TRUE(scheduler.Add("*/5 * * * *", "fast", [&] { fast_runs++; }).has_value());
  scheduler.Start();

  clock_.Set(Local("2024-01-15 10:05:00"));
  ASSERT_TRUE(Eventually([&] { return fast_runs == 1 && slow_runs == 1; }));
  clock_.Set(Local("2024-01-15 10:10:00"));
  ASSERT_TRUE(Eventually([&] { return fast_runs == 2; }));

  release.set_value();
  scheduler.Stop();
  EXPECT_TRUE(scheduler.WaitForRunningJobs(5s));
}

TEST_F(CronSchedulerTest, StopDoesNotWaitForRunningJobsAndStartsNoMore) {
  CronScheduler scheduler(FakeOptions());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  ASSERT_TRUE(scheduler.Add("*/5 * * * *", "job", [&, released] {
    runs++;
    released.wait();
  }).has_value());
  scheduler.Start();
  clock_.Set(Local("2024-01-15 10:05:00"));
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));

  // The job is blocked; Stop must return anyway.
  scheduler.Stop();
  scheduler.Stop();
  EXPECT_FALSE(scheduler.WaitForRunningJobs(0ms));
  clock_.Set(Local("2024-01-15 10:10:00"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 1);

  release.set_value();
  EXPECT_TRUE(scheduler.WaitForRunningJobs(5s));
}

TEST_F(CronSchedulerTest, RemovedJobDoesNotRunAndBadExpressionIsRejected) {
  CronScheduler scheduler(FakeOptions());
  std::atomic<int> kept{0}, removed{0};
  auto keep_id = scheduler.Add("*/5 * * * *", "kept", [&] { kept++; });
  auto remove_id = scheduler.Add("*/5 * * * *", "removed", [&] { removed++; });
  ASSERT_TRUE(keep_id.has_value() && remove_id.has_value());
  EXPECT_NE(*keep_id, *remove_id);

  auto bad = scheduler.Add("61 * * * *", "bad", [] {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalid));

  EXPECT_TRUE(scheduler.Remove(*remove_id));
  EXPECT_FALSE(scheduler.Remove(*remove_id));
  EXPECT_EQ(scheduler.NextActivation(*remove_id), std::nullopt);
  ASSERT_EQ(scheduler.Jobs().size(), 1u);
  EXPECT_EQ(scheduler.Jobs()[0].name, "kept");

  scheduler.Start();
  // Both would fall due in the same pass, so once the kept job ran, the
  // removed one would have too.
  clock_.Set(Local("2024-01-15 10:05:00"));
  ASSERT_TRUE(Eventually([&] { return kept == 1; }));
  scheduler.Stop();
  EXPECT_TRUE(scheduler.WaitForRunningJobs(5s));
  EXPECT_EQ(removed, 0);
}

// Each run has a thread of the scheduler's own: not the caller's, joined
// once it ended, and waited for by the destructor while it still runs.
TEST_F(CronSchedulerTest, JobsRunOnOwnedThreadsThatAreJoined) {
  std::atomic<bool> finished{false};
  std::promise<std::thread::id> ran_on;
  {
    CronScheduler scheduler(FakeOptions());
    std::atomic<int> runs{0};
    ASSERT_TRUE(scheduler.Add("*/5 * * * *", "job", [&] {
      if (runs++ == 0) {
        ran_on.set_value(std::this_thread::get_id());
        return;
      }
      // A job may stop its own scheduler.
      scheduler.Stop();
      std::this_thread::sleep_for(50ms);
      finished = true;
    }).has_value());
    scheduler.Start();
    clock_.Set(Local("2024-01-15 10:05:00"));
    ASSERT_TRUE(Eventually([&] { return runs == 1; }));
    EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
    EXPECT_TRUE(scheduler.WaitForRunningJobs(5s));
    EXPECT_EQ(scheduler.JobThreads(), 0u);

    clock_.Set(Local("2024-01-15 10:10:00"));
    ASSERT_TRUE(Eventually([&] { return runs == 2; }));
    EXPECT_EQ(scheduler.JobThreads(), 1u);
  }
  EXPECT_TRUE(finished) << "the destructor waits for the running job";
}

// Shutdown stops the scheduling and waits for a running job up to its bound.
TEST_F(CronSchedulerTest, ShutdownWaitsForARunningJobUpToItsBound) {
  CronScheduler scheduler(FakeOptions());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  ASSERT_TRUE(scheduler.Add("*/5 * * * *", "job", [&, released] {
    runs++;
    released.wait();
  }).has_value());
  scheduler.Start();
  clock_.Set(Local("2024-01-15 10:05:00"));
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));

  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(scheduler.Shutdown(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
  release.set_value();
  EXPECT_TRUE(scheduler.Shutdown(5s));
  EXPECT_EQ(scheduler.JobThreads(), 0u);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace lorvane::util
