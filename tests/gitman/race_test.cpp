// Commits racing the changes they record: a ledger record that says
// "committed" must always describe what HEAD holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gitman_fixture.h"

namespace lorvane::gitman::testing {
namespace {

class RaceTest : public GitManTest {
 protected:
  void SetUp() override {
    GitManTest::SetUp();
    Open();
  }

  std::string Disk(const std::string& rel) {
    std::ifstream in(lib_ + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Starts fn on a thread once the caller is ready too, so both sides begin
// together.
class Together {
 public:
  explicit Together(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          go_.wait(false);
          fn();
        }) {}
  void Go() {
    go_ = true;
    go_.notify_all();
  }
  ~Together() { thread_.join(); }

 private:
  std::atomic<bool> go_{false};
  std::thread thread_;
};

TEST_F(RaceTest, CommitLoopBesideAWriterNeverMarksAnUncommittedVersionCommitted) {
  const std::string rel = "docs/hot.md";
  Write(rel, "version 0");
  Register(rel, "DEV");
  ASSERT_TRUE(git_->CommitPendingDiffs().has_value());

  constexpr int kRounds = 200;
  for (int round = 1; round <= kRounds; ++round) {
    {
      Together writer([&] {
        // Spread the write over the commit's span.
        std::this_thread::sleep_for(std::chrono::microseconds((round * 137) % 2000));
        Write(rel, fmt::format("version {}", round));
        Register(rel, "DEV");
      });
      writer.Go();
      // A file rewritten in place while it is read fails that run; it must
      // then not be marked either.
      (void)git_->CommitPendingDiffs();
    }
    auto rec = Record(rel);
    ASSERT_TRUE(rec);
    if (rec->GetString("git_status") != "committed") continue;
    const std::string disk = Disk(rel);
    ASSERT_EQ(Show("HEAD:" + rel), disk) << "round " << round << ": committed, yet HEAD is behind";
    ASSERT_EQ(rec->GetString("git_hash"), rec->GetString("file_hash")) << "round " << round;
  }

  // What is left pending is committed by the next run.
  ASSERT_TRUE(git_->CommitPendingDiffs().has_value());
  EXPECT_EQ(GitStatusOf(rel), "committed");
  EXPECT_EQ(Show("HEAD:" + rel), fmt::format("version {}", kRounds));
}

TEST_F(RaceTest, BaselineBesideAWriterLeavesTheNewerVersionPending) {
  const std::string rel = "docs/hot.md";
  for (int i = 0; i < 20; ++i) Write(fmt::format("docs/other{}.md", i), fmt::format("other {}", i));
  constexpr int kRounds = 60;
  for (int round = 1; round <= kRounds; ++round) {
    {
      Together writer([&] {
        std::this_thread::sleep_for(std::chrono::microseconds((round * 211) % 4000));
        Write(rel, fmt::format("version {}", round));
        Register(rel, "DEV");
      });
      writer.Go();
      // A file rewritten in place while it is read fails that run ("failed
      // to read file into stream"); it must then not be marked either.
      (void)git_->CommitFullBaseline("", "");
    }
    auto rec = Record(rel);
    ASSERT_TRUE(rec);
    if (rec->GetString("git_status") != "committed") continue;
    ASSERT_EQ(Show("HEAD:" + rel), Disk(rel)) << "round " << round << ": committed, yet HEAD is behind";
  }
  ASSERT_TRUE(git_->CommitPendingDiffs().has_value());
  EXPECT_EQ(GitStatusOf(rel), "committed");
  EXPECT_EQ(Show("HEAD:" + rel), fmt::format("version {}", kRounds));
}

}  // namespace
}  // namespace lorvane::gitman::testing
