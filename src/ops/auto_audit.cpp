/*
 * Runs the given computation on a timer and publishes its outcome as two snapshots under separate
 * locks; the computation itself holds neither lock, so readers copying a snapshot don't wait for
 * it.
 */
#include "ops/auto_audit.h"

#include <mutex>

namespace lorvane::ops {
namespace {

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

void AutoAudit::Run(const util::StopSignal& stop) {
  while (!stop.WaitFor(period_)) Tick();
}

void AutoAudit::Tick() {
  if (!compute_) return;
  auto started = std::chrono::steady_clock::now();
  auto stats = compute_();
  std::string err = stats ? "" : stats.error().text();
  {
    std::unique_lock lock(stats_mu_);
    if (stats) {
      stats_.stats = std::make_shared<const nlohmann::ordered_json>(std::move(*stats));
      stats_.at = util::Now();
      stats_.err.clear();
    } else {
      // stats and at keep the last good tick's values here, so readers still get older figures
      // beside the new error; cost_ms below is overwritten on failure too.
      stats_.err = err;
    }
    stats_.cost_ms = MillisSince(started);
  }
  std::unique_lock lock(tick_mu_);
  last_.at = util::Now();
  last_.cost_ms = MillisSince(started);
  last_.err = err;
}

AutoAuditState AutoAudit::LastTick() const {
  std::shared_lock lock(tick_mu_);
  return last_;
}

AuditedStats AutoAudit::Stats() const {
  std::shared_lock lock(stats_mu_);
  return stats_;
}

}  // namespace lorvane::ops
