// The remote "origin", the first pull and pushes, against bare repositories
// on the local file system (the smart-HTTP remote with authentication is
// covered by the integration test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "support/captured_log.h"
#include "gitman/socket_stream.h"
#include "gitman_fixture.h"

namespace lorvane::gitman::testing {
namespace {

using ::testing::ElementsAre;

class RemoteTest : public GitManTest {
 protected:
  std::string Bare(const std::string& name, const std::string& branch = "master") {
    std::string path = root_ + "/" + name + ".git";
    EXPECT_TRUE(testing::Run({"git", "init", "-q", "--bare", "-b", branch, path}, root_).has_value());
    return path;
  }

  std::string RemoteHead(const std::string& bare, const std::string& branch = "master") {
    auto out = Git(bare, {"rev-parse", "--verify", "-q", "refs/heads/" + branch});
    return out ? util::TrimSpaceCopy(*out) : "";
  }

  // Waits for the background push of a commit to reach bare.
  bool WaitForRemote(const std::string& bare, const std::string& want) {
    for (int i = 0; i < 500; ++i) {
      if (RemoteHead(bare) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Commit(const std::string& rel, const std::string& content) {
    Write(rel, content);
    git_->EnqueueCommit({rel, "", "added", "A", "a@x"});
    git_->Flush();
  }

  std::string OriginURL() {
    auto out = Git(lib_, {"remote", "get-url", "origin"});
    return out ? util::TrimSpaceCopy(*out) : "<none>";
  }
};

TEST_F(RemoteTest, EachCommitIsPushedAndAnUnchangedRemoteIsUpToDate) {
  const std::string bare = Bare("remote");
  Set("gitea_remote_url", bare);
  Set("gitea_username", "u");
  Set("gitea_password", "p");
  Open();
  EXPECT_EQ(OriginURL(), bare);
  Commit("a.md", "a");
  EXPECT_TRUE(WaitForRemote(bare, Head()));
  Commit("b.md", "b");
  EXPECT_TRUE(WaitForRemote(bare, Head()));
  EXPECT_EQ(git_->PushNow(), PushOutcome::kUpToDate);
}

TEST_F(RemoteTest, WithoutCredentialsCommitsSucceedAndNetworkPushesAreSkipped) {
  Set("gitea_remote_url", "http://127.0.0.1:1/team/docs.git");
  Open();
  Commit("a.md", "a");
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_EQ(git_->PushNow(), PushOutcome::kSkipped);
  EXPECT_EQ(git_->Counters().push_failures, 0);
}

// A repository on this machine needs no credentials: it takes the push.
TEST_F(RemoteTest, LocalRemoteTakesPushesWithoutCredentials) {
  const std::string bare = Bare("remote");
  Set("gitea_remote_url", bare);
  Open();
  Commit("a.md", "a");
  ASSERT_TRUE(WaitForRemote(bare, Head()));
  EXPECT_EQ(RemoteHead(bare), Head());
  EXPECT_EQ(git_->Counters().commits, 1);
  EXPECT_GE(git_->Counters().pushes, 1);
}

// Run as a service, the push loop serves each commit's push on the
// service's thread, and after its stop no request is served any more.
TEST_F(RemoteTest, PushServiceServesRequestsUntilItsStop) {
  const std::string bare = Bare("remote");
  Set("gitea_remote_url", bare);
  Open();
  std::thread service([this] { git_->RunPushService(); });
  Commit("a.md", "a");
  ASSERT_TRUE(WaitForRemote(bare, Head()));
  git_->StopPushService();
  service.join();
  const std::string pushed = Head();
  Commit("b.md", "b");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(RemoteHead(bare), pushed) << "a request after the stop is not served";
  EXPECT_EQ(git_->Counters().pushes, 1);
}

TEST_F(RemoteTest, ChangedRemoteURLRewiresOriginAtTheNextPush) {
  const std::string first = Bare("first");
  const std::string second = Bare("second");
  Set("gitea_remote_url", first);
  Set("gitea_username", "u");
  Open();
  Commit("a.md", "a");
  ASSERT_TRUE(WaitForRemote(first, Head()));

  Set("gitea_remote_url", second);
  EXPECT_EQ(git_->PushNow(), PushOutcome::kPushed);
  EXPECT_EQ(OriginURL(), second);
  EXPECT_EQ(RemoteHead(second), Head());

  // An empty URL turns remote operations off.
  Set("gitea_remote_url", "");
  EXPECT_EQ(git_->PushNow(), PushOutcome::kSkipped);
}

TEST_F(RemoteTest, CredentialsInTheURLNeverReachTheStoredRemote) {
  Set("gitea_remote_url", "http://alice:s3cr3t-pw@127.0.0.1:9/team/lib.git");
  lorvane::testing::StartCapturingLog();
  Open();  // the first pull fails: nothing listens there
  const std::string out = lorvane::testing::CapturedLog();
  EXPECT_EQ(OriginURL(), "http://127.0.0.1:9/team/lib.git");
  auto config = Git(lib_, {"config", "--list", "--local"});
  EXPECT_EQ(config.value_or("").find("s3cr3t"), std::string::npos);
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
  EXPECT_NE(out.find("首次拉取远端失败"), std::string::npos);
}

TEST(SplitRemoteURL, TakesCredentialsOutOfTheURL) {
  struct Case {
    const char* in;
    RemoteURL want;
  } cases[] = {
      {"http://host:3000/a/b.git", {"http://host:3000/a/b.git", "", ""}},
      {" https://u:p@host/a.git ", {"https://host/a.git", "u", "p"}},
      {"http://u@host/a.git", {"http://host/a.git", "u", ""}},
      {"http://u%40x:p%3Aw@host/a.git", {"http://host/a.git", "u@x", "p:w"}},
      {"http://host/path@odd/a.git", {"http://host/path@odd/a.git", "", ""}},
      {"/srv/git/a.git", {"/srv/git/a.git", "", ""}},
      {"", {"", "", ""}},
  };
  for (const Case& c : cases) {
    RemoteURL got = SplitRemoteURL(c.in);
    EXPECT_EQ(got.url, c.want.url) << c.in;
    EXPECT_EQ(got.user, c.want.user) << c.in;
    EXPECT_EQ(got.password, c.want.password) << c.in;
  }
}

TEST_F(RemoteTest, FirstOpenFillsAnEmptyRepositoryFromTheRemote) {
  // A remote with history on branch "trunk".
  const std::string bare = Bare("remote", "trunk");
  const std::string seed = root_ + "/seed";
  ASSERT_TRUE(testing::Run({"git", "clone", "-q", bare, seed}, root_).has_value());
  fs::create_directories(seed + "/docs");
  std::ofstream(seed + "/docs/remote.md") << "from remote";
  std::ofstream(seed + "/docs/both.md") << "remote version";
  ASSERT_TRUE(Git(seed, {"add", "."}).has_value());
  ASSERT_TRUE(Git(seed, {"-c", "user.name=r", "-c", "user.email=r@r", "commit", "-qm", "remote history"}).has_value());
  ASSERT_TRUE(Git(seed, {"push", "-q", "origin", "HEAD:trunk"}).has_value());

  Write("docs/both.md", "local version");  // already synced into the library
  Set("gitea_remote_url", bare);
  Open();
  EXPECT_THAT(Log(), ElementsAre("r <r@r>|remote history"));
  EXPECT_EQ(Head(), RemoteHead(bare, "trunk"));
  auto branch = Git(lib_, {"symbolic-ref", "HEAD"});
  EXPECT_EQ(util::TrimSpaceCopy(branch.value_or("")), "refs/heads/trunk");
  std::ifstream remote_file(lib_ + "/docs/remote.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(remote_file), {}), "from remote");
  std::ifstream local_file(lib_ + "/docs/both.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(local_file), {}), "local version")
      << "a library file is never overwritten";
  EXPECT_TRUE(Staged().empty());

  // The next commit goes on top of the remote's history.
  git_->EnqueueCommit({"docs/both.md", "", "modified", "A", "a@x"});
  git_->Flush();
  EXPECT_EQ(Log().size(), 2u);
}

TEST_F(RemoteTest, EmptyRemoteOnlyWarns) {
  const std::string bare = Bare("remote");
  Set("gitea_remote_url", bare);
  lorvane::testing::StartCapturingLog();
  Open();
  const std::string out = lorvane::testing::CapturedLog();
  EXPECT_NE(out.find("[gitman] 首次拉取远端失败（可忽略空仓库）: remote repository is empty"), std::string::npos);
  EXPECT_TRUE(Log().empty());
}

TEST_F(RemoteTest, ARemoteThatNeverAnswersTimesOut) {
  // Listening but never answering: the kernel completes the connection.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  detail::SetNetworkTimeouts(std::chrono::seconds(2), std::chrono::milliseconds(500));
  Set("gitea_remote_url", "http://127.0.0.1:" + std::to_string(port) + "/lib.git");
  Set("gitea_username", "u");
  Open();  // the first pull times out too
  Commit("a.md", "a");
  lorvane::testing::StartCapturingLog();
  const auto t0 = std::chrono::steady_clock::now();
  const PushOutcome outcome = git_->PushNow();
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string out = lorvane::testing::CapturedLog();
  detail::SetNetworkTimeouts(std::chrono::seconds(30), std::chrono::seconds(300));
  close(fd);
  EXPECT_EQ(outcome, PushOutcome::kFailed);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_NE(out.find("timed out"), std::string::npos) << out;
}

}  // namespace
}  // namespace lorvane::gitman::testing
