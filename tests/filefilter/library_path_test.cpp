/*
 * Runs the checks a library path goes through against a real temporary folder: first its text,
 * then its place under the root, then the opening of the file itself. The fixture lays out a
 * library with a file, a folder, links and a pipe beside an outside folder, and tables pair paths
 * with the expected result or error kind. A malformed path is kInvalid and a link or pipe is
 * kUnauthorized; a missing path still resolves, but is kNotFound when opened. The last test
 * follows a descriptor's ownership through FdGuard.
 */
#include "filefilter/library_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "temp_dir.h"

namespace lorvane::filefilter {
namespace {

namespace fs = std::filesystem;
using util::ErrorKind;

// Dots count only as a whole component: "..md" is an ordinary name, while "docs/../a.md" is
// refused although it would end up inside the library. The last case passes its length of 3
// because a plain literal would stop at the NUL and become the acceptable name "a".
TEST(CheckRelPath, AcceptsPlainRelativePathsOnly) {
  struct Case {
    std::string rel;
    bool ok;
  } cases[] = {
      {"docs/a.md", true},  {"a:b.md", true},    {"C:notes.md", true},   {"a\\b.md", true},
      {"..md", true},       {"", false},         {"/etc/passwd", false}, {"../a.md", false},
      {"docs/../a.md", false}, {"./a.md", false}, {"docs//a.md", false}, {"docs/", false},
      {"docs/..", false},   {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    auto ok = CheckRelPath(c.rel);
    EXPECT_EQ(ok.has_value(), c.ok) << c.rel;
    if (!ok) {
      EXPECT_TRUE(ok.error().Is(ErrorKind::kInvalid)) << c.rel;
    }
  }
}

class LibraryPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Path("library");
    // TempDir::Write creates no parent folders, so both trees must exist before the files go in.
    fs::create_directories(root_ + "/docs/sub");
    fs::create_directories(dir_.Path("outside"));
    dir_.Write("library/docs/a.md", "inside");
    dir_.Write("outside/secret.md", "secret");
    fs::create_symlink(dir_.Path("outside/secret.md"), root_ + "/docs/out.md");
    fs::create_symlink(dir_.Path("outside"), root_ + "/away");
    fs::create_symlink(root_ + "/docs/a.md", root_ + "/docs/in.md");
    ASSERT_EQ(::mkfifo((root_ + "/docs/pipe.md").c_str(), 0600), 0);
  }

  TempDir dir_;
  std::string root_;
};

// Escapes, links (wherever they lead) and special files are refused; a
// missing path resolves, so deletions can be handled.
TEST_F(LibraryPathTest, ResolvesInsideTheRootWithoutFollowingLinks) {
  // An empty error means the path must resolve; exists and is_dir are compared in that case only.
  // "away/missing.md" is refused at the linked folder, so the answer does not reveal that the
  // target is missing.
  struct Case {
    const char* rel;
    std::optional<ErrorKind> error;
    bool exists = false;
    bool is_dir = false;
  } cases[] = {
      {"docs/a.md", std::nullopt, true, false},
      {"docs/sub", std::nullopt, true, true},
      {"docs/gone.md", std::nullopt, false, false},
      {"gone/deeper/x.md", std::nullopt, false, false},
      {"docs/a.md/x.md", std::nullopt, false, false},  // a file where a folder is needed
      {"docs/out.md", ErrorKind::kUnauthorized},
      {"docs/in.md", ErrorKind::kUnauthorized},
      {"away/secret.md", ErrorKind::kUnauthorized},
      {"away/missing.md", ErrorKind::kUnauthorized},
      {"docs/pipe.md", ErrorKind::kUnauthorized},
      {"../outside/secret.md", ErrorKind::kInvalid},
      {"/etc/passwd", ErrorKind::kInvalid},
  };
  for (const Case& c : cases) {
    auto got = ResolveLibraryPath(root_, c.rel);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.rel;
      EXPECT_TRUE(got.error().Is(*c.error)) << c.rel << ": " << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.rel << ": " << got.error().text();
    EXPECT_EQ(got->path, root_ + "/" + c.rel);
    EXPECT_EQ(got->exists, c.exists) << c.rel;
    EXPECT_EQ(got->is_dir, c.is_dir) << c.rel;
  }
  // A trailing "/" on the root changes nothing.
  auto slash = ResolveLibraryPath(root_ + "/", "docs/a.md");
  ASSERT_TRUE(slash.has_value());
  EXPECT_EQ(slash->path, root_ + "/docs/a.md");
  // A missing root is an error, unlike a missing path below it, so a lost library does not look
  // like one deleted file.
  EXPECT_TRUE(ResolveLibraryPath(dir_.Path("no-such-root"), "a.md").error().Is(ErrorKind::kIO));
}

TEST_F(LibraryPathTest, OpensOnlyRegularFilesAndReadsTheCheckedOne) {
  auto file = OpenLibraryFile(root_, "docs/a.md");
  ASSERT_TRUE(file.has_value()) << file.error().text();
  char buf[16] = {};
  ASSERT_EQ(::read(file->fd.get(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "inside");

  // The descriptor stays on the file that was checked, whatever the name
  // is changed into afterwards.
  fs::remove(root_ + "/docs/a.md");
  // "secret" has six bytes just like "inside", so the length read below cannot tell the two files
  // apart; the text comparison does.
  fs::create_symlink(dir_.Path("outside/secret.md"), root_ + "/docs/a.md");
  // The first read left the offset at 6, the end of the file; without the rewind the next read
  // would return 0.
  ASSERT_EQ(::lseek(file->fd.get(), 0, SEEK_SET), 0);
  ASSERT_EQ(::read(file->fd.get(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "inside");

  struct Case {
    const char* rel;
    ErrorKind kind;
  } cases[] = {
      {"docs/a.md", ErrorKind::kUnauthorized},  // now a link
      {"docs/sub", ErrorKind::kNotFound},
      {"docs/gone.md", ErrorKind::kNotFound},
      {"docs/pipe.md", ErrorKind::kUnauthorized},  // refused without blocking
      {"..", ErrorKind::kInvalid},
  };
  for (const Case& c : cases) {
    auto got = OpenLibraryFile(root_, c.rel);
    ASSERT_FALSE(got.has_value()) << c.rel;
    EXPECT_TRUE(got.error().Is(c.kind)) << c.rel << ": " << got.error().text();
  }
}

TEST(FdGuard, ClosesOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    FdGuard read_end(fds[0]);
    FdGuard moved(std::move(read_end));
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), fds[0]);
    FdGuard other(fds[1]);
    // release() gives the descriptor up without closing it, so the test has to close it by hand.
    int released = other.release();
    EXPECT_EQ(released, fds[1]);
    EXPECT_FALSE(other);
    ::close(released);
  }
  // Both ends are closed now: the guard closed the read end on its way out.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace lorvane::filefilter
