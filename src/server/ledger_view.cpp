/*
 * Builds the JSON view of a ledger record and reads integers, times and trimmed text from strings.
 * A raw record is first turned into a LedgerEntry, so both view overloads yield the same keys in
 * the same order. The parsers report bad input through their return value, as an empty optional or
 * a kInvalid error. Time parsing reads the date and clock at fixed positions, then moves one index
 * over the fraction and zone, which must end exactly at the end of the text.
 */
#include "server/ledger_view.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "store/ledger.h"
#include "store/ledger_entry.h"
#include "util/strings.h"

namespace lorvane::server {
namespace {

// Reads exactly n ASCII digits at pos. *out is written only on success, so callers must not use it
// after false. With the two or four digits asked for here, v cannot overflow.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

nlohmann::ordered_json SyncMapView(const recordbase::Record& r) {
  return SyncMapView(store::LedgerEntry::FromRecord(r));
}

nlohmann::ordered_json SyncMapView(const store::LedgerEntry& e) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["id"] = e.id;
  v["rel_path"] = e.rel_path;
  v["file_hash"] = e.file_hash;
  // Comes from a method of the entry, as is_deleted below comes from a ledger rule; both are
  // worked out when the view is built.
  v["sync_hash"] = e.SyncHash();
  v["git_hash"] = e.git_hash;
  v["owui_hash"] = e.owui_hash;
  v["lr_hash"] = e.lr_hash;
  v["file_size"] = e.file_size;
  v["file_type"] = e.file_type;
  v["file_mtime"] = util::FormatRFC3339(e.file_mtime);
  v["git_commit_id"] = e.git_commit_id;
  v["last_commit_by"] = e.last_commit_by;
  v["syncthing_device_id"] = e.syncthing_device_id;
  v["git_status"] = store::ToStored(e.git_status);
  v["is_deleted"] = store::IsSyncMapLedgerDeleted(e);
  v["git_at"] = util::FormatRFC3339(e.git_at);
  v["owui_kb_name"] = e.owui_kb_name;
  v["owui_doc_id"] = e.owui_doc_id;
  v["owui_chunks"] = e.owui_chunks;
  v["owui_sync_at"] = util::FormatRFC3339(e.owui_sync_at);
  v["owui_duration"] = e.owui_duration;
  v["owui_status"] = store::ToStored(e.owui_status);
  v["lr_kb_name"] = e.lr_kb_name;
  v["lr_track_id"] = e.lr_track_id;
  v["lr_doc_id"] = e.lr_doc_id;
  v["lr_error"] = e.lr_error;
  v["lr_chunks"] = e.lr_chunks;
  v["lr_sync_at"] = util::FormatRFC3339(e.lr_sync_at);
  v["lr_duration"] = e.lr_duration;
  v["lr_status"] = store::ToStored(e.lr_status);
  v["created"] = util::FormatRFC3339(e.created);
  v["updated"] = util::FormatRFC3339(e.updated);
  return v;
}

std::optional<int64_t> ParseIntParam(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // ec covers text without digits and values beyond int64; the ptr test covers leftovers, as in
  // "12x", where reading stops at the x.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string TrimCopy(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(kSpace);
  // e is the index of the last character kept, hence the + 1: "  ab " has b = 2 and e = 3, so two
  // characters are copied.
  return std::string(s.substr(b, e - b + 1));
}

util::Result<util::TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view what) {
    return util::Fail(fmt::format("parsing time {}: {}", util::Quote(s), what),
                      util::ErrorKind::kInvalid);
  };
  int year, mon, day, hour, min, sec;
  // The size test must stay ahead of s[4] and the later indexing. Twenty is the shortest valid
  // length: 19 characters of date and clock plus a "Z".
  if (!ReadDigits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, &mon) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !ReadDigits(s, 11, 2, &hour) || s[13] != ':' || !ReadDigits(s, 14, 2, &min) || s[16] != ':' ||
      !ReadDigits(s, 17, 2, &sec)) {
    return bad("cannot parse as RFC 3339");
  }
  size_t pos = 19;
  int64_t micros = 0;
  if (s[pos] == '.') {
    pos++;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the sixth are consumed but dropped, so the fraction is cut, not rounded:
      // ".1234567" gives 123456.
      if (digits < 6) micros = micros * 10 + (s[pos] - '0');
      digits++;
      pos++;
    }
    if (digits == 0) return bad("missing fraction digits");
    // Scales a short fraction up to microseconds: ".5" leaves 5 after the loop and becomes 500000.
    for (size_t i = digits; i < 6; i++) micros *= 10;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ReadDigits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ReadDigits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad("bad zone offset");
    }
    // "+08:00" gives 480 and "-08:00" gives -480. The offset is subtracted below, so 10:00 at
    // +08:00 becomes 02:00 UTC.
    offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return bad("missing zone");
  }
  if (pos != s.size()) return bad("extra text");
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(mon),
                                        std::chrono::day(day)};
  // Must come before the sys_days conversion, which does not refuse a date such as 30 February but
  // rolls it into March.
  if (!ymd.ok() || hour > 23 || min > 59 || sec > 59) return bad("value out of range");
  util::TimePoint t{std::chrono::sys_days(ymd).time_since_epoch()};
  t += std::chrono::hours(hour) + std::chrono::minutes(min) + std::chrono::seconds(sec) +
       std::chrono::microseconds(micros) - std::chrono::minutes(offset_minutes);
  return t;
}

}  // namespace lorvane::server
