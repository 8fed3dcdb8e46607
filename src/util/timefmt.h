// Time text forms: the record store's UTC form, RFC 3339 for API answers, and
// the log form with milliseconds and a numeric zone offset.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lorvane::util {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

TimePoint Now();

// "2006-01-02 15:04:05.000Z" in UTC.
std::string FormatStoreTime(TimePoint t);

// Parses the store form; also accepts "T" instead of the blank, any number of
// fraction digits, and a missing fraction or "Z". nullopt on anything else
// (including the empty string).
std::optional<TimePoint> ParseStoreTime(std::string_view s);

// "2006-01-02T15:04:05Z" in UTC (fraction dropped), the API form.
std::string FormatRFC3339(TimePoint t);
// The API form of an optional time: "" when unset.
std::string FormatRFC3339(const std::optional<TimePoint>& t);

// "2025-03-01T08:05:09.123+0800" in the local time zone, the log form.
std::string FormatLogTime(TimePoint t);

// Start of the UTC hour containing t.
TimePoint TruncateToHour(TimePoint t);

}  // namespace lorvane::util
