// DurationHistogram: how long operations took since the process started,
// in fixed buckets (Prometheus' cumulative form). Safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace lorvane::stats {

struct HistogramSnapshot {
  std::vector<double> upper_bounds;  // seconds, ascending; +Inf is implied
  std::vector<uint64_t> cumulative;  // operations at or below each bound
  uint64_t count = 0;                // all operations (the +Inf bucket)
  double sum_seconds = 0;
};

class DurationHistogram {
 public:
  // Upper bounds in seconds: uploads take from milliseconds (a small file
  // to Open WebUI) to many minutes (a LightRAG track).
  static constexpr std::array<double, 12> kBounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 1800};

  void Observe(int64_t duration_ms);
  HistogramSnapshot Snapshot() const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size()> buckets_{};  // not cumulative
  std::atomic<uint64_t> count_{0};
  std::atomic<int64_t> sum_ms_{0};
};

}  // namespace lorvane::stats
