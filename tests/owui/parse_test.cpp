/*
 * Checks the text and JSON helpers of the Open WebUI client on literal inputs, without a server.
 * The server's answers come in several shapes, and each parser has to bring them to the same
 * fields or fail with a fixed text. Names and keys are normalised in the same spirit, so that
 * different spellings compare equal.
 */
#include "owui/parse.h"

#include <gtest/gtest.h>

#include "owui/types.h"

namespace lorvane::owui {
namespace {

// The path is cleaned before its separators become "__": in "/docs//x/../b.md" the x/.. pair
// cancels out, leaving docs/b.md. A path with nothing left becomes document.md.
TEST(UploadFilename, FlattensFoldersOfTheCleanedPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"notes/2024/plan.md", "notes__2024__plan.md"},
      {"./a.md", "a.md"},
      {"", "document.md"},
      {".", "document.md"},
      {"/docs//x/../b.md", "docs__b.md"},
      {"docs\\c.md", "docs__c.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(UploadFilename(c.in), c.want) << c.in;
}

TEST(NormalizeAPIKey, DropsEveryBearerPrefix) {
  EXPECT_EQ(NormalizeAPIKey("  sk-1 "), "sk-1");
  EXPECT_EQ(NormalizeAPIKey("Bearer sk-1"), "sk-1");
  EXPECT_EQ(NormalizeAPIKey("bearer  BEARER sk-1"), "sk-1");
  // Without a blank after it, "Bearer" is part of the key and stays.
  EXPECT_EQ(NormalizeAPIKey("Bearersk"), "Bearersk");
}

TEST(NormalizeKBName, IgnoresCaseBlanksAndUnderscores) {
  EXPECT_EQ(NormalizeKBName("Team_KB "), NormalizeKBName("team-kb"));
}

TEST(ParseFileListPage, AcceptsTheThreeShapes) {
  // A reported total lower than the items on the page gives way to their count, so 0 with three
  // items becomes 3. A higher total is kept, even for an empty page.
  struct Case {
    const char* body;
    size_t items;
    int total;
  } cases[] = {
      {R"([{"id":"a"},{"id":"b"}])", 2, 2},
      {R"({"data":[{"id":"a"},{"id":"b"},{"id":"c"}],"total":0})", 3, 3},
      {R"({"items":[{"id":"a"}],"total":120})", 1, 120},
      {R"({"data":[],"total":5})", 0, 5},
  };
  for (const Case& c : cases) {
    auto page = ParseFileListPage(c.body);
    ASSERT_TRUE(page) << c.body;
    EXPECT_EQ(page->items.size(), c.items) << c.body;
    EXPECT_EQ(page->total, c.total) << c.body;
  }
  // A null list is an error and not an empty page, so a broken answer cannot pass for an empty
  // store.
  for (const char* bad : {R"({"data":null})", "nope", R"({"x":[]})"}) {
    auto page = ParseFileListPage(bad);
    ASSERT_FALSE(page) << bad;
    EXPECT_EQ(page.error().text(), "parse OWUI list response");
  }
}

TEST(ParseFileListPage, ReadsNamesAndNumericIds) {
  auto page = ParseFileListPage(R"([{"id":7,"meta":{"name":"a.md"},"hash":" H "}])");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items[0].id, "7");
  EXPECT_EQ(page->items[0].filename, "a.md");
  EXPECT_EQ(page->items[0].hash, "H");
}

TEST(ParseKnowledgeBases, ShapesAndErrors) {
  // Fields may sit under data, and title stands in for name; an entry without an id is dropped.
  auto items = ParseKnowledgeBases(R"({"items":[{"id":"k1","name":"A"},{"data":{"id":"k2","title":"B"}},{"name":"noid"}]})");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].id, "k2");
  EXPECT_EQ((*items)[1].name, "B");
  EXPECT_EQ(ParseKnowledgeBases(R"({"data":[{"name":"x"}]})").error().text(), "知识库列表为空或缺少 id 字段");
  EXPECT_EQ(ParseKnowledgeBases(R"([{"name":"x"}])").error().text(), "知识库列表为空");
  EXPECT_EQ(ParseKnowledgeBases(R"({"items":[]})").error().text(), "无法解析知识库列表响应");
}

TEST(CollectKnowledgeFiles, TakesEachIdOnceFromFilesAndFileIds) {
  // f1 is in both lists and is returned once, with its name. f2 is known only by its id, so its
  // filename stays empty.
  auto files = CollectKnowledgeFiles(R"({"id":"kb","files":[{"id":"f1","filename":"a.md"}],"data":{"file_ids":["f1","f2"]}})");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].id, "f1");
  EXPECT_EQ((*files)[0].filename, "a.md");
  EXPECT_EQ((*files)[1].id, "f2");
  EXPECT_EQ((*files)[1].filename, "");
  auto none = CollectKnowledgeFiles(R"({"id":"kb","name":"n","files":null})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(CollectKnowledgeFiles("<html>"));
}

TEST(FindHash, SearchesDepthFirst) {
  auto j = nlohmann::json::parse(R"({"meta":{"data":{"sha256":"S"}},"x":[{"hash":""}]})");
  EXPECT_EQ(FindHash(j), "S");
  // A hash at the current level wins over one nested deeper.
  EXPECT_EQ(FindHash(nlohmann::json::parse(R"({"hash":"top","meta":{"hash":"deep"}})")), "top");
}

}  // namespace
}  // namespace lorvane::owui
