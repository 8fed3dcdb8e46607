// Validation of the held-deletion requests: paths and bodies.
#include "server/held_deletions.h"

#include <gtest/gtest.h>

#include <string>

namespace lorvane::server {
namespace {

TEST(HeldDeletionRequests, OnlyCleanRelativePathsAreAccepted) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"docs/a.md", true},  {"a.md", true},         {"深/层/文档.md", true}, {"a b/c.md", true},
      {"", false},          {"../x.md", false},     {"/etc/passwd", false}, {"docs/../a.md", false},
      {"./a.md", false},    {"docs//a.md", false},  {"docs/a.md/", false},  {".", false},
      {"..", false},        {std::string("a\0b.md", 6), false},
  };
  // HeldPathProblem returns an empty text for an accepted path. The row with the embedded zero
  // byte passes its length, 6, because without it the string would end after "a" and be an
  // accepted name.
  for (const Case& c : cases) EXPECT_EQ(HeldPathProblem(c.path).empty(), c.ok) << c.path;
}

TEST(HeldDeletionRequests, BodiesNameAllOrSomePathsOrAreRefused) {
  struct Case {
    std::string body;
    bool ok;
    bool all;
    size_t count;
  } cases[] = {
      {"", true, true, 0},
      {"  ", true, true, 0},
      {"{}", true, true, 0},
      {R"({"paths": []})", true, true, 0},
      {R"({"paths": null})", true, true, 0},
      {R"({"paths": ["a.md", "../x.md", ""]})", true, false, 3},  // bad entries are reported per path later
      {R"({"paths": "a.md"})", false, false, 0},
      {R"({"paths": [1]})", false, false, 0},
      {R"({"paths": [["a.md"]]})", false, false, 0},
      {R"(["a.md"])", false, false, 0},
      {R"({"paths": [)", false, false, 0},
      {"not json", false, false, 0},
  };
  for (const Case& c : cases) {
    // The result has two layers: an error means the body is refused, a value without a list means
    // all held paths, and a value with a list names some. An empty or null list means all, just as
    // an empty body does.
    auto parsed = ParseHeldPaths(c.body);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.body;
    if (!parsed) {
      EXPECT_TRUE(parsed.error().Is(util::ErrorKind::kInvalid)) << c.body;
      continue;
    }
    EXPECT_EQ(!parsed->has_value(), c.all) << c.body;
    if (parsed->has_value()) EXPECT_EQ((*parsed)->size(), c.count) << c.body;
  }
}

TEST(HeldDeletionRequests, TooManyPathsAreRefusedWhole) {
  std::string body = R"({"paths": [)";
  // A comma goes before each entry but the first, giving "0.md","1.md" and so on, so the finished
  // body is well-formed JSON.
  for (size_t i = 0; i < 10000; ++i) body += (i ? ",\"" : "\"") + std::to_string(i) + ".md\"";
  body += "]}";
  auto parsed = ParseHeldPaths(body);
  // The request fails as a whole; the list is not cut down to a permitted length.
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().Is(util::ErrorKind::kInvalid));
}

}  // namespace
}  // namespace lorvane::server
