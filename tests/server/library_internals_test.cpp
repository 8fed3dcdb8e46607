// The repository's own folder and Syncthing's folders inside the library are
// not documents: whatever the spelling of the path, the viewer does not show
// them and the ledger (behind the tree and the file flow) never admits them.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "filefilter/filefilter.h"
#include "server/server_harness.h"
#include "store/store_fixture.h"
#include "util/clean_path.h"

namespace lorvane::server {
namespace {

namespace fs = std::filesystem;
using testing::RunningServer;

constexpr char kSecret[] = "url = https://pusher:hunter2@gitea.example/team/docs.git";

// Library-relative spellings that lead into .git, .stfolder or .stversions,
// as they may reach a route (percent-encoded forms are decoded by the
// server before routing).
const char* const kSpellings[] = {
    ".git/config",
    "raw/.git/config",
    "raw/.git/index",
    "docs/../.git/config",
    "raw/docs/../.git/config",
    "%2egit/HEAD",
    "%2Egit/config",
    ".GIT/config",
    ".Git/HEAD",
    "./.git/HEAD",
    "a/./.git/x.md",
    "docs/.git/config",
    ".git\\config",
    "%2egit%5cconfig",
    "docs\\..\\.git\\config",
    "docs//.git//config",
    "/.git/config",
    "//.git/config",
    ".git%2Fconfig",
    "raw%2F.git%2Fconfig",
    "docs%2F..%2F.git%2Fconfig",
    ".git",
    ".git/",
    "raw/.git",
    ".git/hooks/../config",
    ".stfolder/marker.md",
    ".STFOLDER/marker.md",
    ".stversions/old~20240101.md",
    "raw/.stversions/old~20240101.md",
    "docs/.stversions/notes.md",
};

class LibraryInternalsTest : public ::testing::Test {
 protected:
  LibraryInternalsTest() : store_(store::testing::OpenStore(dir_.str() + "/rb")) {
    docs_ = fs::path(dir_.str()) / "docs";
    for (const char* d : {".git/hooks", ".GIT", "docs/.git", ".stfolder", ".stversions", "docs/.stversions"}) {
      fs::create_directories(docs_ / d);
    }
    for (const char* f : {".git/config", ".git/HEAD", ".git/index", ".git/x.md", ".GIT/config", "docs/.git/config",
                          ".stfolder/marker.md", ".stversions/old~20240101.md", "docs/.stversions/notes.md"}) {
      std::ofstream(docs_ / f) << kSecret << "\n";
    }
    std::ofstream(docs_ / "docs" / "a.md") << "# A\n";
    server_ = std::make_unique<RunningServer>(*store_, ServerConfig{"0", docs_.string(), "127.0.0.1:1", ""},
                                              testing::kHarnessSecret);
  }

  nlohmann::json GetJson(const std::string& path) {
    auto r = server_->Client().Get(path, RunningServer::Bearer());
    EXPECT_TRUE(r && r->status == 200) << path << " " << (r ? r->body : "no answer");
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }

  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  fs::path docs_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(LibraryInternalsTest, ViewerShowsNothingInsideTheRepositoryOrSyncthingFolders) {
  for (const char* spelling : kSpellings) {
    auto r = server_->Client().Get(std::string("/api/v1/viewer/") + spelling, RunningServer::Bearer());
    ASSERT_TRUE(r) << spelling;
    EXPECT_TRUE(r->status == 404 || r->status == 403) << spelling << " answered " << r->status;
    EXPECT_EQ(r->body.find("hunter2"), std::string::npos) << spelling;
    auto body = nlohmann::json::parse(r->body, nullptr, false);
    EXPECT_EQ(body["code"], r->status) << spelling;
  }
  // A document beside them is still shown, in both modes.
  EXPECT_EQ(GetJson("/api/v1/viewer/docs/a.md")["data"]["content"], "# A\n");
  auto raw = server_->Client().Get("/api/v1/viewer/raw/docs/a.md", RunningServer::Bearer());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
}

TEST_F(LibraryInternalsTest, LedgerAdmitsNoSpellingSoTreeAndFileFlowNeverListThem) {
  for (const char* spelling : kSpellings) {
    // As the watcher and the scans hand paths over: cleaned, and as given.
    for (const std::string& path : {filefilter::NormalizeRelPath(spelling), std::string(spelling)}) {
      // Percent signs are part of a name here; those paths name other files.
      if (!util::IsLibraryInternalPath(path)) continue;
      auto registered = store_->Ledger().RegisterFileChange(path, std::string(64, 'b'), ".md", 10, "DEV", "", "added",
                                                   std::nullopt);
      EXPECT_FALSE(registered.has_value()) << spelling << " as " << path;
    }
  }
  ASSERT_TRUE(store_->Ledger().RegisterFileChange("docs/a.md", std::string(64, 'a'), ".md", 4, "DEV", "", "added",
                                         std::nullopt));

  auto tree = GetJson("/api/v1/sync-map/tree");
  ASSERT_EQ(tree["data"]["total"], 1) << tree.dump();
  EXPECT_EQ(tree["data"]["items"][0]["rel_path"], "docs/a.md");
  auto flow = GetJson("/api/v1/file-flow?perPage=100");
  EXPECT_EQ(flow["data"]["total"], 1) << flow.dump();
  auto list = GetJson("/api/v1/sync-map?perPage=100");
  EXPECT_EQ(list["data"]["totalItems"], 1) << list.dump();
}

TEST(LibraryInternalPathTest, NamesTheRepositoryAndSyncthingFoldersInAnySegmentAndCase) {
  struct Case {
    const char* rel;
    bool internal;
  };
  const Case cases[] = {
      {".git", true},           {".git/config", true},      {"a/.git/x", true},      {".GIT/config", true},
      {"a\\.git\\config", true}, {".stfolder", true},       {"x/.StVersions/y", true}, {".gitignore", false},
      {".github/a.md", false},  {"git/config", false},      {"a.git/x", false},      {"docs/.gitkeep", false},
      {"%2egit/HEAD", false},   {"docs/a.md", false},       {".stignore", false},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(util::IsLibraryInternalPath(c.rel), c.internal) << c.rel;
}

}  // namespace
}  // namespace lorvane::server
