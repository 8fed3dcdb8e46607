/*
 * Converts between microsecond time points and text. The formatters first split a time into whole
 * seconds and a non-negative remainder with SplitSeconds, then let the C library break the seconds
 * into calendar fields, in UTC except for the log form. ParseStoreTime goes the other way,
 * checking fixed positions before it builds the time with timegm.
 */
#include "util/timefmt.h"

#include <cstdio>
#include <ctime>

namespace lorvane::util {
namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

void SplitSeconds(TimePoint t, time_t* secs, int64_t* micros) {
  int64_t us = t.time_since_epoch().count();
  int64_t s = us / kMicrosPerSecond;
  int64_t rem = us % kMicrosPerSecond;
  // Division truncates toward zero, so times before 1970 need flooring: -1 microsecond becomes
  // second -1 with 999999 microseconds, not second 0 with -1.
  if (rem < 0) {
    rem += kMicrosPerSecond;
    s -= 1;
  }
  *secs = static_cast<time_t>(s);
  *micros = rem;
}

// Reads exactly n digits at pos; signs and blanks are refused, and *out is written only on
// success.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

TimePoint Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

std::string FormatStoreTime(TimePoint t) {
  time_t secs;
  int64_t micros;
  SplitSeconds(t, &secs, &micros);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  // Milliseconds are cut, not rounded, so 999999 microseconds prints as .999 and never has to
  // carry into the seconds.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(micros / 1000));
  return buf;
}

std::optional<TimePoint> ParseStoreTime(std::string_view s) {
  int year, mon, day, hour, min, sec;
  // The date and time take 19 characters, so this check also keeps the fixed indexes below within
  // s.
  if (s.size() < 19) return std::nullopt;
  if (!ParseDigits(s, 0, 4, &year) || s[4] != '-' || !ParseDigits(s, 5, 2, &mon) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, &day) || (s[10] != ' ' && s[10] != 'T') ||
      !ParseDigits(s, 11, 2, &hour) || s[13] != ':' || !ParseDigits(s, 14, 2, &min) ||
      s[16] != ':' || !ParseDigits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    // The weight of the first fraction digit in microseconds: ".5" adds 5 * 100000. After six
    // digits scale reaches 0, so ".1234567" gives 123456 and the rest is read but ignored.
    int64_t scale = 100000;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        micros += (s[pos] - '0') * scale;
        scale /= 10;
      }
      pos++;
    }
    // A point must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  if (pos < s.size() && s[pos] == 'Z') pos++;
  // Anything left after the optional fraction and "Z", such as a numeric zone offset, makes the
  // text invalid.
  if (pos != s.size()) return std::nullopt;
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, whatever the process's time zone; mktime would apply the local
  // one.
  time_t secs = timegm(&tm);
  return TimePoint(std::chrono::microseconds(static_cast<int64_t>(secs) * kMicrosPerSecond + micros));
}

std::string FormatRFC3339(TimePoint t) {
  time_t secs;
  int64_t micros;
  SplitSeconds(t, &secs, &micros);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string FormatRFC3339(const std::optional<TimePoint>& t) {
  return t ? FormatRFC3339(*t) : std::string();
}

std::string FormatLogTime(TimePoint t) {
  time_t secs;
  int64_t micros;
  SplitSeconds(t, &secs, &micros);
  struct tm tm;
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // Room for a sign, four digits and the terminator, as in "+0800".
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s.%03d%s", date, static_cast<int>(micros / 1000), zone);
  return buf;
}

TimePoint TruncateToHour(TimePoint t) {
  int64_t us = t.time_since_epoch().count();
  constexpr int64_t kHour = 3600 * kMicrosPerSecond;
  // The second modulo makes the remainder non-negative, so times before 1970 also round down: -1
  // microsecond goes to -3600000000, the start of the hour before the epoch.
  int64_t floor = us - ((us % kHour) + kHour) % kHour;
  return TimePoint(std::chrono::microseconds(floor));
}

}  // namespace lorvane::util
