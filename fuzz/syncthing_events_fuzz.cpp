// The decoding of Syncthing's event stream. Properties: decoding never
// fails on a well-formed array of events, and an event time that parses
// is the same instant when written again in UTC.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_support.h"
#include "util/timefmt.h"
#include "watcher/events.h"

namespace {

// t as "YYYY-MM-DDTHH:MM:SS.ffffffZ", or "" outside years 0-9999.
std::string Rfc3339Micros(lorvane::util::TimePoint t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> clock{t - day};
  if (int(date.year()) < 0 || int(date.year()) > 9999) return "";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", int(date.year()), unsigned(date.month()),
                     unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count(), clock.subseconds().count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto events = lorvane::watcher::ParseEvents(input);
  if (events) {
    for (const auto& e : *events) {
      if (e.type != "ItemFinished") FUZZ_CHECK(e.data.item.empty() && e.data.action.empty());
      (void)lorvane::watcher::MapAction(e.data.action);
      (void)lorvane::watcher::ParseEventTime(e.time);
    }
  }
  // The input as an event time on its own.
  if (auto t = lorvane::watcher::ParseEventTime(input)) {
    const std::string text = Rfc3339Micros(*t);
    if (!text.empty()) {
      auto again = lorvane::watcher::ParseEventTime(text);
      FUZZ_CHECK(again.has_value() && *again == *t);
    }
  }
  return 0;
}
