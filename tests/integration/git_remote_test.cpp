// The git manager against a real smart-HTTP remote with basic
// authentication: `git http-backend` behind the test server in
// tests/doubles, started on a free 127.0.0.1 port and stopped by PID.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/captured_log.h"
#include "filefilter/hashutil.h"
#include "git_index.h"
#include "git_server.h"
#include "gitman/gitman.h"
#include "process.h"
#include "recordbase/app.h"
#include "store/store.h"
#include "support/http_test_client.h"
#include "util/strings.h"

namespace lorvane::gitman {
namespace {

namespace fs = std::filesystem;
using lorvane::testing::ChildProcess;
using lorvane::testing::GitServer;
using lorvane::testing::RunGit;

// The server and the gitea settings both take this pair, so pushes authenticate until a test
// changes one of the settings.
constexpr char kUser[] = "lorvane-bot";
constexpr char kPassword[] = "Pa55-w0rd-for-tests";

// Gives each test its own temporary tree with a library folder, a bare repository, and a store
// holding the settings and two devices. SetUp creates neither a server nor a GitMan: the remote
// URL contains the server's port, so a test starts the server, sets gitea_remote_url and then
// calls OpenLibrary.
class GitRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    // mkdtemp overwrites the six X characters in place, so it needs a mutable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "lv-git-remote-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    lib_ = root_ + "/library";
    repos_ = root_ + "/repos";
    fs::create_directories(lib_);
    fs::create_directories(repos_ + "/team");
    fs::create_directories(root_ + "/data");
    NewBare("team/lib.git");
    auto app = recordbase::App::Open(root_ + "/data");
    ASSERT_TRUE(app.has_value()) << app.error().text();
    store_ = std::make_unique<store::Store>(std::move(*app));
    store_->EnsureSchema();
    Set("raw_docs_path", lib_);
    Set("gitea_username", kUser);
    Set("gitea_password", kPassword);
    // Registered with a two-group id, while some tests report changes from "AAAAAAA" alone;
    // ResolveAuthor has to match the short form to this device.
    ASSERT_TRUE(store_->Devices().CreateDevice("AAAAAAA-AAAAAAA", "Alice", "alice@example.com", true).has_value());
    ASSERT_TRUE(store_->Devices().CreateDevice("BBBBBBB-BBBBBBB", "Bob", "bob@example.com", true).has_value());
    queue_ = std::make_unique<CommitQueue>(kCommitQueueCapacity);
  }

