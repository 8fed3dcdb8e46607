// Collector: in-memory hourly activity counters that a background flusher
// adds to `hourly_stats`. Safe to use from several threads: counting and
// flushing hold one lock, so counting waits while a flush writes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "stats/duration_histogram.h"
#include "store/hourly_stats.h"
#include "store/store.h"
#include "util/error.h"
#include "util/stop_signal.h"
#include "util/timefmt.h"

namespace lorvane::stats {

class Collector {
 public:
  // Writes one bucket's counts into the stored hour (adding to what is
  // there); an error keeps the bucket for the next flush.
  using Writer = std::function<util::Status(const store::HourlyStat&)>;
  using NowFunc = std::function<util::TimePoint()>;

  // Flushes into store.MergeHourlyStats. The store must outlive the
  // collector.
  explicit Collector(store::Store& store);
  // For tests: any writer and clock.
  Collector(Writer writer, NowFunc now);

  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Each counts one event into the bucket of the current UTC hour.
  void IncGitCommits();
  void IncHashBlocks();
  // On success also updates the average duration and the counter of the
  // action ("added", "modified", "deleted", "renamed"; others count in none).
  void RecordOWUI(bool success, int64_t duration_ms, std::string_view action);
  void RecordLR(bool success, int64_t duration_ms);
  void IncAuditAlerts();

  // Flushes every interval until stop is raised, then flushes once more and
  // returns. Blocks the calling thread.
  void StartFlusher(const util::StopSignal& stop,
                    std::chrono::milliseconds interval = std::chrono::seconds(60));

  // Writes every bucket in memory; written buckets are dropped, failed ones
  // kept (their counts go out with a later flush).
  void Flush();

  // Copy of the buckets still in memory, keyed by hour.
  std::map<util::TimePoint, store::HourlyStat> Pending() const;

  // Durations of the engine operations recorded since start, for engine
  // "owui" or "lightrag" (anything else: "lightrag") and the outcome.
  HistogramSnapshot EngineDurations(std::string_view engine, bool success) const;

 private:
  store::HourlyStat& currentBucket();  // requires mu_

  mutable std::mutex mu_;
  std::map<util::TimePoint, store::HourlyStat> stats_;
  DurationHistogram owui_ok_, owui_failed_, lr_ok_, lr_failed_;
  Writer writer_;
  NowFunc now_;
};

}  // namespace lorvane::stats
