// The JSON body reader with its size and depth limits. Properties: an
// accepted body holds no NUL byte (the parser would stop there and drop
// the rest), nests no deeper than the limit, and what it reads is written
// out as a body that is accepted again; errors are the documented texts.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/json_body.h"

namespace {

int Depth(const nlohmann::json& j) {
  if (!j.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : j) deepest = std::max(deepest, Depth(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses a small depth limit, so that the limit is met
  // often; the rest is the body.
  const int max_depth = 1 + data[0] % 8;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto doc = lorvane::http::ParseJsonBody(body, 1 << 20, max_depth);
  if (!doc) {
    const std::string& why = doc.error().text();
    FUZZ_CHECK(why == "invalid JSON" || why == "JSON nested too deeply" || why == "request body too large");
    return 0;
  }
  FUZZ_CHECK(body.find('\0') == std::string_view::npos);
  FUZZ_CHECK(Depth(*doc) <= max_depth);
  FUZZ_CHECK(lorvane::http::JsonDepthWithin(body, max_depth));
  const std::string dumped = doc->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto again = lorvane::http::ParseJsonBody(dumped, 1 << 20, max_depth);
  FUZZ_CHECK(again.has_value());
  if (auto object = lorvane::http::ParseJsonObject(body, 1 << 20, max_depth)) FUZZ_CHECK(object->is_object());
  return 0;
}
