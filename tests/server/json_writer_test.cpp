// JSON text written directly must be the text the tree dump gives, byte for
// byte: string escaping (control characters, quotes, backslashes, CJK,
// broken UTF-8), nesting and numbers; and stored times map to API times as
// parse-and-format does.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "server/api/json_writer.h"
#include "server/api/response.h"
#include "server/sync_map_text.h"
#include "util/timefmt.h"

namespace lorvane::server {
namespace {

using json = nlohmann::ordered_json;

std::string Written(std::string_view s) {
  std::string out;
  api::AppendJsonString(out, s);
  return out;
}

TEST(AppendJsonStringTest, MatchesTheDumpOfAwkwardTexts) {
  // The row with a zero byte passes its length, 8, or it would end after "nul". One literal is
  // split before its "A" because A is a hex digit and would otherwise be read as part of the \xB8
  // escape.
  const std::vector<std::string> cases = {
      "",
      "plain/ascii-name_01.md",
      "quote\" and back\\slash \\\" mixed",
      std::string("nul\0byte", 8),
      "\x01\x02\x07\b\t\n\x0b\f\r\x1b\x1f\x7f",
      "目录/文档 2026 年.md",
      "emoji \xF0\x9F\x98\x80 and 𠀀",
      "cut CJK \xE4\xB8",                // sequence cut at the end
      "\xE4\xB8" "A after a cut",        // cut sequence then ASCII
      "lone \x80 continuation",
      "\xFF\xFE bad lead bytes",
      "overlong \xC0\xAF slash",
      "overlong \xE0\x80\xAF three",
      "surrogate \xED\xA0\x80 half",
      "beyond \xF4\x90\x80\x80 max",
      "long ascii run that is well over eight bytes \" then a quote at the end\"",
  };
  for (const std::string& s : cases) {
    // The failure message is dumped as pure ASCII with bad bytes replaced, because a default dump
    // throws on invalid UTF-8.
    EXPECT_EQ(Written(s), api::Dump(json(s))) << json(s).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

TEST(AppendJsonStringTest, MatchesTheDumpOfRandomBytes) {
  // Bytes weighted towards the ones that need care.
  const std::string alphabet =
      std::string("ab/.\"\\\x01\x1f\x7f\t\n", 11) + "\x80\xbf\xc2\xdf\xe0\xe4\xed\xef\xf0\xf4\xf5\xff" +
      "\xe4\xb8\xad";
  // The fixed seed gives the same 5000 strings on each run, so a failing case number can be
  // reproduced.
  std::mt19937 rng(20261230);
  for (int n = 0; n < 5000; n++) {
    std::string s;
    // Lengths run from 0 to 23, and bytes are drawn singly, so sequences get cut or mixed at
    // random places.
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; i++) s.push_back(alphabet[rng() % alphabet.size()]);
    ASSERT_EQ(Written(s), api::Dump(json(s))) << "case " << n;
  }
}

TEST(JsonWriterTest, NestedValuesMatchTheDump) {
  std::string text;
  api::JsonWriter w(text);
  w.BeginObject();
  w.Field("a", "x\"y");
  w.Key("empty_list");
  w.BeginArray();
  w.EndArray();
  w.Key("list");
  w.BeginArray();
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit a
  // signed literal. With the largest uint64 next to it, both ends of the number range are covered.
  w.Int(-9223372036854775807LL - 1);
  w.Uint(18446744073709551615ULL);
  w.Bool(false);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginObject();
  // Keys need the same escaping as values, hence the newline in this one.
  w.Field("k\n", true);
  w.EndObject();
  w.EndArray();
  w.Field("n", int64_t{0});
  w.EndObject();

  // ordered_json keeps keys in insertion order, so the tree has to be filled in the order of the
  // writer calls above.
  json tree = json::object();
  tree["a"] = "x\"y";
  tree["empty_list"] = json::array();
  tree["list"] = json::array({json(-9223372036854775807LL - 1), json(18446744073709551615ULL), false, nullptr,
                              json::object(), json({{"k\n", true}})});
  tree["n"] = 0;
  EXPECT_EQ(text, api::Dump(tree));
}

// The rows probe where a shortcut over the fixed layout could differ from real parsing: 29
// February outside a leap year, second 60, hour 24, short or long fractions, and the years 999 and
// 1000. The expected value is computed, so a row does not say whether its time is valid.
TEST(StoreTimeToAPITest, EqualsParseAndFormat) {
  for (const char* stored :
       {"2026-12-26 10:00:00.000Z", "2026-12-26T23:59:59.999Z", "2024-02-29 01:02:03.456Z",
        "2023-02-29 01:02:03.456Z", "2026-04-31 00:00:00.000Z", "2026-12-26 10:00:60.000Z",
        "2026-12-26 10:00:00Z", "2026-12-26 10:00:00.1Z", "2026-12-26 10:00:00.123456Z", "0999-01-01 00:00:00.000Z",
        "1000-01-01 00:00:00.000Z", "2026-13-01 00:00:00.000Z", "2026-12-26 24:00:00.000Z", "not a time", ""}) {
    EXPECT_EQ(StoreTimeToAPI(stored), util::FormatRFC3339(util::ParseStoreTime(stored))) << stored;
  }
}

}  // namespace
}  // namespace lorvane::server
