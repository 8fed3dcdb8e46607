/*
 * Turns the body of one event poll into records that the watcher can walk in order, and two of
 * their text fields into typed values. ParseEvents checks the structure and copies text as it
 * stands; the time is read only when ParseEventTime is called on it, and the action only when
 * MapAction picks the ledger word, so an odd timestamp or action cannot fail a batch. The time
 * parser moves one position through the text with the helpers Digits and Expect, which advance it
 * only on a match.
 */
#include "watcher/events.h"

#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "store/ledger.h"

namespace lorvane::watcher {
namespace {

// A missing key and a value of another type both give "", so callers cannot tell them apart from a
// text that is really empty.
std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

util::Result<std::vector<SyncthingEvent>> ParseEvents(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return util::Fail(util::Error(e.what(), util::ErrorKind::kInvalid));
  }
  if (!doc.is_array()) return util::Fail("events body is not an array", util::ErrorKind::kInvalid);
  std::vector<SyncthingEvent> out;
  out.reserve(doc.size());
  for (const auto& e : doc) {
    // One malformed element fails the whole body, earlier elements included; pollEvents then
    // handles none of them and its position stays where it was.
    if (!e.is_object()) return util::Fail("event is not an object", util::ErrorKind::kInvalid);
    auto id = e.find("id");
    if (id == e.end() || !id->is_number_integer()) {
      return util::Fail("event without an integer id", util::ErrorKind::kInvalid);
    }
    SyncthingEvent ev;
    ev.id = id->get<int64_t>();
    ev.type = Text(e, "type");
    ev.time = Text(e, "time");
    // Without a data object the fields stay empty, and handleItemFinished drops such an event
    // because its type is not "file".
    if (ev.type == "ItemFinished") {
      auto data = e.find("data");
      if (data != e.end() && data->is_object()) {
        ev.data.action = Text(*data, "action");
        ev.data.item = Text(*data, "item");
        ev.data.folder = Text(*data, "folder");
        ev.data.modified_by = Text(*data, "modifiedBy");
        ev.data.type = Text(*data, "type");
        ev.data.error = Text(*data, "error");
      }
    }
    out.push_back(std::move(ev));
  }
  return out;
}

namespace {

// Reads exactly n decimal digits at text[*pos].
std::optional<int> Digits(std::string_view text, size_t* pos, size_t n) {
  if (*pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[*pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  return v;
}

// Leaves the position alone on a mismatch, so alternatives can be tried one after another, as with
// 'T', 't' and ' '.
bool Expect(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

std::optional<util::TimePoint> ParseEventTime(std::string_view text) {
  using namespace std::chrono;
  size_t p = 0;
  auto year = Digits(text, &p, 4);
  if (!year || !Expect(text, &p, '-')) return std::nullopt;
  auto month = Digits(text, &p, 2);
  if (!month || !Expect(text, &p, '-')) return std::nullopt;
  auto day = Digits(text, &p, 2);
  if (!day || !(Expect(text, &p, 'T') || Expect(text, &p, 't') || Expect(text, &p, ' '))) return std::nullopt;
  auto hour = Digits(text, &p, 2);
  if (!hour || !Expect(text, &p, ':')) return std::nullopt;
  auto minute = Digits(text, &p, 2);
  if (!minute || !Expect(text, &p, ':')) return std::nullopt;
  auto second = Digits(text, &p, 2);
  if (!second) return std::nullopt;
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses days such as 30 February. Second 60 is let through for leap seconds and carries
  // over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  int64_t micros = 0;
  if (Expect(text, &p, '.')) {
    size_t digits = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      // Digits past the sixth are read but dropped: ".123456789" gives 123456. Shorter fractions
      // are scaled up below: ".5" gives 5, then 500000.
      if (digits < 6) micros = micros * 10 + (text[p] - '0');
      ++digits;
      ++p;
    }
    if (digits == 0) return std::nullopt;
    for (size_t i = digits; i < 6; ++i) micros *= 10;
  }
  minutes offset{0};
  if (Expect(text, &p, 'Z') || Expect(text, &p, 'z')) {
  } else if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    int sign = text[p] == '-' ? -1 : 1;
    ++p;
    auto oh = Digits(text, &p, 2);
    if (!oh || !Expect(text, &p, ':')) return std::nullopt;
    auto om = Digits(text, &p, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = minutes(sign * (*oh * 60 + *om));
  } else {
    return std::nullopt;
  }
  if (p != text.size()) return std::nullopt;
  auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + microseconds(micros);
  // The offset is subtracted to reach UTC: 10:00 at +02:00 becomes 08:00, and 10:00 at -05:30
  // (offset -330 minutes) becomes 15:30.
  return util::TimePoint(duration_cast<microseconds>(local.time_since_epoch() - offset));
}

std::string_view MapAction(std::string_view syncthing_action) {
  if (syncthing_action == "delete") return store::kActionDeleted;
  if (syncthing_action == "update") return store::kActionModified;
  return store::kActionAdded;
}

}  // namespace lorvane::watcher
