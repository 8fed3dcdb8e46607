/*
 * Runs the Open WebUI client over HTTP against a double of the server. A test writes library files
 * into docs, steers the double with Config, Fault and SeedFile, and then compares the client's
 * result with the double's own state. That state separates the file store from the knowledge base:
 * a file can be stored without being attached, and a failed upload must leave it in neither.
 * Request counts per route show which way the client took.
 */
#include "owui/client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/owui_double.h"
#include "support/temp_dir.h"

namespace lorvane::owui {
namespace {

using lorvane::testing::OWUIDouble;
using lorvane::testing::TempDir;
using namespace std::chrono_literals;

constexpr char kKey[] = "sk-test-secret-0123";

// Short limits let the cases that wait for a timeout end quickly: processing that never finishes
// is given up after 600 ms, polled every 20 ms.
ClientTiming FastTiming() {
  ClientTiming t;
  t.http_timeout = 5s;
  t.processing_timeout = 600ms;
  t.processing_poll = 20ms;
  t.verify_timeout = 300ms;
  t.verify_poll = 20ms;
  return t;
}

class OWUIClientTest : public ::testing::Test {
 protected:
  // The trailing slash and the "Bearer " prefix are deliberate. The double knows only the bare
  // key, so every test that keeps this configuration also depends on the client cleaning both.
  void SetUp() override {
    ASSERT_TRUE(owui.Ready());
    client.Configure(owui.URL() + "/", std::string("Bearer ") + kKey, "norrik");
    client.SetRawDocs(docs.Path());
  }
  bool Has(const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  }
  // Requests counted by the double under a route name, 0 for a route that was never called. The
  // state is fetched anew on each call.
  int Route(const std::string& name) { return owui.State()["by_route"].value(name, 0); }

  // Declaration order matters: the double is constructed with the path of logs, so logs has to
  // exist before it.
  TempDir docs{"lv-owui-docs"};
  TempDir logs{"lv-owui-logs"};
  OWUIDouble owui{kKey, logs.path()};
  OWUIClient client{FastTiming()};
};

TEST_F(OWUIClientTest, UploadStoresAttachesAndVerifiesByIdWithoutListing) {
  docs.Write("notes/2024/plan.md", "# plan\n");
  auto up = client.Upload("notes/2024/plan.md");
  ASSERT_TRUE(up) << up.error().text();
  // A SHA-256 digest written in hex has 64 characters.
  EXPECT_EQ(up->hash.size(), 64u);
  EXPECT_TRUE(Has(owui.KnowledgeNames(), "notes__2024__plan.md"));
  EXPECT_EQ(Route("list"), 0);
  EXPECT_GE(Route("get_file"), 1);
}

TEST_F(OWUIClientTest, VerifyFallsBackToTheListingWithoutTheFileRoute) {
  // With the single-file route switched off, verification has to find the new file in the listing
  // instead.
  owui.Config({{"file_route", false}, {"list_shape", "data"}});
  docs.Write("a.md", "a\n");
  ASSERT_TRUE(client.Upload("a.md"));
  EXPECT_GE(Route("list"), 1);
}

TEST_F(OWUIClientTest, ProcessingFailuresEndWithTheirTextAndLeaveNoOrphan) {
  docs.Write("a.md", "a\n");
  // An empty processing error must not leave a dangling ": " behind, and the timeout text is
  // compared by prefix because something variable follows it. After each case the store is empty,
  // so the next upload of a.md starts clean.
  struct Case {
    nlohmann::json config;
    std::string want;
  } cases[] = {
      {{{"processing_outcome", "failed"}, {"processing_error", "bad pdf"}}, "OWUI file processing failed: bad pdf"},
      {{{"processing_outcome", "failed"}, {"processing_error", ""}}, "OWUI file processing failed"},
      {{{"processing_outcome", "never"}}, "OWUI file processing timeout for "},
  };
  for (const Case& c : cases) {
    owui.Config(c.config);
    auto up = client.Upload("a.md");
    ASSERT_FALSE(up);
    EXPECT_TRUE(up.error().text().starts_with(c.want)) << up.error().text();
    EXPECT_TRUE(owui.StoreNames().empty()) << c.want;
  }
}

TEST_F(OWUIClientTest, AttachFailureAndDroppedUploadFailClearly) {
  docs.Write("a.md", "a\n");
  owui.Fault("attach", {{"status", 500}, {"body", "boom"}});
  auto up = client.Upload("a.md");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(), R"(OWUI knowledge add failed (500): {"detail": "boom"})");
  EXPECT_TRUE(owui.StoreNames().empty());

