#include "filefilter/filefilter.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lorvane::filefilter {
namespace {

constexpr const char* kDefaultRegex = R"(\.(tmp|bak|swp|sync-conflict-.*)$)";

struct NormalizeCase {
  std::string in;
  std::string want;
};

TEST(NormalizeRelPath, CleansToLibraryRelativeForm) {
  const std::vector<NormalizeCase> cases = {
      {"docs/a.md", "docs/a.md"},
      {"\\docs\\a.md", "docs/a.md"},
      {"./docs/a.md", "docs/a.md"},
      {"/docs/a.md", "docs/a.md"},
      {"//docs//a.md", "docs/a.md"},
      {"///etc/passwd", "etc/passwd"},
      {"docs/./sub/../a.md", "docs/a.md"},
      {"docs/sub/", "docs/sub"},
      {"a /", "a "},  // white space is trimmed before cleaning, not per segment
      {"  docs/a.md \r\n", "docs/a.md"},
      {"\u3000docs/a.md\u00a0\u2003", "docs/a.md"},
      {"a.md\xa0", "a.md\xa0"},  // a stray byte is not a no-break space
      {"中文/笔记 一.md", "中文/笔记 一.md"},
      {"a \"quoted\" 'name'.md", "a \"quoted\" 'name'.md"},
      {"a\nb.md", "a\nb.md"},
      {"a:b.md", "a:b.md"},  // a colon is an ordinary character here
      {"C:/docs/a.md", "C:/docs/a.md"},
      {"docs/.../..a", "docs/.../..a"},
      {"", "."},
      {"  \t ", "."},
      {"./", "."},
      {"/", "."},
      {"docs/..", "."},
      // Climbing above the root never yields a path outside the library.
      {"..", "."},
      {"../etc/passwd", "."},
      {"a/../../b", "."},
      {"/../b", "."},
      {"..\\..\\windows\\x.md", "."},
      {"docs/../../../etc/passwd", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeRelPath(c.in), c.want) << "input: " << c.in;
  }
}

// Every string over a small hostile alphabet normalises to a path without a
// leading "/", empty, "." or ".." segments, and normalising again changes
// nothing (unless cleaning bared white space at an end, as in "/ a").
TEST(NormalizeRelPath, NeverEscapesAndIsIdempotent) {
  const std::vector<std::string> alphabet = {"a", ".", "/", "\\", " ", "中"};
  std::vector<std::string> inputs = {""};
  for (int len = 0; len < 6; len++) {
    std::vector<std::string> next;
    for (const auto& s : inputs) {
      for (const auto& c : alphabet) next.push_back(s + c);
    }
    for (const auto& s : next) {
      const std::string rel = NormalizeRelPath(s);
      ASSERT_FALSE(rel.empty()) << s;
      if (rel.front() != ' ' && rel.back() != ' ') {
        ASSERT_EQ(NormalizeRelPath(rel), rel) << s;
      }
      if (rel == ".") continue;
      ASSERT_NE(rel.front(), '/') << s;
      std::string_view rest = rel;
      while (true) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        ASSERT_TRUE(!seg.empty() && seg != "." && seg != "..") << s << " -> " << rel;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    }
    inputs = std::move(next);
  }
}

struct FilterCase {
  std::string path;
  std::string regex;
  bool want;
};

TEST(ShouldFilter, RejectsWhatIsNotADocument) {
  const std::string def = kDefaultRegex;
  const std::vector<FilterCase> cases = {
      // Hidden and underscore segments anywhere.
      {".stversions/a.md", def, true},
      {"notes/.obsidian/x.md", def, true},
      {"_notes/a.md", def, true},
      {"docs/_draft.md", def, true},
      {"\\.stfolder\\x.md", def, true},
      {"docs/a_b.md", def, false},
      {"中文/文档.md", def, false},
      {"", def, true},
      {"/", "", true},
      // Outside the library is never a document.
      {"../a.md", "", true},
      {"docs/../../a.md", "", true},
      // The expression tests the last element only, searching anywhere in it.
      {"a.tmp", def, true},
      {"docs/a.bak", def, true},
      {"x.sync-conflict-20240101-120000-ABCDEF1.md", def, true},
      {"a.md", def, false},
      {"a.tmp/b.md", def, false},
      {"docs/a.md", "docs", false},
      {"my-draft.md", "draft", true},
      {"my-draft.md", "^draft", false},
      // Conflict copies whatever the expression.
      {"x.sync-conflict-1.md", "", true},
      {"docs/x.sync-conflict-1.md", "(", true},
      // No expression, and one that does not compile, filter nothing else.
      {"a.tmp", "", false},
      {"a.tmp", "(", false},
      {"a.tmp", "[z-a]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldFilter(c.path, c.regex), c.want) << "path: " << c.path << " regex: " << c.regex;
  }
}

// Many threads with more distinct expressions than the cache holds: each
// decision must use its own expression.
TEST(ShouldFilter, ConcurrentDistinctExpressionsStayApart) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 100; i++) {
          const std::string re = "^n" + std::to_string((i + t) % 100) + R"(\.md$)";
          const std::string mine = "n" + std::to_string((i + t) % 100) + ".md";
          const std::string other = "n" + std::to_string((i + t + 1) % 100) + ".md";
          if (!ShouldFilter(mine, re) || ShouldFilter(other, re)) wrong[t]++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

struct IgnoreCase {
  std::string path;
  std::string list;
  bool want;
};

TEST(ShouldIgnore, MatchesListLines) {
  const std::vector<IgnoreCase> cases = {
      // A single name matches a segment anywhere, with or without "/".
      {"private/a.md", "private/", true},
      {"private/sub/b.md", "private/", true},
      {"x/private/a.md", "private/", true},
      {"x/private/a.md", "private", true},
      {"privately/a.md", "private/", false},
      {"x/draft.md", "draft.md", true},
      {"draft.md/inner.md", "draft.md", true},
      {"x/draft.md.bak", "draft.md", false},
      // An inner "/" anchors the pattern at the root.
      {"docs/private/a.md", "docs/private", true},
      {"docs/private", "docs/private/", true},
      {"x/docs/private/a.md", "docs/private", false},
      {"docs/privateer/a.md", "docs/private", false},
      {"docs/a.md", "./docs/a.md", true},
      {"docs/a.md", "/docs/a.md", true},
      {"docs/a.md", "\\docs\\a.md", true},
      {"\\private\\a.md", "private/", true},
      // Globs: the whole path or the last element; "*" and "?" stop at "/".
      {"a/b/c.tmp.md", "*.tmp.md", true},
      {"c.tmp.md", "*.tmp.md", true},
      {"a/b/c.md", "*.tmp.md", false},
      {"docs/a.md", "docs/*.md", true},
      {"docs/sub/a.md", "docs/*.md", false},
      {"a/b.md", "*", true},
      {"x/中.md", "?.md", true},
      {"x/ab.md", "?.md", false},
      {"x/a.md", "[ab].md", true},
      {"x/c.md", "[ab].md", false},
      {"x/c.md", "[!ab].md", true},
      // A malformed glob matches nothing as a glob, only as a plain name.
      {"ab.md", "[ab.md", false},
      {"x/[ab.md", "[ab.md", true},
      // Lines that give no pattern.
      {"private/a.md", "#private/", false},
      {"private/a.md", "  # private/", false},
      {"a.md", "\n\n   \n", false},
      {"a.md", ".", false},
      {"a.md", "./", false},
      {"a.md", "/", false},
      {"a.md", "", false},
      {"", "*", false},
      {"  ", "*", false},
      // Several lines, Windows line ends, Unicode names.
      {"private/x.md", "a.md\nprivate/", true},
      {"x/draft.md", "\r\ndraft.md\r\n", true},
      {"资料/机密/a.md", "机密/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldIgnore(c.path, c.list), c.want) << "path: " << c.path << " list: " << c.list;
  }
}

TEST(ShouldIgnore, EditedListAppliesToNextDecision) {
  std::string list = "private/";
  EXPECT_TRUE(ShouldIgnore("private/a.md", list));
  list[0] = 'q';  // same buffer, new text
  EXPECT_FALSE(ShouldIgnore("private/a.md", list));
  list = "";
  EXPECT_FALSE(ShouldIgnore("private/a.md", list));
}

TEST(ShouldFilterWithIgnore, EitherRuleExcludes) {
  EXPECT_TRUE(ShouldFilterWithIgnore("a.tmp", kDefaultRegex, ""));
  EXPECT_TRUE(ShouldFilterWithIgnore("private/a.md", kDefaultRegex, "private/"));
  EXPECT_TRUE(ShouldFilterWithIgnore(".git/a.md", "", ""));
  EXPECT_FALSE(ShouldFilterWithIgnore("docs/a.md", kDefaultRegex, "private/\n*.tmp.md"));
}

TEST(IsMDSyncPath, ChecksLastExtensionIgnoringCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.md", true},         {"A.MD", true},        {"x/y.Md", true},
      {"docs\\a.md", true},   {".md", true},         {"中文/笔记.md", true},
      {"a.markdown", false},  {"README", false},     {"docs.md/README", false},
      {"docs.md\\README", false}, {"a.md.bak", false}, {"a.mdx", false},
      {"a.", false},          {"", false},           {"a.md ", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsMDSyncPath(path), want) << path;
}

TEST(ExtensionOf, TakesTheLastElementsLastDot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.md", ".md"}, {"x/b.tar.gz", ".gz"}, {"docs.d/README", ""}, {"README", ""},
      {"a.", "."},     {".hidden", ".hidden"}, {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ExtensionOf(path), want) << path;
}

}  // namespace
}  // namespace lorvane::filefilter
