/*
 * Checks how the document viewer turns a request into file content: the type chosen from the
 * file's name, the split of the target into mode and relative path, and the reading of a file
 * below a root folder. Reading is tested on a real folder tree built afresh for each test, with
 * files and a sibling folder outside the root as bait. Paths that lead outside and links are
 * refused as unauthorized, while folders and missing files are reported as not found.
 */
#include "server/viewer.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace lorvane::server {
namespace {

namespace fs = std::filesystem;

TEST(ViewerContentTypeTest, MarkdownByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The ending is taken from the last path element, in any case, with both slash and backslash as
  // separators: "dir.md/file" has none and is text. Only the last ending counts, so "a.md.bak" is
  // text, while a bare ".md" is markdown.
  const Case cases[] = {
      {"a.md", "markdown"},        {"docs/A.MD", "markdown"},  {"x.mdown", "markdown"},
      {"x.Markdown", "markdown"},  {"notes.txt", "text"},      {"README", "text"},
      {"dir.md/file", "text"},     {"dir.md\\file", "text"},   {"a.md.bak", "text"},
      {".md", "markdown"},
  };
  for (const Case& c : cases) EXPECT_EQ(ViewerContentType(c.path), c.type) << c.path;
}

TEST(ViewerTargetTest, RawPrefixSelectsRawMode) {
  auto t = ParseViewerTarget("/raw/docs/a.md");
  EXPECT_TRUE(t.raw);
  EXPECT_EQ(t.rel_path, "docs/a.md");
  // "raw" selects the mode only as the first element; further down it is an ordinary folder name.
  t = ParseViewerTarget("/docs/raw/a.md");
  EXPECT_FALSE(t.raw);
  EXPECT_EQ(t.rel_path, "docs/raw/a.md");
  // Without a slash after it, "raw" is taken as the name of a file, not as the mode with an empty
  // path.
  t = ParseViewerTarget("/raw");
  EXPECT_FALSE(t.raw);
  EXPECT_EQ(t.rel_path, "raw");
}

class LibraryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the folder unique, so tests running in parallel do not delete
    // each other's files.
    base_ = fs::temp_directory_path() / ("lv_viewer_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "raw_docs";
    fs::create_directories(root_ / "docs");
    // Its name begins with the root's name, which would fool a check that compares paths as plain
    // text.
    fs::create_directories(base_ / "raw_docs_other");
    Write(root_ / "docs" / "a.md", "# Title\n");
    Write(base_ / "secret.txt", "outside");
    Write(base_ / "raw_docs_other" / "b.md", "sibling");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  fs::path base_, root_;
};

TEST_F(LibraryFileTest, ReadsFilesInsideTheRoot) {
  auto content = ReadLibraryFile(root_.string(), "docs/a.md");
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(*content, "# Title\n");
  // A parent step is fine as long as the path stays inside: this one resolves to docs/a.md again.
  EXPECT_TRUE(ReadLibraryFile(root_.string(), "docs/../docs/a.md"));
  // A slash at the end of the root must not upset the check that a path lies inside it.
  EXPECT_TRUE(ReadLibraryFile(root_.string() + "/", "docs/a.md"));
}

TEST_F(LibraryFileTest, RefusesOrMissesWhatItMust) {
  fs::create_symlink(base_ / "secret.txt", root_ / "docs" / "link_out.md");
  fs::create_symlink(base_, root_ / "up");
  // The target is inside the root and readable by its own path, so the refusal below is for the
  // link as such.
  fs::create_symlink(root_ / "docs" / "a.md", root_ / "link_in.md");
  struct Case {
    const char* rel;
    util::ErrorKind kind;  // kOther: readable
  };
  const Case cases[] = {
      {"../secret.txt", util::ErrorKind::kUnauthorized},
      {"../raw_docs_other/b.md", util::ErrorKind::kUnauthorized},  // sibling sharing the prefix
      {"docs/../../secret.txt", util::ErrorKind::kUnauthorized},
      {"docs/link_out.md", util::ErrorKind::kUnauthorized},  // link leading outside
      {"up/secret.txt", util::ErrorKind::kUnauthorized},     // folder link leading outside
      {"link_in.md", util::ErrorKind::kUnauthorized},        // links are never followed
      {"docs", util::ErrorKind::kNotFound},
      {"", util::ErrorKind::kNotFound},  // the root itself is a folder
      {"docs/missing.md", util::ErrorKind::kNotFound},
  };
  // The length of 14 counts "docs/a.md", the zero byte and ".txt"; without it the string would end
  // at the zero byte. A system call would stop there too and open docs/a.md, so the name must be
  // turned down as not found.
  EXPECT_TRUE(ReadLibraryFile(root_.string(), std::string("docs/a.md\0.txt", 14)).error().Is(util::ErrorKind::kNotFound));
  for (const Case& c : cases) {
    auto content = ReadLibraryFile(root_.string(), c.rel);
    if (c.kind == util::ErrorKind::kOther) {
      EXPECT_TRUE(content) << c.rel;
      continue;
    }
    ASSERT_FALSE(content) << c.rel;
    // The kind matters, not just the failure: over HTTP the server suite expects 403 for refused
    // paths and 404 for missing ones.
    EXPECT_TRUE(content.error().Is(c.kind)) << c.rel << ": " << content.error().text();
  }
}

}  // namespace
}  // namespace lorvane::server
