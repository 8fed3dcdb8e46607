// One hour of activity counters, as kept in memory by the statistics
// collector and stored in `hourly_stats`. A plain value.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/timefmt.h"

namespace lorvane::store {

inline constexpr std::string_view kHourlyStats = "hourly_stats";

struct HourlyStat {
  util::TimePoint time_bucket{};  // start of the UTC hour
  int64_t git_commits = 0;
  int64_t hash_blocks = 0;
  int64_t owui_triggers = 0;
  int64_t owui_success = 0;
  int64_t owui_failed = 0;
  int64_t owui_avg_ms = 0;  // mean duration of the successes
  int64_t owui_added = 0;
  int64_t owui_modified = 0;
  int64_t owui_deleted = 0;
  int64_t owui_renamed = 0;
  int64_t lr_triggers = 0;
  int64_t lr_success = 0;
  int64_t lr_failed = 0;
  int64_t lr_avg_ms = 0;  // mean duration of the successes
  int64_t audit_alerts = 0;

  bool operator==(const HourlyStat&) const = default;
};

// Adds `more` to `into`: counters are summed and each average becomes the
// mean of both weighted by the success counts (truncated toward zero).
// time_bucket of `into` is kept.
void AddHourlyStat(HourlyStat& into, const HourlyStat& more);

}  // namespace lorvane::store
