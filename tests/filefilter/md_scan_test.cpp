// The physical scan: which files count as library documents, what an empty
// entry becomes, cancellation, and a library folder that is not there.
#include "filefilter/md_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "filefilter/hashutil.h"
#include "support/temp_dir.h"

namespace lorvane::filefilter {
namespace {

namespace fs = std::filesystem;

TEST(MarkdownScanTest, CountsOnlyPlainMarkdownDocuments) {
  lorvane::testing::TempDir lib("lv-md-scan");
  lorvane::testing::TempDir outside("lv-md-scan-outside");
  lib.Write("a.md", "alpha\n");
  lib.Write("docs/B.MD", "beta\n");
  lib.Write("docs/notes.txt", "not markdown\n");
  lib.Write("empty.md", " \n\t\n");
  lib.Write("_drafts/x.md", "draft\n");
  lib.Write(".obsidian/y.md", "hidden\n");
  lib.Write("docs/_z.md", "underscore name\n");
  lib.Write("skip/me.md", "ignored\n");
  lib.Write("tmp.sync-conflict-1.md", "conflict\n");
  // Links lead out of the library: neither followed nor counted.
  fs::create_symlink(outside.Write("secret.md", "outside\n"), lib.path() / "link.md");
  fs::create_directory_symlink(outside.path(), lib.path() / "linked");

  int visited = 0;
  MarkdownScanOptions options;
  options.ignore_list = "skip/\n";
  options.on_file = [&] { ++visited; };
  auto scan = ScanMarkdownFiles(lib.Path(), options);
  ASSERT_TRUE(scan) << scan.error().text();
  std::vector<std::string> paths;
  for (const auto& [path, hash] : scan->files) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.md", "docs/B.MD"}));
  EXPECT_EQ(scan->files.at("a.md"), FileSHA256(lib.Path("a.md")).value());
  EXPECT_EQ(scan->empty, std::set<std::string>{"empty.md"});
  EXPECT_EQ(visited, 3);
}

TEST(MarkdownScanTest, AMissingFolderAndACancelledScanFail) {
  lorvane::testing::TempDir lib("lv-md-scan");
  lib.Write("a.md", "alpha\n");
  auto missing = ScanMarkdownFiles(lib.Path("not-there"), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(util::ErrorKind::kNotFound)) << missing.error().text();
  EXPECT_FALSE(CheckLibraryRoot(lib.Path("a.md")));
  EXPECT_FALSE(CheckLibraryRoot(""));
  EXPECT_TRUE(CheckLibraryRoot(lib.Path()));

  MarkdownScanOptions options;
  options.cancelled = [] { return true; };
  auto cancelled = ScanMarkdownFiles(lib.Path(), options);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(util::ErrorKind::kCancelled));
}

// What the scan could not read is unknown, never gone: a folder's own name
// as a prefix of a sibling's does not make the sibling unknown.
TEST(MarkdownScanTest, UnreadFilesAndFoldersAreUnknownNotMissing) {
  MarkdownScan scan;
  scan.files["a/ok.md"] = "h";
  scan.unread.insert("b/locked.md");
  scan.unread_dirs.push_back("a/sub");
  const struct {
    const char* path;
    bool unknown;
  } cases[] = {
      {"b/locked.md", true}, {"a/sub/x.md", true}, {"a/sub/deep/y.md", true},
      {"a/subway.md", false}, {"a/sub", false},    {"a/ok.md", false},
      {"gone.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scan.Unknown(c.path), c.unknown) << c.path;
}

}  // namespace
}  // namespace lorvane::filefilter
