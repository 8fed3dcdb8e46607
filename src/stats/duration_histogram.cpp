/*
 * Counts each duration in the first bucket whose bound holds it, using relaxed atomics and no
 * lock; Snapshot turns the buckets into running totals.
 */
#include "stats/duration_histogram.h"

#include <algorithm>

namespace lorvane::stats {

void DurationHistogram::Observe(int64_t duration_ms) {
  if (duration_ms < 0) duration_ms = 0;
  const double seconds = static_cast<double>(duration_ms) / 1000.0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    // Bounds are inclusive: 50 ms falls in the 0.05 bucket. 2000 s exceeds the last bound and
    // shows only in the count and sum.
    if (seconds <= kBounds[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  sum_ms_.fetch_add(duration_ms, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

HistogramSnapshot DurationHistogram::Snapshot() const {
  HistogramSnapshot s;
  s.upper_bounds.assign(kBounds.begin(), kBounds.end());
  uint64_t running = 0;
  // Buckets holding 2, 0, 3 come out as 2, 2, 5.
  for (const auto& b : buckets_) {
    running += b.load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // Read after the buckets, so count is never below the last bucket.
  s.count = std::max(count_.load(std::memory_order_relaxed), running);
  s.sum_seconds = static_cast<double>(sum_ms_.load(std::memory_order_relaxed)) / 1000.0;
  return s;
}

}  // namespace lorvane::stats
