/*
 * Writes a ledger record as one JSON object, straight into a JsonWriter, from either a Record or a
 * streamed RowView. WriteSyncMapView forwards to one template, which asks the SyncMapColumns for
 * each value by SyncMapField; the field becomes an index through a table filled per collection,
 * and an index below zero reads as empty text or 0. Dates pass through APITime, which rewrites the
 * stored text in its own buffer. The SyncMapColumns keeps its positions and a scratch string
 * between calls, so a view from Text has to be used before Text is called again.
 */
#include "server/sync_map_text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "store/ledger.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace lorvane::server {
namespace {

using F = SyncMapField;

// Field names in the order of SyncMapField.
constexpr std::string_view kNames[] = {
    "rel_path",      "file_hash",    "sync_hash",    "git_hash",      "owui_hash",
    "lr_hash",       "file_size",    "file_type",    "file_mtime",    "git_commit_id",
    "last_commit_by", "syncthing_device_id", "git_status", "git_at",  "owui_kb_name",
    "owui_doc_id",   "owui_chunks",  "owui_sync_at", "owui_duration", "owui_status",
    "lr_kb_name",    "lr_track_id",  "lr_doc_id",    "lr_error",      "lr_chunks",
    "lr_sync_at",    "lr_duration",  "lr_status",    "created",       "updated",
};
// Catches a name added or dropped without its enumerator. Two names swapped would still compile,
// and each field would then be read from the other's column.
static_assert(std::size(kNames) == static_cast<size_t>(F::kCount));

std::string_view Name(F f) { return kNames[static_cast<size_t>(f)]; }

// Does no bounds check, so the caller must test the length first. *out is written only when all n
// characters are digits; "024" gives 24.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// month must be 1 to 12, as it indexes the table. February has 29 days in 2000 and 2024, but 28 in
// 1900.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

APITime::APITime(std::string_view s) {
  if (s.empty()) return;
  // The form the store writes, with every part in range, maps text to text;
  // anything else takes the parse-and-format road, which normalises.
  int year, mon, day, hour, min, sec, milli;
  // The order of the tests matters: the length comes first so that every fixed offset is in range,
  // and the month is checked before DaysInMonth indexes with it. "2026-02-29 10:00:00.000Z" has
  // the right shape but fails on the day, so it goes to the slow path.
  if (s.size() == 24 && Digits(s, 0, 4, &year) && s[4] == '-' && Digits(s, 5, 2, &mon) && s[7] == '-' &&
      Digits(s, 8, 2, &day) && (s[10] == ' ' || s[10] == 'T') && Digits(s, 11, 2, &hour) && s[13] == ':' &&
      Digits(s, 14, 2, &min) && s[16] == ':' && Digits(s, 17, 2, &sec) && s[19] == '.' &&
      Digits(s, 20, 3, &milli) && s[23] == 'Z' && year >= 1000 && mon >= 1 && mon <= 12 && day >= 1 &&
      day <= DaysInMonth(year, mon) && hour <= 23 && min <= 59 && sec <= 59) {
    // The milliseconds are dropped, not rounded: "2026-12-26 10:00:00.999Z" becomes
    // "2026-12-26T10:00:00Z", 20 characters.
    std::memcpy(buf_, s.data(), 10);
    buf_[10] = 'T';
    std::memcpy(buf_ + 11, s.data() + 11, 8);
    buf_[19] = 'Z';
    size_ = 20;
    return;
  }
  const std::string slow = util::FormatRFC3339(util::ParseStoreTime(s));
  // Cut to the buffer's size, so a longer text cannot overrun it.
  size_ = std::min(slow.size(), sizeof buf_);
  std::memcpy(buf_, slow.data(), size_);
}

std::string StoreTimeToAPI(std::string_view s) { return std::string(APITime(s).view()); }

int SyncMapColumns::position(const recordbase::Collection& c, F f) {
  // Collections are compared by address, so reading two of them in turn repeats the lookup of all
  // names at each switch.
  if (collection_ != &c) {
    collection_ = &c;
    for (size_t i = 0; i < positions_.size(); i++) positions_[i] = c.FieldIndex(kNames[i]);
  }
  return positions_[static_cast<size_t>(f)];
}

std::string_view SyncMapColumns::Text(const recordbase::Record& r, F f) {
  const int i = position(r.collection(), f);
  if (i < 0) return {};
  // A text value is returned as a view of the record's own string, without a copy. Other types are
  // converted by GetString and kept in scratch_, which the next such call overwrites.
  if (const auto* s = std::get_if<std::string>(&r.ValueAt(static_cast<size_t>(i)))) return *s;
  scratch_ = r.GetString(Name(f));
  return scratch_;
}

std::string_view SyncMapColumns::Text(const recordbase::RowView& r, F f) {
  const int i = position(r.collection(), f);
  return i < 0 ? std::string_view() : r.Text(i);
}

namespace {

// A stored number as GetInt gives it: truncated, saturated, 0 when not finite.
int64_t NumberToInt(double d) {
  // Casting NaN, an infinity or a value outside the int64_t range is undefined, so these are
  // caught before the cast. The limit 9.2e18 lies a little below 2^63 (about 9.223e18), so 9.21e18
  // already gives the maximum; -2.7 gives -2.
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

int64_t SyncMapColumns::Int(const recordbase::Record& r, F f) {
  const int i = position(r.collection(), f);
  if (i < 0) return 0;
  if (const auto* d = std::get_if<double>(&r.ValueAt(static_cast<size_t>(i)))) return NumberToInt(*d);
  return r.GetInt(Name(f));
}

int64_t SyncMapColumns::Int(const recordbase::RowView& r, F f) {
  const int i = position(r.collection(), f);
  return i < 0 ? 0 : NumberToInt(r.Number(i));
}

APITime SyncMapColumns::TimeText(const recordbase::Record& r, F f) {
  const int i = position(r.collection(), f);
  if (i < 0) return APITime({});
  // Unlike Text, a value not held as a string is not converted; it gives an empty time.
  const auto* s = std::get_if<std::string>(&r.ValueAt(static_cast<size_t>(i)));
  return APITime(s == nullptr ? std::string_view() : std::string_view(*s));
}

APITime SyncMapColumns::TimeText(const recordbase::RowView& r, F f) {
  const int i = position(r.collection(), f);
  return APITime(i < 0 ? std::string_view() : r.Text(i));
}

namespace {

// Both overloads of WriteSyncMapView use this one body, so rows and records cannot differ in keys
// or order. Source needs an Id() and matching overloads of Text, Int and TimeText.
template <class Source>
void WriteView(api::JsonWriter& w, SyncMapColumns& c, const Source& r) {
  auto text = [&](std::string_view key, F f) { w.Field(key, c.Text(r, f)); };
  auto integer = [&](std::string_view key, F f) { w.Field(key, c.Int(r, f)); };
  auto time = [&](std::string_view key, F f) { w.Field(key, c.TimeText(r, f).view()); };
  w.BeginObject();
  w.Field("id", r.Id());
  text("rel_path", F::kRelPath);
  text("file_hash", F::kFileHash);
  // SyncHashField: the trimmed sync hash, else the trimmed file hash.
  std::string_view sync = util::TrimSpace(c.Text(r, F::kSyncHash));
  w.Key("sync_hash");
  if (!sync.empty()) {
    w.String(sync);
  } else {
    w.String(util::TrimSpace(c.Text(r, F::kFileHash)));
  }
  text("git_hash", F::kGitHash);
  text("owui_hash", F::kOWUIHash);
  text("lr_hash", F::kLRHash);
  integer("file_size", F::kFileSize);
  text("file_type", F::kFileType);
  time("file_mtime", F::kFileMtime);
  text("git_commit_id", F::kGitCommitId);
  text("last_commit_by", F::kLastCommitBy);
  text("syncthing_device_id", F::kSyncthingDeviceId);
  const std::string_view git_status = c.Text(r, F::kGitStatus);
  // Compared and written before the engine statuses are read, since those calls may reuse the
  // storage behind git_status. Any one of the three statuses is enough to set is_deleted.
  const bool deleted = git_status == store::kGitPendingDelete;
  w.Field("git_status", git_status);
  w.Field("is_deleted", deleted || c.Text(r, F::kOWUIStatus) == store::kSyncDeleted ||
                            c.Text(r, F::kLRStatus) == store::kSyncDeleted);
  time("git_at", F::kGitAt);
  text("owui_kb_name", F::kOWUIKbName);
  text("owui_doc_id", F::kOWUIDocId);
  integer("owui_chunks", F::kOWUIChunks);
  time("owui_sync_at", F::kOWUISyncAt);
  integer("owui_duration", F::kOWUIDuration);
  text("owui_status", F::kOWUIStatus);
  text("lr_kb_name", F::kLRKbName);
  text("lr_track_id", F::kLRTrackId);
  text("lr_doc_id", F::kLRDocId);
  text("lr_error", F::kLRError);
  integer("lr_chunks", F::kLRChunks);
  time("lr_sync_at", F::kLRSyncAt);
  integer("lr_duration", F::kLRDuration);
  text("lr_status", F::kLRStatus);
  time("created", F::kCreated);
  time("updated", F::kUpdated);
  w.EndObject();
}

}  // namespace

void WriteSyncMapView(api::JsonWriter& w, SyncMapColumns& c, const recordbase::Record& r) { WriteView(w, c, r); }

void WriteSyncMapView(api::JsonWriter& w, SyncMapColumns& c, const recordbase::RowView& r) { WriteView(w, c, r); }

}  // namespace lorvane::server
