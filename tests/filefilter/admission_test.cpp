// The admission rule: the verdict for a path and its content facts, what
// each verdict does to the ledger, and the content facts read from disk.
#include "filefilter/admission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "filefilter/admission_ledger.h"
#include "filefilter/hashutil.h"
#include "store/ledger.h"
#include "store/store.h"
#include "../store/store_fixture.h"

namespace lorvane::filefilter {
namespace {

namespace fs = std::filesystem;
using store::testing::OpenStore;
using store::testing::TempDir;

TEST(Admission, VerdictTable) {
  const ContentFacts none;
  const ContentFacts empty{.empty = true};
  const ContentFacts emptied{.empty = true, .held_content_before = true};
  const ContentFacts held{.empty = false, .held_content_before = true};
  struct Case {
    const char* path;
    const char* filter_regex;
    const char* ignore_list;
    ContentFacts facts;
    Admission want;
  } cases[] = {
      {"docs/a.md", "", "", none, Admission::kAdmitted},
      {"A.MD", "", "", none, Admission::kAdmitted},
      {"\\docs\\a.md", "", "", none, Admission::kAdmitted},
      {"docs/a_b.md", "", "", none, Admission::kAdmitted},
      {"a.md", "", "", held, Admission::kAdmitted},
      // Internal: Syncthing's folders, "." and "_" segments, conflict copies,
      // the filter pattern; before the ignore list and the extension.
      {".stfolder/x.md", "", "", none, Admission::kInternal},
      {".stversions/a~20260101-101010.md", "", "", none, Admission::kInternal},
      {".stignore", "", "", none, Admission::kInternal},
      {"notes/.obsidian/x.md", "", "", none, Admission::kInternal},
      {"_drafts/a.md", "", "", none, Admission::kInternal},
      {"docs/_z.md", "", "", none, Admission::kInternal},
      {"x.sync-conflict-20260101-101010-ABCDEFG.md", "", "", none, Admission::kInternal},
      {"draft-1.md", "^draft", "", none, Admission::kInternal},
      {"a.tmp", "\\.(tmp|bak|swp|sync-conflict-.*)$", "", none, Admission::kInternal},
      {".stversions/a.md", "", ".stversions\n", none, Admission::kInternal},
      {".", "", "", none, Admission::kInternal},
      // Ignored: before the extension and the content.
      {"private/a.md", "", "private/\n", none, Admission::kIgnored},
      {"x/private/sub/b.md", "", "private/\n", none, Admission::kIgnored},
      {"private/pic.png", "", "private/\n", none, Admission::kIgnored},
      {"private/e.md", "", "private/\n", empty, Admission::kIgnored},
      {"a/b/c.tmp.md", "", "*.tmp.md\n", none, Admission::kIgnored},
      {"private/a.md", "", "#private/\n\n", none, Admission::kAdmitted},
      // Not Markdown, whatever the content.
      {"pic.png", "", "", none, Admission::kNotMarkdown},
      {"pic.png", "", "", empty, Admission::kNotMarkdown},
      {"a.markdown", "", "", none, Admission::kNotMarkdown},
      {"README", "", "", none, Admission::kNotMarkdown},
      {"a.md/", "", "", none, Admission::kNotMarkdown},
      // Empty content, unless a consumer took other content of the path.
      {"empty.md", "", "", empty, Admission::kEmpty},
      {"emptied.md", "", "", emptied, Admission::kAdmitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const PathRules rules{c.filter_regex, c.ignore_list};
    EXPECT_EQ(AdmissionName(Admit(c.path, rules, c.facts)), AdmissionName(c.want));
    // The path alone decides everything but the content.
    const Admission by_path = AdmitPath(c.path, rules);
    if (c.want == Admission::kEmpty || c.want == Admission::kAdmitted) {
      EXPECT_EQ(by_path, Admission::kAdmitted);
    } else {
      EXPECT_EQ(by_path, c.want);
    }
  }
}

class AdmissionLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = OpenStore((dir_.path() / "data").string());
    ASSERT_TRUE(st_);
    fs::create_directories(lib());
  }
  fs::path lib() const { return dir_.path() / "lib"; }
  std::string Write(const std::string& rel, const std::string& content) {
    const fs::path p = lib() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }
  // A pending record of rel's current content.
  void Register(const std::string& rel) {
    auto hash = FileSHA256((lib() / rel).string());
    ASSERT_TRUE(hash);
    ASSERT_OK(st_->Ledger().RegisterFileChange(rel, *hash, ".md", 1, "", "", "added", std::nullopt));
  }
  // "<none>" or the three states joined by "/".
  std::string States(const std::string& rel) {
    auto rec = st_->Ledger().GetSyncMapByPath(rel);
    if (!rec) return "<none>";
    return rec->GetString("git_status") + "/" + rec->GetString("owui_status") + "/" + rec->GetString("lr_status");
  }

