// The one library walk: its skip rules, its lexical order, what it does with
// entries it cannot read, and the reader that takes each listed file once.
#include "filefilter/library_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filefilter/filecheck.h"
#include "filefilter/hashutil.h"
#include "support/temp_dir.h"

namespace lorvane::filefilter {
namespace {

namespace fs = std::filesystem;

// Joins the paths in the order the walk gave them, so one string comparison checks order as well
// as membership. Files that are not Markdown get the suffix "(other)".
std::string Listed(const LibraryListing& listing) {
  std::string out;
  for (const LibraryListing::File& f : listing.files) {
    if (!out.empty()) out += " ";
    out += f.rel_path + (f.markdown() ? "" : "(other)");
  }
  return out;
}

TEST(LibraryWalk, SkipRules) {
  lorvane::testing::TempDir lib("lv-walk");
  lorvane::testing::TempDir outside("lv-walk-outside");
  for (const char* rel : {"a.md", "docs/b.md", "docs/pic.png", "docs/a-sub/c.md",
                          // never entered, never counted
                          ".git/HEAD", ".git/objects/x.md", "docs/.git/config",
                          // excluded by the path rules
                          ".stfolder/syncthing-folder-1.txt", ".stversions/a~20260101-101010.md", ".stignore",
                          "_drafts/x.md", "docs/_z.md", "x.sync-conflict-20260101-101010-ABCDEFG.md",
                          "private/secret.md", "docs/private/deep/y.md", "draft-1.md"}) {
    lib.Write(rel, "# x\n");
  }
  // Links and special files: passed over, neither followed nor counted.
  fs::create_symlink(outside.Write("secret.md", "outside\n"), lib.path() / "link.md");
  fs::create_directory_symlink(outside.path(), lib.path() / "linked-dir");
  ASSERT_EQ(::mkfifo(lib.Path("fifo.md").c_str(), 0600), 0);

  // The built-in rules account for six exclusions: the files in .stfolder, .stversions and
  // _drafts, then .stignore, docs/_z.md and the sync-conflict copy. The second case adds
  // draft-1.md by the regex and the two files under a private folder at either depth, which makes
  // 9. The third adds the picture and docs/a-sub/c.md, which makes 8.
  struct Case {
    const char* filter_regex;
    const char* ignore_list;
    const char* listed;
    int64_t excluded;
  } cases[] = {
      {"", "", "a.md docs/a-sub/c.md docs/b.md docs/pic.png(other) docs/private/deep/y.md draft-1.md private/secret.md",
       6},
      {"^draft", "private/\n", "a.md docs/a-sub/c.md docs/b.md docs/pic.png(other)", 9},
      {"", "*.png\ndocs/a-sub\n", "a.md docs/b.md docs/private/deep/y.md draft-1.md private/secret.md", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ignore_list);
    auto listing = WalkLibrary(lib.Path(), PathRules{c.filter_regex, c.ignore_list});
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_EQ(Listed(*listing), c.listed);
    EXPECT_EQ(listing->excluded, c.excluded);
    // Neither an excluded entry nor a passed-over link or pipe counts as a read error.
    EXPECT_TRUE(listing->errors.empty());
    EXPECT_TRUE(listing->unread_dirs.empty());
  }
}

TEST(LibraryWalk, ARootThatIsNoFolderFails) {
  lorvane::testing::TempDir lib("lv-walk");
  const std::string file = lib.Write("a.md", "# a\n");
  // A regular file given as root must fail too, rather than be listed as a library of one file.
  // The text has to name the root; the error kind is checked for the missing one alone.
  for (const std::string& root : {lib.Path("missing"), file}) {
    auto listing = WalkLibrary(root, {});
    ASSERT_FALSE(listing) << root;
    EXPECT_TRUE(listing.error().text().starts_with("open " + root)) << listing.error().text();
  }
  auto missing = WalkLibrary(lib.Path("missing"), {});
  EXPECT_TRUE(missing.error().Is(util::ErrorKind::kNotFound));
}

// An unreadable folder is noted and the walk goes on; what lies below it is
// unknown, not gone. Run without root's rights (as nobody when the test
// runs as root, since permissions do not bind root).
TEST(LibraryWalk, AnUnreadableFolderIsNotedAndTheWalkGoesOn) {
  lorvane::testing::TempDir lib("lv-walk");
  lib.Write("a.md", "# a\n");
  lib.Write("closed/inner.md", "# inner\n");
  lib.Write("z/after.md", "# after\n");
  const std::string root = lib.path().string();
  // The walk may run as another user, who needs read and search rights on the root and on z.
  // Without them it would stumble there instead of at the closed folder.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(lib.Path("z").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(lib.Path("closed").c_str(), 0), 0);
  // Packs the whole result into one string, because a forked child can hand it back only as bytes
  // through the pipe. The parts are the files, the unread folders, two BelowUnreadDir answers, and
  // the error count with its texts.
  auto summary = [&] {
    auto listing = WalkLibrary(root, {});
    if (!listing) return "failed: " + listing.error().text();
    std::string out = Listed(*listing) + "|";
    for (const std::string& d : listing->unread_dirs) out += d;
    out += "|";
    out += BelowUnreadDir(*listing, "closed/inner.md") ? "below" : "not below";
    // "closedx.md" begins with the folder's name but is a sibling, so a bare prefix comparison
    // would give the wrong answer here.
    out += BelowUnreadDir(*listing, "closedx.md") ? ",below" : ",not below";
    out += "|" + std::to_string(listing->errors.size());
    for (const std::string& e : listing->errors) out += "," + e;
    return out;
  };
  std::string got;
  if (::geteuid() != 0) {
    got = summary();
  } else {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The rights are dropped in a child because the test process could not take them back
    // afterwards and still has to restore the folder's mode.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // The group is changed first: once setuid has given up root, setgid would no longer be
      // permitted.
      std::string out = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? summary() : "setuid failed";
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[512];
    // read returns 0 only when each write end is closed, which is why the parent closes its own
    // copy before this loop; otherwise it would wait for ever.
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::chmod(lib.Path("closed").c_str(), 0700);
  // inner.md appears nowhere in the list, z/after.md shows that the walk went on past the failure,
  // and the single error names the folder with its full path.
  EXPECT_EQ(got, "a.md z/after.md|closed|below,not below|1,open " + root + "/closed: Permission denied");
}

TEST(LibraryReader, ReadsOnceAsTheEmptyTestAndTheHashWould) {
  lorvane::testing::TempDir dir{"lv-reader"};
  // The contents sit on the edges of the empty test: no bytes, ASCII blanks, Unicode blanks, and
  // two bytes of a three-byte character. The last is 5 MiB of blanks, where the reader must agree
  // with IsContentEmpty even beyond its limit.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"zero.md", ""},
      {"spaces.md", " \t\r\n"},
      {"unicode-space.md", "\xe3\x80\x80\xc2\xa0\n"},  // U+3000, U+00A0
      {"cut-char.md", " \xe3\x80"},                    // ends inside a character
      {"invalid.md", "\xff"},
      {"text.md", "  # title\n"},
      {"big.md", std::string(5 * 1024 * 1024, ' ')},  // past the empty-test limit
  };
  for (const Case& c : cases) dir.Write(std::string("sub/") + c.name, c.content);
  auto listing = WalkLibrary(dir.Path(), PathRules{});
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->files.size(), std::size(cases));
  LibraryReader reader(dir.Path(), *listing);
  // The listing is in lexical order, not in the order of the table, so the path is taken from the
  // listing at the same index that is given to Read.
  for (size_t i = 0; i < listing->files.size(); ++i) {
    const std::string path = dir.Path(listing->files[i].rel_path);
    auto got = reader.Read(i);
    ASSERT_TRUE(got) << path;
    // The two standalone functions serve as the reference, so the reader is held to their answers
    // and not to values written down here.
    EXPECT_EQ(got->empty, *IsContentEmpty(path)) << path;
    EXPECT_EQ(got->sha256, *FileSHA256(path)) << path;
    EXPECT_EQ(got->size, static_cast<int64_t>(fs::file_size(path))) << path;
  }
}

TEST(LibraryReader, RefusesWhatTookAListedFilesPlace) {
  lorvane::testing::TempDir dir{"lv-reader"};
  lorvane::testing::TempDir outside{"lv-reader-outside"};
  outside.Write("secret.md", "# secret\n");
  for (const char* f : {"gone.md", "link.md", "fifo.md", "dir/in.md", "dir/linked.md"}) dir.Write(f, "# x\n");
  // The listing is taken while all five are regular files; each change below comes after it, as it
  // would between a walk and its reads.
  auto listing = WalkLibrary(dir.Path(), PathRules{});
  ASSERT_TRUE(listing);
  fs::remove(dir.Path("gone.md"));
  fs::remove(dir.Path("link.md"));
  fs::create_symlink(outside.Path("secret.md"), dir.Path("link.md"));
  fs::remove(dir.Path("fifo.md"));
  ASSERT_EQ(mkfifo(dir.Path("fifo.md").c_str(), 0600), 0);
  fs::rename(dir.Path("dir"), dir.Path("moved"));
  // The outside folder has neither in.md nor linked.md, so following the link would give
  // kNotFound. Expecting kUnauthorized for both shows that the read stops at the replaced folder.
  fs::create_directory_symlink(outside.Path(), dir.Path("dir"));
  struct Want {
    const char* rel;
    util::ErrorKind kind;
  } wants[] = {
      {"dir/in.md", util::ErrorKind::kUnauthorized},
      {"dir/linked.md", util::ErrorKind::kUnauthorized},
      {"fifo.md", util::ErrorKind::kUnauthorized},
      {"gone.md", util::ErrorKind::kNotFound},
      {"link.md", util::ErrorKind::kUnauthorized},
  };
  LibraryReader reader(dir.Path(), *listing);
  ASSERT_EQ(listing->files.size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    // The table is written in the listing's lexical order, and this check keeps each expectation
    // tied to the right index.
    ASSERT_EQ(listing->files[i].rel_path, wants[i].rel);
    auto got = reader.Read(i);
    ASSERT_FALSE(got) << wants[i].rel;
    EXPECT_TRUE(got.error().Is(wants[i].kind)) << wants[i].rel << ": " << got.error().text();
  }
}

}  // namespace
}  // namespace lorvane::filefilter
