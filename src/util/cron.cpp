#include "util/cron.h"

#include <array>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

#include "util/strings.h"

namespace lorvane::util {
namespace {

using std::chrono::system_clock;

constexpr int kSearchYears = 5;

struct FieldRange {
  const char* name;
  int min;
  int max;
  std::span<const std::string_view> names;  // names[i] stands for min + i
};

constexpr std::array<std::string_view, 12> kMonthNames = {
    "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED",
                                                       "THU", "FRI", "SAT"};

constexpr std::array<FieldRange, 5> kFields = {{
    {"minute", 0, 59, {}},
    {"hour", 0, 23, {}},
    {"day-of-month", 1, 31, {}},
    {"month", 1, 12, kMonthNames},
    {"day-of-week", 0, 7, kDayNames},
}};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) i++;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (x != b[i]) return false;
  }
  return true;
}

// A number or, where the field has them, a name. The reason for a failure is
// written to *why.
std::optional<int> ParseValue(std::string_view s, const FieldRange& limits, std::string* why) {
  if (s.empty()) {
    *why = "missing value";
    return std::nullopt;
  }
  if (s[0] >= '0' && s[0] <= '9') {
    int v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') {
        *why = fmt::format("bad number {}", Quote(s));
        return std::nullopt;
      }
      v = v * 10 + (c - '0');
      if (v > 1000) break;  // far out of every range; avoid overflow
    }
    if (v < limits.min || v > limits.max) {
      *why = fmt::format("{} out of range {}-{}", s, limits.min, limits.max);
      return std::nullopt;
    }
    return v;
  }
  for (size_t i = 0; i < limits.names.size(); i++) {
    if (EqualsIgnoreCase(s, limits.names[i])) return limits.min + static_cast<int>(i);
  }
  *why = fmt::format("bad value {}", Quote(s));
  return std::nullopt;
}

// Parses one item of a list into bits. Returns false with *why set.
bool ParseItem(std::string_view item, const FieldRange& limits, uint64_t* bits, std::string* why) {
  if (item.empty()) {
    *why = "empty list item";
    return false;
  }
  std::string_view range = item;
  int step = 1;
  bool has_step = false;
  if (size_t slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    std::string_view step_text = item.substr(slash + 1);
    has_step = true;
    int width = limits.max - limits.min + 1;
    int v = 0;
    bool ok = !step_text.empty() && step_text.size() <= 4;
    for (size_t k = 0; ok && k < step_text.size(); k++) {
      const char c = step_text[k];
      if (c < '0' || c > '9') ok = false;
      else v = v * 10 + (c - '0');
    }
    if (!ok || v < 1 || v > width) {
      *why = fmt::format("bad step {} in {}", Quote(step_text), Quote(item));
      return false;
    }
    step = v;
  }
  int lo, hi;
  if (range == "*") {
    lo = limits.min;
    hi = limits.max;
  } else {
    size_t dash = range.find('-');
    std::optional<int> first = ParseValue(range.substr(0, dash), limits, why);
    if (!first) return false;
    lo = *first;
    if (dash != std::string_view::npos) {
      std::optional<int> last = ParseValue(range.substr(dash + 1), limits, why);
      if (!last) return false;
      hi = *last;
      if (hi < lo) {
        *why = fmt::format("range {} ends before it starts", Quote(range));
        return false;
      }
    } else {
      hi = has_step ? limits.max : lo;
    }
  }
  for (int v = lo; v <= hi; v += step) *bits |= uint64_t{1} << v;
  return true;
}

