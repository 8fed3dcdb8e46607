// The repository's health: locks left by a killed process, the library
// folder deleted or replaced while running, and what RepoReady reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "gitman_fixture.h"

namespace lorvane::gitman::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RepositoryHealthTest : public GitManTest {
 protected:
  std::string Captured(const std::function<void()>& f) {
    lorvane::testing::StartCapturingLog();
    f();
    return lorvane::testing::CapturedLog();
  }
  std::string IndexPaths() { return Git(lib_, {"ls-files"}).value_or("<error>"); }
  std::string TreePaths() { return Git(lib_, {"ls-tree", "-r", "--name-only", "HEAD"}).value_or("<error>"); }
  bool Fsck() { return Git(lib_, {"fsck", "--strict", "--no-dangling"}).has_value(); }
};

TEST_F(RepositoryHealthTest, LocksLeftByAKilledProcessAreRemovedAtStartUp) {
  Open();
  Write("a.md", "a");
  Register("a.md", "D");
  ASSERT_EQ(git_->CommitPendingDiffs()->files_touched, 1);
  const std::string branch = util::TrimSpaceCopy(Git(lib_, {"symbolic-ref", "HEAD"}).value());
  // Killed during an index write and a branch update: the locks are fresh.
  const std::vector<std::string> locks = {lib_ + "/.git/index.lock", lib_ + "/.git/" + branch + ".lock"};
  for (const auto& l : locks) std::ofstream(l) << "";

  GitMan restarted(*queue_, store_.get(), nullptr);
  const std::string out = Captured([&] { ASSERT_TRUE(restarted.InitOrOpen().has_value()); });
  for (const auto& l : locks) {
    EXPECT_FALSE(fs::exists(l)) << l;
    EXPECT_THAT(out, HasSubstr(l));
  }
  EXPECT_TRUE(restarted.RepoReady());
  Write("b.md", "b");
  Register("b.md", "D");
  auto result = restarted.CommitPendingDiffs();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->files_touched, 1);
  EXPECT_EQ(result->skipped, 0);
}

TEST_F(RepositoryHealthTest, RepoReadyIsFalseWhileAnotherWriterHoldsTheIndexLock) {
  Open();
  EXPECT_TRUE(git_->RepoReady());
  const std::string lock = lib_ + "/.git/index.lock";
  std::ofstream(lock) << "";
  const std::string out = Captured([&] { EXPECT_FALSE(git_->RepoReady()); });
  EXPECT_THAT(out, HasSubstr("index.lock")) << "the log says why";
  fs::remove(lock);
  EXPECT_TRUE(git_->RepoReady());
}

TEST_F(RepositoryHealthTest, LibraryDeletedAndRecreatedIsDetectedAndReopened) {
  Open();
  Write("a.md", "a");
  Register("a.md", "D");
  ASSERT_EQ(git_->CommitPendingDiffs()->files_touched, 1);
  Write("b.md", "staged, never committed");
  Register("b.md", "D");

  // The folder goes away: status says so and commits fail with the reason.
  fs::remove_all(lib_);
  EXPECT_FALSE(git_->RepoReady());
  Write("c.md", "c");  // recreates the folder, without a repository yet
  fs::remove(lib_ + "/c.md");
  fs::remove(lib_);
  auto gone = git_->CommitPendingDiffs();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->files_touched, 0);
  EXPECT_FALSE(git_->RepoReady());

  // A fresh repository appears in a new folder of the same name: the next
  // operation reopens it and writes nothing of the old index into it.
  fs::create_directories(lib_);
  ASSERT_TRUE(Git(lib_, {"init", "-q"}).has_value());
  Write("c.md", "c");
  Register("c.md", "D");
  auto reopened = git_->CommitPendingDiffs();
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(GitStatusOf("c.md"), "committed");
  EXPECT_EQ(TreePaths(), "c.md\n");
  EXPECT_EQ(IndexPaths(), "c.md\n");
  EXPECT_TRUE(Fsck());
  EXPECT_TRUE(git_->RepoReady());
  ASSERT_TRUE(git_->CommitFullBaseline("", "").has_value());

  // Recreated without a repository: the next operation initialises one.
  fs::remove_all(lib_);
  EXPECT_FALSE(git_->RepoReady());
  Write("d.md", "d");
  Register("d.md", "D");  // staging is the next operation
  auto initialised = git_->CommitPendingDiffs();
  ASSERT_TRUE(initialised.has_value());
  EXPECT_EQ(GitStatusOf("d.md"), "committed");
  EXPECT_EQ(TreePaths(), "d.md\n");
  EXPECT_TRUE(Fsck());
  EXPECT_TRUE(git_->RepoReady());
}

// Syncthing often runs as its own user: the library root belongs to it, and
// libgit2 would refuse the repository as owned by someone else.
TEST_F(RepositoryHealthTest, LibraryOwnedByAnotherUserIsTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the library to another user";
  Open();
  Write("a.md", "a");
  for (const auto& entry : fs::recursive_directory_iterator(lib_)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 4242, 4242), 0);
  }
  ASSERT_EQ(::chown(lib_.c_str(), 4242, 4242), 0);

  GitMan restarted(*queue_, store_.get(), nullptr);
  const std::string out = Captured([&] {
    auto opened = restarted.InitOrOpen();
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
  });
  EXPECT_THAT(out, HasSubstr("uid 4242"));
  Register("a.md", "D");
  auto result = restarted.CommitPendingDiffs();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->files_touched, 1);
}

}  // namespace
}  // namespace lorvane::gitman::testing
