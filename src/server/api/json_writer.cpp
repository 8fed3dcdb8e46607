/*
 * Turns values into JSON text appended to a caller's string, with no tree in between. Each value
 * method lets beforeValue place a pending comma, appends its text and sets need_comma_; Key clears
 * that flag so that the value after the colon gets no comma. AppendJsonString escapes keys and
 * texts alike, copying plain bytes in runs. Nesting is not checked, so callers must pair Begin
 * with End and give each key one value.
 */
#include "server/api/json_writer.h"

#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

namespace lorvane::server::api {
namespace {

// True when s is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut-off sequence.
bool IsValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      p++;
      continue;
    }
    size_t n;
    // The bounds apply to the second byte alone: E0 80 80 fails as overlong because E0 needs at
    // least A0 there, and ED A0 80, the surrogate U+D800, fails because ED allows at most 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The lead byte counts too: with two bytes left and n = 2 this fails before p[2] could be read
    // past the end.
    if (static_cast<size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t k = 2; k <= n; k++) {
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    }
    p += n + 1;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

// True when one of the 8 bytes of v may need care: below 0x20, '"', '\\'
// or above 0x7F (it may also say so for a plain byte; never the reverse).
bool MayNeedCare(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Subtracting 0x20 from a smaller byte sets its high bit, as 0x0A gives 0xEA; the borrow may
  // also flag the neighbouring byte, hence the false alarms.
  return ((v - kOnes * 0x20) & ~v & kHigh) | has_zero(v ^ (kOnes * '"')) |
         has_zero(v ^ (kOnes * '\\')) | (v & kHigh);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const size_t start = out.size();
  out.push_back('"');
  bool checked_utf8 = false;
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); i++) {
    // Eight plain bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (MayNeedCare(word)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (checked_utf8) continue;
      // All bytes before the first non-ASCII one are ASCII, so one check from here settles the
      // whole text. On failure the output is cut back to start, because dump writes its own
      // quotes.
      if (!IsValidUTF8(s.substr(i))) {
        // Rare: the library's own replacement of the broken sequences.
        out.resize(start);
        out += nlohmann::ordered_json(std::string(s))
                   .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return;
      }
      checked_utf8 = true;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::String(std::string_view v) {
  beforeValue();
  AppendJsonString(out_, v);
  need_comma_ = true;
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  need_comma_ = true;
}

void JsonWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  need_comma_ = true;
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  need_comma_ = true;
}

void JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  need_comma_ = true;
}

}  // namespace lorvane::server::api