  TempDir dir_;
  std::unique_ptr<store::Store> st_;
};

TEST_F(AdmissionLedgerTest, EachVerdictHasOneLedgerEffect) {
  struct Case {
    const char* name;
    Admission verdict;
    const char* engine_doc;  // engine holding a document of the record, or ""
    const char* want;        // States afterwards
  } cases[] = {
      {"admitted.md", Admission::kAdmitted, "", "pending/pending/pending"},
      {"internal.md", Admission::kInternal, "", "pending/pending/pending"},
      {"ignored.md", Admission::kIgnored, "", "<none>"},
      // The ignore-list pruning removes the document first, then the record.
      {"ignored-owui.md", Admission::kIgnored, "owui", "pending/synced/pending"},
      {"ignored-lr.md", Admission::kIgnored, "lightrag", "pending/pending/synced"},
      {"pic.md", Admission::kNotMarkdown, "", "committed/synced/synced"},
      // No engine holds an empty file: both say so.
      {"empty.md", Admission::kEmpty, "", "committed/deleted/deleted"},
  };
  for (const Case& c : cases) {
    Write(c.name, "# x\n");
    Register(c.name);
    if (*c.engine_doc != '\0') {
      ASSERT_OK(st_->Ledger().UpdateSyncMapStatus(c.name, c.engine_doc, "synced", "doc-1", 1, 0));
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ApplyAdmissionToLedger(*st_, c.name, c.verdict));
    EXPECT_EQ(States(c.name), c.want);
    // A path without a record is no error.
    EXPECT_TRUE(ApplyAdmissionToLedger(*st_, std::string("unknown/") + c.name, c.verdict));
  }
}

TEST_F(AdmissionLedgerTest, ContentFactsTellAnEmptiedFileFromOneEmptyFromTheStart) {
  const std::string text = Write("text.md", "# text\n");
  const std::string blank = Write("blank.md", " \n\t");
  Write("emptied.md", "# committed content\n");
  Register("emptied.md");
  ASSERT_OK(st_->Ledger().MarkGitCommitted("emptied.md", "c0ffee", "amy", "added", util::Now()));
  const std::string emptied = Write("emptied.md", "\n");
  Write("registered-blank.md", " ");
  Register("registered-blank.md");

  struct Case {
    const char* rel;
    std::string path;
    bool empty;
    bool held;
    Admission verdict;
  } cases[] = {
      {"text.md", text, false, false, Admission::kAdmitted},
      {"blank.md", blank, true, false, Admission::kEmpty},
      {"emptied.md", emptied, true, true, Admission::kAdmitted},
      {"registered-blank.md", (lib() / "registered-blank.md").string(), true, false, Admission::kEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto facts = ReadContentFacts(st_.get(), c.rel, c.path);
    ASSERT_TRUE(facts) << facts.error().text();
    EXPECT_EQ(facts->empty, c.empty);
    EXPECT_EQ(facts->held_content_before, c.held);
    EXPECT_EQ(Admit(c.rel, {}, *facts), c.verdict);
  }
  // Without a store nothing was held; a missing file is kNotFound.
  auto no_store = ReadContentFacts(nullptr, "emptied.md", emptied);
  ASSERT_TRUE(no_store);
  EXPECT_FALSE(no_store->held_content_before);
  auto gone = ReadContentFacts(st_.get(), "gone.md", (lib() / "gone.md").string());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(util::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace lorvane::filefilter