  owui.Fault("upload", {{"drop", true}, {"count", 3}});  // a reused connection is retried once
  up = client.Upload("a.md");
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().text().starts_with("upload request: ")) << up.error().text();
  EXPECT_TRUE(owui.StoreNames().empty());
}

TEST_F(OWUIClientTest, NoKeyAppearsInErrorTexts) {
  client.Configure(owui.URL(), "sk-wrong-key-987", "norrik");
  docs.Write("a.md", "a\n");
  auto up = client.Upload("a.md");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(), R"(OWUI upload failed (401): {"detail": "Not authenticated"})");
  // Nothing is expected to listen on port 1, so this covers the transport error, which is worded
  // elsewhere than the HTTP error above. Searching for "sk-wrong" also finds a shortened key.
  client.Configure("http://127.0.0.1:1", "sk-wrong-key-987", "norrik");
  auto listed = client.List();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text().find("sk-wrong"), std::string::npos);
}

TEST_F(OWUIClientTest, DuplicateContentIsRefusedAtAttachAndTheNewFileRemoved) {
  std::string existing = owui.SeedFile("old.md", "same\n", /*attach=*/true);
  docs.Write("new.md", "same\n");
  auto up = client.Upload("new.md");
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Is(util::ErrorKind::kConflict)) << up.error().text();
  EXPECT_FALSE(Has(owui.StoreNames(), "new.md"));
  // The 64 x characters cannot be a hex digest. An unknown hash is a successful lookup with an
  // empty optional, not an error, hence the two separate checks.
  auto found = client.FindKnowledgeFileByHash(up ? "" : std::string(64, 'x'));
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  auto state = owui.State();
  // The refused file was removed again, so the first stored file is old.md.
  std::string hash = state["files"][0]["hash"];
  found = client.FindKnowledgeFileByHash(hash);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->id, existing);
}

TEST_F(OWUIClientTest, KnowledgeFilesInBothDetailShapes) {
  std::string a = owui.SeedFile("a.md", "a\n", true);
  std::string b = owui.SeedFile("b.md", "b\n", true);
  owui.SeedFile("theirs.md", "t\n", false);
  for (const char* shape : {"old", "current"}) {
    // One file per page makes a client that reads only the first page come back with one file
    // instead of two. theirs.md is stored but not attached, so it must not be listed.
    owui.Config({{"kb_shape", shape}, {"page_size", 1}});
    auto files = client.ListKnowledgeFiles();
    ASSERT_TRUE(files) << shape;
    ASSERT_EQ(files->size(), 2u) << shape;
    EXPECT_EQ((*files)[0].id, a);
    EXPECT_EQ((*files)[1].id, b);
  }
}

TEST_F(OWUIClientTest, ListingWalksEveryPage) {
  owui.Config({{"list_shape", "items"}, {"page_size", 50}});
  for (int i = 0; i < 120; ++i) owui.SeedFile("f" + std::to_string(i) + ".md", "c" + std::to_string(i), false);
  auto files = client.List();
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 120u);
  // 120 files at 50 per page are pages of 50, 50 and 20. The client stops there without a fourth
  // request for an empty page.
  EXPECT_EQ(Route("list"), 3);
}

