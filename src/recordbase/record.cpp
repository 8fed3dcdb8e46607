/*
 * Holds the values of one record, one slot per field of its collection, and converts between the
 * type a caller uses and the type of the field. Setters look up the field index, convert by field
 * type and store through SetValueAt; getters go by what the slot actually holds and fall back to a
 * zero or empty value when it is unset. Unknown field names are ignored on writing and read as
 * empty, except that GetString and GetRaw answer "id" from id_. Passwords pass through
 * HashPassword and CheckPassword, so the slot holds a hash.
 */
#include "recordbase/record.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "recordbase/password.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace lorvane::recordbase {
namespace {

// The whole trimmed text must be a finite number, or the result is 0: " +2.5 " gives 2.5, while
// "12abc" and "inf" give 0.
double ParseNumber(std::string_view s) {
  s = util::TrimSpace(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return 0;
  return d;
}

bool ParseBool(std::string_view s) {
  s = util::TrimSpace(s);
  return s == "1" || util::ToLowerAscii(s) == "true";
}

// Whole numbers print without a fraction; others in the shortest form that
// reads back the same.
std::string FormatNumber(double d) {
  // The bound lies just below the int64_t limit of about 9.22e18, beyond which the cast would be
  // undefined.
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) {
    return fmt::format("{}", static_cast<int64_t>(d));
  }
  return fmt::format("{}", d);
}

// Reads the integer at the start and ignores the rest: "12abc" gives 12, "3.9" gives 3, "abc" and
// a lone "-" give 0. A number out of range is clamped to the nearest limit.
int64_t LeadingInt(std::string_view s) {
  s = util::TrimSpace(s);
  size_t n = 0;
  if (n < s.size() && (s[n] == '-' || s[n] == '+')) n++;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') n++;
  std::string_view digits = s.substr(0, n);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Out of range implies at least one digit was read, so digits[0] exists.
    return digits[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ec == std::errc() ? v : 0;
}

const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

nlohmann::json NumberJson(double d) {
  // Whole values become JSON integers, so 3.0 is written as 3. The bound stays in the range where
  // a double holds every integer exactly.
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) {
    return static_cast<int64_t>(d);
  }
  return d;
}

}  // namespace

// The sizes are read through collection_, as the parameter has been moved from by then; this needs
// collection_ to be declared before the two vectors. Both run parallel to the field list and share
// its indexes.
Record::Record(std::shared_ptr<const Collection> collection)
    : collection_(std::move(collection)),
      values_(collection_->fields.size()),
      changed_(collection_->fields.size(), false) {}

void Record::Set(std::string_view field, std::string_view value) {
  int i = collection_->FieldIndex(field);
  if (i < 0) return;
  switch (collection_->fields[i].type) {
    case FieldType::kNumber:
      SetValueAt(static_cast<size_t>(i), ParseNumber(value));
      break;
    case FieldType::kBool:
      SetValueAt(static_cast<size_t>(i), ParseBool(value));
      break;
    // A json field also lands here and takes the text as it is, without a check that it parses.
    default:
      SetValueAt(static_cast<size_t>(i), std::string(value));
      break;
  }
}

void Record::SetInt(std::string_view field, int64_t value) {
  int i = collection_->FieldIndex(field);
  if (i < 0) return;
  switch (collection_->fields[i].type) {
    case FieldType::kNumber:
      SetValueAt(static_cast<size_t>(i), static_cast<double>(value));
      break;
    case FieldType::kBool:
      SetValueAt(static_cast<size_t>(i), value != 0);
      break;
    default:
      SetValueAt(static_cast<size_t>(i), std::to_string(value));
      break;
  }
}

