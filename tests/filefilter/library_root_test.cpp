// The library root: created only on a first start, unavailable while
// missing or while Syncthing's marker is gone, and the last check before a
// deletion.
#include "filefilter/library_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/store.h"
#include "../store/store_fixture.h"

namespace lorvane::filefilter {
namespace {

namespace fs = std::filesystem;
using store::testing::OpenStore;
using store::testing::TempDir;

// A failed query gives -1, which cannot be mistaken for an expected count.
int64_t CriticalAlerts(store::Store& st) {
  return st.App().CountRecords("audit_alerts", "severity = 'critical' && target_engine = 'system'").value_or(-1);
}

TEST(LibraryRoot, AMissingRootIsCreatedOnlyWhileTheLedgerIsEmpty) {
  TempDir dir;
  auto st = OpenStore((dir.path() / "data").string());
  ASSERT_TRUE(st);
  const fs::path root = dir.path() / "lib";
  {
    // The trailing slash is dropped, so Path() compares equal to the plain root.
    LibraryRoot first(root.string() + "/", st.get());
    EXPECT_EQ(first.Path(), root.string());
    EXPECT_TRUE(first.PrepareAtStart());
    EXPECT_TRUE(fs::is_directory(root));
  }
  // One record is enough to make the ledger non-empty. From here a missing root means a lost
  // library, and creating an empty one would make each recorded file look deleted.
  ASSERT_OK(st->Ledger().UpsertGitBaseline("a.md", "h", "md", 1, "c", "amy", util::Now()));
  fs::remove_all(root);
  LibraryRoot later(root.string(), st.get());
  EXPECT_FALSE(later.PrepareAtStart());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(later.Available());
  EXPECT_EQ(CriticalAlerts(*st), 1);  // one alert however often it is asked
  // a.md is indeed absent, yet the answer is kUnavailable: absence proves nothing while the root
  // itself is missing.
  EXPECT_EQ(later.CheckDeletion("a.md"), DeletionCheck::kUnavailable);
  EXPECT_NE(later.UnavailableError().text().find(root.string()), std::string::npos);

  fs::create_directories(root);
  // The same object looks again on each call, so it recovers without a restart. No marker was ever
  // seen here, so none is required.
  EXPECT_TRUE(later.Available());
  EXPECT_EQ(later.CheckDeletion("a.md"), DeletionCheck::kProceed);
  std::ofstream(root / "a.md") << "back";
  EXPECT_EQ(later.CheckDeletion("a.md"), DeletionCheck::kFileBack);
}

TEST(LibraryRoot, AVanishedMarkerMakesTheLibraryUnavailableAcrossRestarts) {
  TempDir dir;
  auto st = OpenStore((dir.path() / "data").string());
  ASSERT_TRUE(st);
  const fs::path root = dir.path() / "lib";
  fs::create_directories(root);
  std::ofstream(root / "a.md") << "x";
  {
    // A plain folder without a marker is available.
    LibraryRoot plain(root.string(), st.get());
    EXPECT_TRUE(plain.Available());
    fs::create_directories(root / ".stfolder");
    // This call is the one that meets the marker. The object created after it shares just the
    // store and the folder, and must still know that a marker belongs here.
    EXPECT_TRUE(plain.Available());
  }
  fs::remove_all(root / ".stfolder");
  LibraryRoot restarted(root.string(), st.get());
  EXPECT_FALSE(restarted.Available());
  EXPECT_NE(restarted.UnavailableReason().find(".stfolder"), std::string::npos);
  EXPECT_EQ(CriticalAlerts(*st), 1);
  fs::create_directories(root / ".stfolder");
  EXPECT_TRUE(restarted.Available());
}

TEST(LibraryRoot, HeldDeletionsAndUnreadableEntriesAreNotCarriedOut) {
  TempDir dir;
  auto st = OpenStore((dir.path() / "data").string());
  ASSERT_TRUE(st);
  const fs::path root = dir.path() / "lib";
  fs::create_directories(root);
  // The batch is prepared before the deletion of gone.md is registered, and that deletion is then
  // held. other.md has no record and may proceed, so the hold does not spread to other paths.
  ASSERT_TRUE(st->Ledger().PrepareDeletionBatch(100));
  ASSERT_OK(st->Ledger().UpsertGitBaseline("gone.md", "h", "md", 1, "c", "amy", util::Now()));
  ASSERT_TRUE(st->Ledger().RegisterFileChange("gone.md", "", "", 0, "", "", store::kActionDeleted, std::nullopt));
  LibraryRoot library(root.string(), st.get());
  EXPECT_EQ(library.CheckDeletion("gone.md"), DeletionCheck::kHeld);
  // The link occupies the name without being a readable document. It counts as a file that is
  // back, so the deletion is not carried out.
  fs::create_symlink("/", root / "link.md");
  EXPECT_EQ(library.CheckDeletion("link.md"), DeletionCheck::kFileBack);
  EXPECT_EQ(library.CheckDeletion("other.md"), DeletionCheck::kProceed);
}

}  // namespace
}  // namespace lorvane::filefilter
