// The deletion guard's arithmetic: when a run of deletions is a burst that
// must be held until an operator decides. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lorvane::store {

// Deletions registered within this window count towards one burst.
inline constexpr std::chrono::minutes kDeletionBurstWindow{10};

// The settings deletion_guard_min_files and deletion_guard_ratio.
struct DeletionGuardSettings {
  int64_t min_files = 50;  // 0 or less turns the guard off
  double ratio = 0.2;      // share of the live records, 0..1
};

// True when deletions (registered in the window, the one at hand included)
// out of live_before records (the live records before those deletions) are
// a burst: at least min_files of them and at least ratio of live_before.
// Always false when the guard is off.
bool IsDeletionBurst(int64_t deletions, int64_t live_before, const DeletionGuardSettings& guard);

// Reads the two setting texts; an empty, unparsable or out-of-range text
// gives that field's default (a ratio outside 0..1 included).
DeletionGuardSettings ParseDeletionGuardSettings(const std::string& min_files, const std::string& ratio);

}  // namespace lorvane::store