void Record::SetFloat(std::string_view field, double value) {
  int i = collection_->FieldIndex(field);
  if (i < 0) return;
  switch (collection_->fields[i].type) {
    case FieldType::kNumber:
      SetValueAt(static_cast<size_t>(i), value);
      break;
    case FieldType::kBool:
      SetValueAt(static_cast<size_t>(i), value != 0);
      break;
    default:
      // Gives whole numbers no fraction, so 2.0 is stored in a text field as "2".
      SetValueAt(static_cast<size_t>(i), FormatNumber(value));
      break;
  }
}

void Record::SetBool(std::string_view field, bool value) {
  int i = collection_->FieldIndex(field);
  if (i < 0) return;
  switch (collection_->fields[i].type) {
    case FieldType::kNumber:
      SetValueAt(static_cast<size_t>(i), value ? 1.0 : 0.0);
      break;
    case FieldType::kBool:
      SetValueAt(static_cast<size_t>(i), value);
      break;
    default:
      SetValueAt(static_cast<size_t>(i), std::string(value ? "true" : "false"));
      break;
  }
}

void Record::SetDateTime(std::string_view field, util::TimePoint value) {
  int i = collection_->FieldIndex(field);
  if (i < 0) return;
  switch (collection_->fields[i].type) {
    case FieldType::kNumber:  // seconds since the epoch
      SetValueAt(static_cast<size_t>(i),
                 static_cast<double>(
                     std::chrono::duration_cast<std::chrono::seconds>(value.time_since_epoch()).count()));
      break;
    // A time has no meaning as a bool, so the field keeps its value.
    case FieldType::kBool:
      break;
    case FieldType::kJson:
      // Goes through json to get the quotes, without which the stored time would not be valid
      // JSON.
      SetValueAt(static_cast<size_t>(i), nlohmann::json(util::FormatStoreTime(value)).dump());
      break;
    default:
      SetValueAt(static_cast<size_t>(i), util::FormatStoreTime(value));
      break;
  }
}

