/*
 * Runs IsContentEmpty on files written to a fresh temporary directory and compares the answer, or
 * the kind of error, with what callers may rely on. A table covers the content rules: which bytes
 * count as white space, how broken UTF-8 is judged, and where size alone decides. The other tests
 * cover what the path names: links, non-regular files, missing files and a path with an embedded
 * NUL.
 */
#include "filefilter/filecheck.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace lorvane::filefilter {
namespace {

constexpr size_t kMiB = 1024 * 1024;
// The split cases assume reads of this size. 65535 blanks put the first byte of U+3000 (e3 80 80)
// last in one read and the other two bytes in the next.
constexpr size_t kReadChunk = 64 * 1024;

struct ContentCase {
  std::string name;
  std::string content;
  bool want;
};

TEST(IsContentEmpty, TellsWhiteSpaceFromContent) {
  TempDir dir;
  const std::vector<ContentCase> cases = {
      {"empty", "", true},
      {"blanks and newline", "   \n", true},
      {"ascii controls", "\t\r\n\v\f ", true},
      {"unicode spaces", "\u3000\u00a0\u2003\u2028\u0085\u202f\u205f\u1680", true},
      {"text among blanks", "  a  ", false},
      {"chinese text", "\u3000中文\u3000", false},
      {"zero width space is not white space", "\u200b", false},
      {"byte order mark", "\xef\xbb\xbf", false},
      {"invalid byte", " \xff ", false},
      {"overlong space", "\xc0\xa0", false},
      {"character cut at end of file", " \xe3\x80", false},
      {"lone continuation byte", "\x80", false},
      {"at the limit", std::string(kEmptyCheckLimit, ' '), true},
      {"one byte past the limit", std::string(kEmptyCheckLimit + 1, ' '), false},
      {"5 MiB of blanks", std::string(5 * kMiB, ' '), false},
      // A multi-byte space split across two reads.
      {"space across reads", std::string(kReadChunk - 1, ' ') + "\u3000" + std::string(10, '\n'), true},
      {"cut character across reads", std::string(kReadChunk - 1, ' ') + "\xe3\x80", false},
      {"text after first read", std::string(kReadChunk + 5, ' ') + "x", false},
  };
  for (const auto& c : cases) {
    const std::string p = dir.Write("f", c.content);
    auto r = IsContentEmpty(p);
    // An error ends the whole test here, since the next line dereferences r; a wrong answer lets
    // the remaining cases run.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(IsContentEmpty, FollowsSymlinks) {
  TempDir dir;
  std::filesystem::create_symlink(dir.Write("blank.md", " \n"), dir.Path("to-blank"));
  std::filesystem::create_symlink(dir.Write("full.md", "# hi\n"), dir.Path("to-full"));
  std::filesystem::create_symlink(dir.Path("missing.md"), dir.Path("dangling"));

  EXPECT_EQ(IsContentEmpty(dir.Path("to-blank")).value(), true);
  EXPECT_EQ(IsContentEmpty(dir.Path("to-full")).value(), false);
  auto dangling = IsContentEmpty(dir.Path("dangling"));
  ASSERT_FALSE(dangling.has_value());
  EXPECT_TRUE(dangling.error().Is(util::ErrorKind::kNotFound));
}

TEST(IsContentEmpty, NonRegularFilesAreNotEmpty) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path("sub"));
  // Opening a FIFO for reading normally waits for a writer, and this one has none.
  ASSERT_EQ(mkfifo(dir.Path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(IsContentEmpty(dir.Path("sub")).value(), false);
  EXPECT_EQ(IsContentEmpty(dir.Path("pipe")).value(), false);  // and does not block
  // Reading /dev/null yields no bytes at all, so false must come from the file type, not the
  // content.
  EXPECT_EQ(IsContentEmpty("/dev/null").value(), false);
}

TEST(IsContentEmpty, MissingFileIsAnError) {
  TempDir dir;
  auto r = IsContentEmpty(dir.Path("gone.md"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(util::ErrorKind::kNotFound));
  EXPECT_NE(r.error().text().find("gone.md"), std::string::npos) << r.error().text();

  // The explicit length keeps the NUL in the string. Cut at the NUL, the path would name the
  // existing blank file "a" and give true instead of an error.
  const std::string with_nul = dir.Write("a", " ") + std::string("\0x", 2);
  auto nul = IsContentEmpty(with_nul);
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().Is(util::ErrorKind::kInvalid));
}

}  // namespace
}  // namespace lorvane::filefilter
