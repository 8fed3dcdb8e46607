/*
 * Turns a request body into a JSON document after cheap checks on the raw text. ParseJsonObject
 * builds on ParseJsonBody, which checks size, depth and NUL bytes before it calls the parser. The
 * first check that fails ends the call.
 */
#include "http/json_body.h"

namespace lorvane::http {

bool JsonDepthWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        i++;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With max_depth 2, "[[1]]" passes, while the third bracket of "[[[1]]]" fails.
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // Stops at zero, so stray closers cannot earn later openers extra levels.
        if (depth > 0) depth--;
        break;
      default:
        break;
    }
  }
  return true;
}

util::Result<nlohmann::json> ParseJsonBody(std::string_view body, size_t max_bytes, int max_depth) {
  if (body.size() > max_bytes) return util::Fail("request body too large", util::ErrorKind::kInvalid);
  if (!JsonDepthWithin(body, max_depth)) return util::Fail("JSON nested too deeply", util::ErrorKind::kInvalid);
  // The parser takes a NUL byte for the end of its input; raw NUL is never
  // valid JSON, so a body holding one is refused whole.
  if (body.find('\0') != std::string_view::npos) return util::Fail("invalid JSON", util::ErrorKind::kInvalid);
  // The false turns exceptions off; bad input yields a discarded value instead.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return util::Fail("invalid JSON", util::ErrorKind::kInvalid);
  return doc;
}

util::Result<nlohmann::json> ParseJsonObject(std::string_view body, size_t max_bytes, int max_depth) {
  auto doc = ParseJsonBody(body, max_bytes, max_depth);
  if (!doc) return doc;
  if (!doc->is_object()) return util::Fail("JSON object expected", util::ErrorKind::kInvalid);
  return doc;
}

}  // namespace lorvane::http
