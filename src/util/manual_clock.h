// A monotonic clock that moves only when told to, for driving timers in
// tests without waiting for real time. Safe to use from several threads.
#pragma once

#include <chrono>
#include <mutex>

namespace lorvane::util {

class ManualClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts at an arbitrary fixed point of the steady clock's range.
  ManualClock() = default;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // The current reading.
  Clock::time_point Now() const {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  // Moves the clock forward by d (a negative d is ignored).
  void Advance(Clock::duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    if (d > Clock::duration::zero()) now_ += d;
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point now_{std::chrono::hours(24)};
};

}  // namespace lorvane::util
