// Go-compatible text form of durations ("10s", "1.503ms", "5m0s", "1h0m0s").
#pragma once

#include <chrono>
#include <string>

namespace lorvane::util {

// Formats d the way Go's time.Duration prints it.
std::string FormatDuration(std::chrono::nanoseconds d);

template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace lorvane::util