std::optional<uint64_t> ParseField(std::string_view field, const FieldRange& limits,
                                   std::string* why) {
  uint64_t bits = 0;
  size_t start = 0;
  while (true) {
    size_t comma = field.find(',', start);
    size_t length = comma == std::string_view::npos ? std::string_view::npos : comma - start;
    std::string_view item = field.substr(start, length);
    if (!ParseItem(item, limits, &bits, why)) return std::nullopt;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return bits;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// The earliest instant whose local time is the given wall-clock minute, or
// nullopt when that minute does not exist in the local zone.
std::optional<time_t> FirstOccurrence(int y, int mo, int d, int h, int mi) {
  struct tm civil = {};
  civil.tm_year = y - 1900;
  civil.tm_mon = mo - 1;
  civil.tm_mday = d;
  civil.tm_hour = h;
  civil.tm_min = mi;
  time_t as_utc = timegm(&civil);
  // The local offset at the instant lies between the offsets in force a day
  // before and a day after; try each of them and keep those that round-trip.
  std::optional<time_t> best;
  for (time_t probe : {as_utc - 86400, as_utc, as_utc + 86400}) {
    struct tm lt;
    if (localtime_r(&probe, &lt) == nullptr) continue;
    time_t candidate = as_utc - lt.tm_gmtoff;
    if (localtime_r(&candidate, &lt) == nullptr) continue;
    if (lt.tm_year == civil.tm_year && lt.tm_mon == civil.tm_mon && lt.tm_mday == d &&
        lt.tm_hour == h && lt.tm_min == mi && lt.tm_sec == 0 && (!best || candidate < *best)) {
      best = candidate;
    }
  }
  return best;
}

}  // namespace

Result<CronExpr> CronExpr::Parse(std::string_view text) {
  std::vector<std::string_view> fields = SplitFields(text);
  if (fields.size() != kFields.size()) {
    return Fail(Errorf(ErrorKind::kInvalid,
                       "invalid cron expression {}: expected 5 fields, found {}", Quote(text),
                       fields.size()));
  }
  std::array<uint64_t, 5> bits;
  for (size_t i = 0; i < fields.size(); i++) {
    std::string why;
    std::optional<uint64_t> b = ParseField(fields[i], kFields[i], &why);
    if (!b) {
      return Fail(Errorf(ErrorKind::kInvalid, "invalid cron expression {}: {} field {}: {}",
                         Quote(text), kFields[i].name, Quote(fields[i]), why));
    }
    bits[i] = *b;
  }
  CronExpr expr;
  expr.text_ = std::string(text);
  expr.minutes_ = bits[0];
  expr.hours_ = bits[1];
  expr.days_ = bits[2];
  expr.months_ = bits[3];
  uint64_t weekdays = bits[4];
  if (weekdays & (uint64_t{1} << 7)) weekdays |= 1;  // 7 is Sunday too
  expr.weekdays_ = weekdays & 0x7f;
  expr.days_any_ = fields[2] == "*";
  expr.weekdays_any_ = fields[4] == "*";
  return expr;
}

bool CronExpr::DayMatches(int year, int month, int day) const {
  using namespace std::chrono;
  unsigned weekday =
      std::chrono::weekday(sys_days(std::chrono::year(year) / month / day)).c_encoding();
  bool by_day = days_[day];
  bool by_weekday = weekdays_[weekday];
  if (days_any_ || weekdays_any_) return by_day && by_weekday;
  return by_day || by_weekday;
}

Result<system_clock::time_point> CronExpr::Next(system_clock::time_point after) const {
  time_t start = static_cast<time_t>(
      std::chrono::floor<std::chrono::seconds>(after).time_since_epoch().count());
  struct tm lt;
  if (localtime_r(&start, &lt) == nullptr) {
    return Fail(Errorf(ErrorKind::kInvalid, "cron {}: time out of range", Quote(text_)));
  }
  int y = lt.tm_year + 1900, mo = lt.tm_mon + 1, d = lt.tm_mday, h = lt.tm_hour, mi = lt.tm_min;
  const int last_year = y + kSearchYears;
  // Walk wall-clock minutes upwards, skipping whole months, days and hours
  // that cannot match.
  while (true) {
    if (mi > 59) {
      mi = 0;
      h++;
    }
    if (h > 23) {
      h = 0;
      d++;
    }
    if (mo <= 12 && d > DaysInMonth(y, mo)) {
      d = 1;
      mo++;
    }
    if (mo > 12) {
      mo = 1;
      y++;
    }
    if (y > last_year) {
      return Fail(Errorf(ErrorKind::kNotFound, "cron {}: no activation within {} years", Quote(text_),
                         kSearchYears));
    }
    if (!months_[mo]) {
      mo++;
      d = 1;
      h = 0;
      mi = 0;
      continue;
    }
    if (!DayMatches(y, mo, d)) {
      d++;
      h = 0;
      mi = 0;
      continue;
    }
    if (!hours_[h]) {
      h++;
      mi = 0;
      continue;
    }
    if (!minutes_[mi]) {
      mi++;
      continue;
    }
    std::optional<time_t> at = FirstOccurrence(y, mo, d, h, mi);
    if (at) {
      system_clock::time_point tp = system_clock::from_time_t(*at);
      if (tp > after) return tp;
    }
    mi++;
  }
}

}  // namespace lorvane::util
