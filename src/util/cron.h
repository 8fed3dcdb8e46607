// Standard five-field cron expressions evaluated in the process's local time
// zone. A CronExpr is immutable after parsing and safe to share between
// threads.
#pragma once

#include <bitset>
#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lorvane::util {

class CronExpr {
 public:
  // Parses "minute hour day-of-month month day-of-week", fields separated by
  // blanks or tabs. Each field is "*" or a comma-separated list of items; an
  // item is a number, a range "a-b", "*/n", "a-b/n" or "a/n" (a to the field's
  // maximum in steps of n). Months also take JAN-DEC and days of the week
  // SUN-SAT, in any case; day-of-week 0 and 7 are both Sunday.
  // When both day fields are restricted (neither is a plain "*"), a day
  // matches when either matches; otherwise only the restricted one counts.
  // Errors have kind kInvalid and name the offending field.
  static Result<CronExpr> Parse(std::string_view text);

  // The first activation strictly after `after`, at a whole local minute.
  // A local time that does not exist (skipped by a DST change) is left out; a
  // local time that occurs twice fires at its first occurrence only. An
  // expression without an activation in the next five years (such as
  // February 30) gives an error of kind kNotFound.
  Result<std::chrono::system_clock::time_point> Next(
      std::chrono::system_clock::time_point after) const;

  // The text the expression was parsed from.
  const std::string& text() const { return text_; }

 private:
  CronExpr() = default;

  bool DayMatches(int year, int month, int day) const;

  std::string text_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;      // 1-31
  std::bitset<13> months_;    // 1-12
  std::bitset<7> weekdays_;   // 0 = Sunday
  bool days_any_ = false;     // day-of-month written as "*"
  bool weekdays_any_ = false; // day-of-week written as "*"
};

}  // namespace lorvane::util