void Record::SetRaw(std::string_view field, const nlohmann::json& value) {
  int i = collection_->FieldIndex(field);
  if (i < 0) return;
  // A json field stores the serialized value whatever its type. The JSON string abc is kept with
  // its quotes, whereas Set would store the bare letters.
  if (collection_->fields[i].type == FieldType::kJson) {
    if (value.is_null()) {
      SetValueAt(static_cast<size_t>(i), std::monostate{});
    } else {
      SetValueAt(static_cast<size_t>(i), value.dump());
    }
    return;
  }
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      SetValueAt(static_cast<size_t>(i), std::monostate{});
      break;
    case nlohmann::json::value_t::string:
      Set(field, value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      SetBool(field, value.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      SetInt(field, value.get<int64_t>());
      break;
    // An unsigned value may exceed int64_t, so it goes through double. An ordinary 42 still ends
    // up as "42" in a text field.
    case nlohmann::json::value_t::number_unsigned:
      SetFloat(field, static_cast<double>(value.get<uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      SetFloat(field, value.get<double>());
      break;
    // Arrays and objects arrive as their JSON text: [1,2] is stored like that in a text field and
    // becomes 0 in a number field.
    default:
      Set(field, value.dump());
      break;
  }
}

std::string Record::GetString(std::string_view field) const {
  int i = collection_->FieldIndex(field);
  if (i < 0) return field == "id" ? id_ : std::string();
  const Value& v = values_[i];
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* d = std::get_if<double>(&v)) return FormatNumber(*d);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  // Only an unset slot gets here, and it reads as the zero value of its field type.
  switch (collection_->fields[i].type) {
    case FieldType::kNumber:
      return "0";
    case FieldType::kBool:
      return "false";
    default:
      return std::string();
  }
}

int64_t Record::GetInt(std::string_view field) const {
  int i = collection_->FieldIndex(field);
  if (i < 0) return 0;
  const Value& v = values_[i];
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return 0;
    // Clamps before the cast, which is undefined for values outside int64_t. Inside the range the
    // fraction is cut off: 2.9 gives 2 and -2.9 gives -2.
    if (*d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (*d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*d);
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  // More lenient than GetFloat: the text "12abc" reads as 12 here and as 0 there.
  if (const auto* s = std::get_if<std::string>(&v)) return LeadingInt(*s);
  return 0;
}

double Record::GetFloat(std::string_view field) const {
  int i = collection_->FieldIndex(field);
  if (i < 0) return 0;
  const Value& v = values_[i];
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* s = std::get_if<std::string>(&v)) return ParseNumber(*s);
  return 0;
}

bool Record::GetBool(std::string_view field) const {
  int i = collection_->FieldIndex(field);
  if (i < 0) return false;
  const Value& v = values_[i];
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0;
  if (const auto* s = std::get_if<std::string>(&v)) return ParseBool(*s);
  return false;
}

std::optional<util::TimePoint> Record::GetDateTime(std::string_view field) const {
  int i = collection_->FieldIndex(field);
  if (i < 0) return std::nullopt;
  // Only text can be read as a time. A number field filled by SetDateTime holds seconds and gives
  // nullopt here.
  const auto* s = std::get_if<std::string>(&values_[i]);
  if (s == nullptr || s->empty()) return std::nullopt;
  return util::ParseStoreTime(*s);
}

nlohmann::json Record::GetRaw(std::string_view field) const {
  int i = collection_->FieldIndex(field);
  if (i < 0) return field == "id" ? nlohmann::json(id_) : nlohmann::json();
  const Value& v = values_[i];
  switch (collection_->fields[i].type) {
    case FieldType::kJson: {
      const auto* s = std::get_if<std::string>(&v);
      if (s == nullptr || s->empty()) return nullptr;
      // With exceptions turned off, a parse failure gives a discarded value to test for instead of
      // a throw.
      nlohmann::json j = nlohmann::json::parse(*s, nullptr, false);
      if (j.is_discarded()) return *s;  // not yet validated: show the text
      return j;
    }
    case FieldType::kNumber:
      // Through the typed getter, an unset number appears as 0 and an unset bool as false, not as
      // null.
      return NumberJson(GetFloat(field));
    case FieldType::kBool:
      return GetBool(field);
    default:
      if (const auto* s = std::get_if<std::string>(&v)) return *s;
      if (std::holds_alternative<std::monostate>(v)) return EmptyString();
      return GetString(field);
  }
}

void Record::SetPassword(std::string_view plain) {
  int i = collection_->FieldIndex("password");
  if (i < 0) return;
  auto hash = HashPassword(plain);
  // A password that cannot be hashed leaves the field empty, so the save
  // fails instead of storing something that would accept a wrong password.
  SetValueAt(static_cast<size_t>(i), hash ? std::move(*hash) : std::string());
  int t = collection_->FieldIndex("tokenKey");
  // Replaced on each call, including one where hashing failed and the password was left empty.
  if (t >= 0) SetValueAt(static_cast<size_t>(t), util::RandomAlnum(50));
}

bool Record::ValidatePassword(std::string_view plain) const {
  int i = collection_->FieldIndex("password");
  if (i < 0) return false;
  const auto* hash = std::get_if<std::string>(&values_[i]);
  // An empty slot means no password was set or hashing failed, and then no input is accepted.
  if (hash == nullptr || hash->empty()) return false;
  return CheckPassword(plain, *hash);
}

// The ordered type keeps the insertion order: the two collection keys and id first, then the
// fields as the collection lists them. Unset fields are included with the defaults GetRaw gives.
nlohmann::ordered_json Record::ToJson(bool include_hidden) const {
  nlohmann::ordered_json out;
  out["collectionId"] = collection_->id;
  out["collectionName"] = collection_->name;
  out["id"] = id_;
  for (const Field& f : collection_->fields) {
    if (f.hidden && !include_hidden) continue;
    out[f.name] = GetRaw(f.name);
  }
  return out;
}

}  // namespace lorvane::recordbase
