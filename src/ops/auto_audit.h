// AutoAudit: the automatic audit. Every period it computes the dashboard
// statistics with the function it was given and keeps the last good
// result (with its time and cost, and the error of a failed tick after it)
// and the state of the last tick. Safe to use from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/stop_signal.h"
#include "util/timefmt.h"

namespace lorvane::ops {

// The last tick as the statistics report it.
struct AutoAuditState {
  util::TimePoint at{};  // epoch before the first tick
  int64_t cost_ms = 0;
  std::string err;
};

// The statistics of the last good tick; stats is null before the first.
struct AuditedStats {
  std::shared_ptr<const nlohmann::ordered_json> stats;
  util::TimePoint at{};
  std::string err;  // the last tick's error, "" when it succeeded
  int64_t cost_ms = 0;
};

class AutoAudit {
 public:
  using Compute = std::function<util::Result<nlohmann::ordered_json>()>;

  explicit AutoAudit(std::chrono::milliseconds period = std::chrono::seconds(10)) : period_(period) {}

  // The statistics of one tick; set once before Run starts. Ticks compute
  // nothing while it is empty.
  void SetCompute(Compute compute) { compute_ = std::move(compute); }

  // Ticks every period until stop is raised (the first tick one period
  // after the start). Blocks the calling thread.
  void Run(const util::StopSignal& stop);

  // One tick on the calling thread.
  void Tick();

  AutoAuditState LastTick() const;
  AuditedStats Stats() const;

 private:
  const std::chrono::milliseconds period_;
  Compute compute_;

  // Lock order: stats_mu_ and tick_mu_ are never held together.
  mutable std::shared_mutex tick_mu_;
  AutoAuditState last_;
  mutable std::shared_mutex stats_mu_;
  AuditedStats stats_;
};

}  // namespace lorvane::ops