TEST_F(OWUIClientTest, PurgeRemovesFromKnowledgeAndStoreAndAGoneFileIsDone) {
  std::string id = owui.SeedFile("a.md", "a\n", true);
  ASSERT_TRUE(client.PurgeDocument(id));
  EXPECT_TRUE(owui.StoreNames().empty());
  // Deleting an id that is already gone succeeds, so an interrupted removal can be repeated; an
  // empty id is accepted too.
  EXPECT_TRUE(client.DeleteByID(id));
  EXPECT_TRUE(client.PurgeDocument(""));
}

TEST_F(OWUIClientTest, FindByPathPrefersExactNames) {
  std::string root_a = owui.SeedFile("a.md", "root\n", true);
  std::string docs_a = owui.SeedFile("docs__a.md", "docs\n", true);
  std::string bare_b = owui.SeedFile("b.md", "b\n", true);
  for (bool search : {true, false}) {
    owui.Config({{"search_route", search}});
    EXPECT_EQ(client.FindDocIDByPath("docs/a.md").value_or(""), docs_a) << search;
    EXPECT_EQ(client.FindDocIDByPath("a.md").value_or(""), root_a) << search;
    auto strict = client.FindDocIDByPath("docs/b.md");
    ASSERT_FALSE(strict) << search;
    EXPECT_EQ(strict.error().text(), "document not found: docs/b.md");
    EXPECT_EQ(client.FindDocIDByPath("docs/b.md", {.allow_bare_name = true}).value_or(""), bare_b) << search;
  }
  // With a second b.md in the store, even an unattached one, the bare name is ambiguous and the
  // lookup fails instead of picking one.
  owui.SeedFile("b.md", "b2\n", false);
  EXPECT_FALSE(client.FindDocIDByPath("docs/b.md", {.allow_bare_name = true})) << "bare name not unique";
  ASSERT_TRUE(client.Delete("docs/x.md"));
  // Deleting a path that matches nothing succeeds and leaves all four seeded files in place.
  EXPECT_EQ(owui.StoreNames().size(), 4u);
}

TEST_F(OWUIClientTest, UpdateInPlaceKeepsTheId) {
  docs.Write("a.md", "one\n");
  auto up = client.Upload("a.md");
  ASSERT_TRUE(up);
  docs.Write("a.md", "two\n");
  auto updated = client.UpdateKnowledgeFile("a.md", up->id);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->id, up->id);
  EXPECT_NE(updated->hash, up->hash);
  EXPECT_EQ(owui.State()["files"][0]["content"], "two\n");
}

TEST_F(OWUIClientTest, KnowledgeBaseResolution) {
  client.Configure(owui.URL(), kKey, "Team_KB ");
  auto one = client.ResolveKnowledgeID();
  ASSERT_TRUE(one) << "a single base is used whatever its name";
  // From here two bases exist, so the configured name decides: "Team_KB " matches "team-kb" once
  // case, blanks, underscores and hyphens are evened out. With no name the error lists both to
  // choose from.
  std::string team = owui.Post("/_control/kb", {{"name", "team-kb"}})["id"];
  client.Configure(owui.URL(), kKey, "Team_KB ");
  EXPECT_EQ(client.ResolveKnowledgeID().value_or(""), team);
  client.Configure(owui.URL(), kKey, "");
  auto none = client.ResolveKnowledgeID();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "owui_kb_name 未配置，且当前存在多个知识库: norrik, team-kb（请在系统配置指定其中一个名称）");
}

TEST_F(OWUIClientTest, ResetKnowledgeLeavesOtherFiles) {
  owui.SeedFile("a.md", "a\n", true);
  owui.SeedFile("theirs.md", "t\n", false);
  ASSERT_TRUE(client.ResetKnowledge());
  EXPECT_EQ(owui.StoreNames(), std::vector<std::string>{"theirs.md"});
}

}  // namespace
}  // namespace lorvane::owui
