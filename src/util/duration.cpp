/*
 * Turns a nanosecond count into text, choosing the unit by magnitude: below one second a single
 * unit with a fraction, otherwise seconds preceded by minutes and hours as needed. The sign is
 * split off first, so the arithmetic is unsigned.
 */
#include "util/duration.h"

#include <cstdint>

namespace lorvane::util {
namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed.
std::string FormatFraction(uint64_t v, int prec) {
  std::string frac;
  bool printed = false;
  // Digits come off the low end: 1503000 with prec 6 skips three zeros, collects "503" and leaves
  // 1, giving "1.503".
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    printed = printed || digit != 0;
    if (printed) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating keeps the smallest int64_t from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: ns, µs or ms with a fraction.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FormatFraction(u, 3) + "\xC2\xB5s";
    } else {
      out = FormatFraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs_frac = u % 60000000000ULL;  // seconds part in ns
    uint64_t total_min = u / 60000000000ULL;
    out = FormatFraction(secs_frac, 9) + "s";
    if (total_min > 0) {
      uint64_t hours = total_min / 60;
      uint64_t mins = total_min % 60;
      // Minutes appear even when zero once there are hours: 3600 s gives "1h0m0s".
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace lorvane::util
