// The cron parser and its next-activation search. Properties: a parsed
// expression keeps its text and parses again; an activation lies strictly
// after the time asked for, on a whole minute, and the one after it lies
// later still.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string_view>

#include "fuzz_support.h"
#include "util/cron.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving, so that skipped and repeated hours occur.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto expr = lorvane::util::CronExpr::Parse(input);
  if (!expr) {
    (void)expr.error().text();
    return 0;
  }
  FUZZ_CHECK(expr->text() == input);
  FUZZ_CHECK(lorvane::util::CronExpr::Parse(expr->text()).has_value());
  // Shortly before the spring change of 2025 (30 March, 01:00 UTC).
  system_clock::time_point after = sys_days(year(2025) / 3 / 30) + minutes(50) + seconds(7);
  for (int i = 0; i < 3; i++) {
    auto next = expr->Next(after);
    if (!next) return 0;
    FUZZ_CHECK(*next > after);
    FUZZ_CHECK(next->time_since_epoch() % minutes(1) == system_clock::duration::zero());
    after = *next;
  }
  return 0;
}
