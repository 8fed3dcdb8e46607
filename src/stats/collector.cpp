/*
 * Counts activity in a map of hourly buckets under mu_ and hands each bucket to a writer, by
 * default the store's merge. A bucket is erased once written, so later events of the same hour
 * start a new one, and the writer must add to the stored hour rather than replace it. Engine
 * durations also go into histograms, which are updated outside the lock and not cleared by a
 * flush.
 */
#include "stats/collector.h"

#include "logger/logger.h"
#include "store/ledger.h"

namespace lorvane::stats {

namespace {

// "2025-03-01 08:00": the hour of a bucket in log lines.
std::string HourText(util::TimePoint hour) { return util::FormatStoreTime(hour).substr(0, 16); }

// The running mean after one more success of duration_ms, n successes before.
int64_t NextAverage(int64_t avg, int64_t n, int64_t duration_ms) {
  // The earlier successes weigh in through their mean: 100 ms over 3 and a new 200 ms give (200 +
  // 300) / 4 = 125. Integer division drops any fraction.
  return (duration_ms + n * avg) / (n + 1);
}

}  // namespace

Collector::Collector(store::Store& store)
    : Collector([&store](const store::HourlyStat& s) { return store.Statistics().MergeHourlyStats(s); },
                [] { return util::Now(); }) {}

Collector::Collector(Writer writer, NowFunc now) : writer_(std::move(writer)), now_(std::move(now)) {}

store::HourlyStat& Collector::currentBucket() {
  const util::TimePoint hour = util::TruncateToHour(now_());
  auto [it, inserted] = stats_.try_emplace(hour);
  // The writer gets only the bucket, not the map key, so the bucket must carry its hour.
  if (inserted) it->second.time_bucket = hour;
  return it->second;
}

void Collector::IncGitCommits() {
  std::lock_guard lock(mu_);
  currentBucket().git_commits++;
}

void Collector::IncHashBlocks() {
  std::lock_guard lock(mu_);
  currentBucket().hash_blocks++;
}

void Collector::RecordOWUI(bool success, int64_t duration_ms, std::string_view action) {
  (success ? owui_ok_ : owui_failed_).Observe(duration_ms);
  std::lock_guard lock(mu_);
  store::HourlyStat& b = currentBucket();
  b.owui_triggers++;
  if (!success) {
    b.owui_failed++;
    return;
  }
  // Must come before owui_success is raised, as NextAverage expects the count without this event.
  // Failures have returned by now and leave the average alone.
  b.owui_avg_ms = NextAverage(b.owui_avg_ms, b.owui_success, duration_ms);
  b.owui_success++;
  if (action == store::kActionAdded) {
    b.owui_added++;
  } else if (action == store::kActionModified) {
    b.owui_modified++;
  } else if (action == store::kActionDeleted) {
    b.owui_deleted++;
  } else if (action == store::kActionRenamed) {
    b.owui_renamed++;
  }
}

void Collector::RecordLR(bool success, int64_t duration_ms) {
  (success ? lr_ok_ : lr_failed_).Observe(duration_ms);
  std::lock_guard lock(mu_);
  store::HourlyStat& b = currentBucket();
  b.lr_triggers++;
  if (!success) {
    b.lr_failed++;
    return;
  }
  b.lr_avg_ms = NextAverage(b.lr_avg_ms, b.lr_success, duration_ms);
  b.lr_success++;
}

HistogramSnapshot Collector::EngineDurations(std::string_view engine, bool success) const {
  if (engine == "owui") return (success ? owui_ok_ : owui_failed_).Snapshot();
  return (success ? lr_ok_ : lr_failed_).Snapshot();
}

void Collector::IncAuditAlerts() {
  std::lock_guard lock(mu_);
  currentBucket().audit_alerts++;
}

void Collector::Flush() {
  std::lock_guard lock(mu_);
  for (auto it = stats_.begin(); it != stats_.end();) {
    // A failed write does not stop the loop, so one bad hour does not hold back the others.
    if (auto st = writer_(it->second); !st) {
      logger::Error("[stats] 刷盘失败 {}: {}", HourText(it->first), st.error());
      ++it;
    } else {
      it = stats_.erase(it);
    }
  }
}

void Collector::StartFlusher(const util::StopSignal& stop, std::chrono::milliseconds interval) {
  while (!stop.WaitFor(interval)) Flush();
  // Writes what was counted since the last interval, which would otherwise be lost at shutdown.
  Flush();
}

std::map<util::TimePoint, store::HourlyStat> Collector::Pending() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace lorvane::stats