  void TearDown() override {
    // The manager goes first because it was given the queue by reference and the store by raw
    // pointer. The servers stop before the repositories they serve are removed.
    git_.reset();
    servers_.clear();
    store_.reset();
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void NewBare(const std::string& rel) {
    ASSERT_TRUE(RunGit({"init", "-q", "--bare", "-b", "master", repos_ + "/" + rel}).has_value());
  }

  GitServer& StartServer(int push_delay_ms = 0) {
    // The size is read before the new element is added, so logs are named server0.log, server1.log
    // and so on. Holding servers by pointer keeps a returned reference valid when a second server
    // makes the vector grow.
    servers_.push_back(std::make_unique<GitServer>(
        repos_, root_ + "/server" + std::to_string(servers_.size()) + ".log", kUser, kPassword, push_delay_ms));
    EXPECT_GT(servers_.back()->port(), 0) << "test server did not start";
    return *servers_.back();
  }

  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store_->Settings().SetSettingValue(key, value).has_value());
  }

  void OpenLibrary() {
    git_ = std::make_unique<GitMan>(*queue_, store_.get(), nullptr);
    auto ok = git_->InitOrOpen();
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    git_->ConfigureCommitIdentity(store_.get(), "ops@example.com");
  }

  // A change as the watcher registers and stages it.
  void Change(const std::string& rel, const std::string& content, const std::string& device) {
    fs::path p = fs::path(lib_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the hash below reads it.
    std::ofstream(p, std::ios::trunc) << content;
    auto hash = filefilter::FileSHA256(p.string());
    ASSERT_TRUE(hash.has_value());
    Identity who = git_->ResolveAuthor(device);
    // The change is registered as "modified" even when the file is new, yet the first test expects
    // "added:" in the commit subjects, so that word must not be taken from this argument.
    ASSERT_TRUE(store_->Ledger().RegisterFileChange(rel, *hash, ".md", static_cast<int64_t>(content.size()), device,
                                           who.name, "modified", std::nullopt)
                    .has_value());
    git_->StageFileAfterLedger(rel, "modified");
  }

  // Gives an empty string when there is no commit yet or git fails.
  std::string LocalHead() {
    auto out = RunGit({"-C", lib_, "rev-parse", "HEAD"});
    return out ? util::TrimSpaceCopy(*out) : "";
  }
  std::string RemoteHead(const std::string& repo) {
    // With --verify -q a missing branch is a quiet non-zero exit, which RunGit turns into nullopt
    // and this method into an empty string. The branch name matches the one NewBare sets.
    auto out = RunGit({"--git-dir", repos_ + "/" + repo, "rev-parse", "--verify", "-q", "refs/heads/master"});
    return out ? util::TrimSpaceCopy(*out) : "";
  }
  // Polls up to 1000 times with 10 ms pauses, so it gives up after 10 seconds plus the time the
  // git calls take. want must not be empty: RemoteHead is also empty for a repository without
  // commits, and the two would match at once.
  bool WaitForRemote(const std::string& repo, const std::string& want) {
    for (int i = 0; i < 1000; ++i) {
      if (RemoteHead(repo) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<std::string> RemoteLog(const std::string& repo) {
    // git log lists the newest commit first, so the last element is the oldest commit.
    auto out = RunGit({"--git-dir", repos_ + "/" + repo, "log", "--format=%an <%ae>|%s", "master"});
    std::vector<std::string> lines;
    for (auto& l : util::Split(out.value_or(""), '\n')) {
      if (!l.empty()) lines.push_back(l);
    }
    return lines;
  }

  std::string root_, lib_, repos_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<CommitQueue> queue_;
  std::unique_ptr<GitMan> git_;
  std::vector<std::unique_ptr<GitServer>> servers_;
};

TEST_F(GitRemoteTest, PendingCommitsReachTheRemoteWithTheirAuthorsAndOnePushAtATime) {
  // The delay keeps a push running while further commits are made, so that overlapping or merged
  // pushes show up in the server's counts.
  GitServer& server = StartServer(/*push_delay_ms=*/300);
  Set("gitea_remote_url", server.URL("team/lib.git"));
  // Capturing starts before the library is opened, so the password check below also covers what is
  // logged while origin is set up.
  lorvane::testing::StartCapturingLog();
  OpenLibrary();
  Change("docs/a.md", "alice writes", "AAAAAAA");  // Syncthing's short device id
  Change("docs/b.md", "bob writes", "BBBBBBB");
  for (int i = 0; i < 10; ++i) Change("notes/n" + std::to_string(i) + ".md", "note", "AAAAAAA-AAAAAAA");

  auto result = git_->CommitPendingDiffs();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->files_touched, 12);
  EXPECT_TRUE(WaitForRemote("team/lib.git", LocalHead()));
  const std::string out = lorvane::testing::CapturedLog();

  auto log = RemoteLog("team/lib.git");
  // Two documents and ten notes give 12 commits, one per file. Index 11 is therefore the first
  // change, docs/a.md, and index 0 the last, notes/n9.md.
  ASSERT_EQ(log.size(), 12u);
  EXPECT_EQ(log[11], "Alice <alice@example.com>|[norrik] added: docs/a.md");
  EXPECT_EQ(log[10], "Bob <bob@example.com>|[norrik] added: docs/b.md");
  EXPECT_EQ(log[0], "Alice <alice@example.com>|[norrik] added: notes/n9.md");

  auto stats = server.Stats();
  EXPECT_EQ(stats["max_concurrent_receive_pack"], 1);
  EXPECT_LT(stats["receive_pack"].get<int>(), 12) << "follow-up pushes are merged";
  EXPECT_EQ(out.find(kPassword), std::string::npos) << "the password never reaches the log";
  // Credentials written into the origin URL or another local setting would appear in this listing.
  auto config = RunGit({"-C", lib_, "config", "--local", "--list"});
  EXPECT_EQ(config.value_or("").find(kPassword), std::string::npos);
}

TEST_F(GitRemoteTest, WrongPasswordFailsClearlyAndTheFixedOneSucceeds) {
  GitServer& server = StartServer();
  Set("gitea_remote_url", server.URL("team/lib.git"));
  Set("gitea_password", "wrong-password");
  OpenLibrary();
  Change("docs/a.md", "text", "AAAAAAA");
  lorvane::testing::StartCapturingLog();
  ASSERT_EQ(git_->CommitPendingDiffs()->files_touched, 1);
  // Called directly to get the outcome in this thread; the commit above succeeds locally whatever
  // happens to the push.
  const PushOutcome outcome = git_->PushNow();
  const std::string out = lorvane::testing::CapturedLog();
  EXPECT_EQ(outcome, PushOutcome::kFailed);
  EXPECT_NE(out.find("[gitman] Push 失败: "), std::string::npos) << out;
  EXPECT_NE(out.find("authentication failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("wrong-password"), std::string::npos);
  // Empty means that master was never created on the remote.
  EXPECT_EQ(RemoteHead("team/lib.git"), "");
  EXPECT_FALSE(LocalHead().empty()) << "the commit stays";
  EXPECT_EQ(store_->Ledger().GetSyncMapByPath("docs/a.md")->GetString("git_status"), "committed");

  // Only the stored setting changes and the same GitMan stays open, so the next push has to pick
  // up the new password without a restart.
  Set("gitea_password", kPassword);
  EXPECT_EQ(git_->PushNow(), PushOutcome::kPushed);
  EXPECT_EQ(RemoteHead("team/lib.git"), LocalHead());
}

TEST_F(GitRemoteTest, RemoteDownLosesNothingAndAMovedRemoteGetsEverything) {
  GitServer& first = StartServer();
  Set("gitea_remote_url", first.URL("team/lib.git"));
  OpenLibrary();
  Change("docs/a.md", "one", "AAAAAAA");
  ASSERT_EQ(git_->CommitPendingDiffs()->files_touched, 1);
  // The first commit must have arrived before the server stops, or the failure below could not be
  // tied to the second commit alone.
  ASSERT_TRUE(WaitForRemote("team/lib.git", LocalHead()));

  first.Stop();
  Change("docs/b.md", "two", "BBBBBBB");
  lorvane::testing::StartCapturingLog();
  ASSERT_EQ(git_->CommitPendingDiffs()->files_touched, 1);
  const PushOutcome down = git_->PushNow();
  const std::string out = lorvane::testing::CapturedLog();
  EXPECT_EQ(down, PushOutcome::kFailed);
  EXPECT_NE(out.find("[gitman] Push 失败: "), std::string::npos) << out;

  // The server comes back elsewhere, and the operator also moves the
  // repository: the settings change alone rewires origin.
  NewBare("team/moved.git");
  GitServer& second = StartServer();
  Set("gitea_remote_url", second.URL("team/moved.git"));
  EXPECT_EQ(git_->PushNow(), PushOutcome::kPushed);
  EXPECT_EQ(RemoteHead("team/moved.git"), LocalHead());
  // The moved repository started empty, so it must receive the commit that the old remote already
  // had as well as the one that failed to push.
  EXPECT_EQ(RemoteLog("team/moved.git").size(), 2u);
  auto origin = RunGit({"-C", lib_, "remote", "get-url", "origin"});
  EXPECT_EQ(util::TrimSpaceCopy(origin.value_or("")), second.URL("team/moved.git"));
}

TEST_F(GitRemoteTest, FreshLibraryPullsTheRemoteHistoryWithCredentials) {
  GitServer& server = StartServer();
  Set("gitea_remote_url", server.URL("team/lib.git"));
  OpenLibrary();
  Change("docs/a.md", "kept remotely", "AAAAAAA");
  ASSERT_EQ(git_->CommitPendingDiffs()->files_touched, 1);
  // Once the library folder is removed, the remote holds the only copy of this history, so the
  // push has to be complete first.
  ASSERT_TRUE(WaitForRemote("team/lib.git", LocalHead()));
  const std::string remote_head = RemoteHead("team/lib.git");
  // Released before its folder is deleted. OpenLibrary alone would build the new manager while the
  // old one still existed.
  git_.reset();

  // A new machine: empty library folder, same remote.
  fs::remove_all(lib_);
  fs::create_directories(lib_);
  OpenLibrary();
  // An equal commit id shows that the history was fetched, not committed anew; the file read below
  // shows that the working tree was filled too.
  EXPECT_EQ(LocalHead(), remote_head);
  std::ifstream in(lib_ + "/docs/a.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept remotely");
}

}  // namespace
}  // namespace lorvane::gitman
