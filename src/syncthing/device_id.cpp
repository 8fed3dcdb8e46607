#include "syncthing/device_id.h"

#include <cctype>

namespace lorvane::syncthing {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kDataChars = 13;
constexpr size_t kGroupChars = kDataChars + 1;
constexpr size_t kIDChars = 4 * kGroupChars;

// Syncthing's check character of one 13-character group.
char LuhnBase32(std::string_view group) {
  int factor = 1;
  int sum = 0;
  for (char c : group) {
    int addend = factor * static_cast<int>(kAlphabet.find(c));
    factor = factor == 2 ? 1 : 2;
    sum += addend / 32 + addend % 32;
  }
  return kAlphabet[static_cast<size_t>((32 - sum % 32) % 32)];
}

}  // namespace

util::Result<std::string> CanonicalDeviceID(std::string_view text) {
  std::string chars;
  for (char raw : text) {
    if (raw == '-' || raw == ' ') continue;
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
    if (c == '0') c = 'O';
    if (c == '1') c = 'I';
    if (c == '8') c = 'B';
    if (kAlphabet.find(c) == std::string_view::npos) {
      return util::Fail("device ID has a character outside base32", util::ErrorKind::kInvalid);
    }
    chars.push_back(c);
  }
  if (chars.size() != kIDChars) {
    return util::Fail("device ID must have 56 characters", util::ErrorKind::kInvalid);
  }
  for (size_t g = 0; g < 4; g++) {
    std::string_view group(chars.data() + g * kGroupChars, kDataChars);
    if (LuhnBase32(group) != chars[g * kGroupChars + kDataChars]) {
      return util::Fail("device ID check character mismatch", util::ErrorKind::kInvalid);
    }
  }
  std::string out;
  for (size_t i = 0; i < chars.size(); i++) {
    if (i > 0 && i % 7 == 0) out.push_back('-');
    out.push_back(chars[i]);
  }
  return out;
}

bool IsPlausibleEmail(std::string_view text) {
  if (text.empty() || text.size() > 254) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  const size_t at = text.find('@');
  if (at == 0 || at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view domain = text.substr(at + 1);
  if (domain.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  while (start <= domain.size()) {
    size_t dot = domain.find('.', start);
    size_t end = dot == std::string_view::npos ? domain.size() : dot;
    if (end == start) return false;  // empty label
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace lorvane::syncthing
