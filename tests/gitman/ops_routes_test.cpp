// The git operations routes: preconditions, answers and the queue views.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitman_fixture.h"
#include "server/api/response.h"
#include "server/ops_git.h"

namespace lorvane::gitman::testing {
namespace {

using ::testing::ElementsAre;
using json = nlohmann::ordered_json;

class OpsRoutesTest : public GitManTest {
 protected:
  server::GitOpsDeps Deps(bool with_git = true) {
    server::GitOpsDeps d;
    d.store = store_.get();
    d.git = with_git ? git_.get() : nullptr;
    d.raw_docs_path = lib_;
    return d;
  }
  static json Body(const http::Response& res) { return json::parse(res.body); }

  std::vector<std::string> Ids(const json& items) {
    std::vector<std::string> ids;
    for (const auto& i : items) ids.push_back(i["id"]);
    return ids;
  }
};

TEST_F(OpsRoutesTest, GitQueueListsLiveEntriesThenLedgerEntriesNewestFirst) {
  Open();
  Set("git_commit_cron", "0 0 * * *");
  ASSERT_TRUE(store_->Ledger().RegisterFileChange("docs/old.md", "h1", ".md", 1, "D", "Alice", "modified", std::nullopt).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(store_->Ledger().RegisterFileChange("docs/new.md", "h2", ".md", 1, "D", "", "deleted", std::nullopt).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  git_->ScheduleCommit({"docs/live.md", "docs/was.md", "renamed", "Bob", "bob@x"});

  http::Response res;
  server::HandleOpsQueueList(Deps(), " GIT ", res);
  ASSERT_EQ(res.status, 200);
  json data = Body(res)["data"];
  EXPECT_EQ(data["total"], 3);
  const json& items = data["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], "git:docs/live.md");
  EXPECT_EQ(items[0].size(), 10u) << "live entries carry every key";
  EXPECT_EQ(items[0]["due_at"], "");
  EXPECT_EQ(items[0]["cancellable"], true);
  EXPECT_EQ(items[1]["rel_path"], "docs/new.md");
  EXPECT_EQ(items[1]["action"], "deleted");
  EXPECT_EQ(items[1]["submitter"], "system");
  EXPECT_EQ(items[2]["rel_path"], "docs/old.md");
  EXPECT_EQ(items[2]["status"], "待处理");
  EXPECT_EQ(items[2]["submitter"], "Alice");
  EXPECT_FALSE(items[2].contains("old_path"));
  EXPECT_EQ(items[2]["cancellable"], false);
  EXPECT_THAT(items[2]["id"].get<std::string>(), ::testing::StartsWith("git:ledger:"));
  EXPECT_THAT(items[2]["due_at"].get<std::string>(), ::testing::MatchesRegex("[0-9-]+T[0-9:]+Z"));
  EXPECT_EQ(data["note"], "展示后端消抖队列、账本待处理/处理中/失败任务与下一次计划执行时间；失败任务会同步进入异常告警。");

  // "all" shows ledger entries only; an empty cron gives no due time.
  Set("git_commit_cron", "");
  http::Response all;
  server::HandleOpsQueueList(Deps(), "all", all);
  json all_items = Body(all)["data"]["items"];
  for (const auto& i : all_items) {
    EXPECT_EQ(i["cancellable"], false);
    if (i["module"] == "git") {
      EXPECT_EQ(i["due_at"], "");
    }
  }
  EXPECT_EQ(all_items.size(), 2u + 2u) << "two git entries and their two Open WebUI entries";
}

TEST_F(OpsRoutesTest, QueueModulesLightragAndLrAreOneAndUnknownIsRefused) {
  ASSERT_TRUE(store_->Ledger().RegisterFileChange("a.md", "h", ".md", 1, "D", "A", "modified", std::nullopt).has_value());
  ASSERT_TRUE(store_->Ledger().MarkGitCommitted("a.md", "c0ffee", "A", "modified", std::nullopt).has_value());
  http::Response lr, lightrag, bad;
  server::HandleOpsQueueList(Deps(), "lr", lr);
  server::HandleOpsQueueList(Deps(), "LightRAG", lightrag);
  json a = Body(lr)["data"]["items"], b = Body(lightrag)["data"]["items"];
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(Ids(a), Ids(b));
  EXPECT_EQ(b[0]["module"], "lr");
  server::HandleOpsQueueList(Deps(), "svn", bad);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad)["message"], "未知模块");
}

// The views are written straight into the answer: the text must be what
// serialising the same values as a JSON tree gives, byte for byte.
TEST_F(OpsRoutesTest, QueueAnswersAreTheBytesOfTheirJsonTree) {
  Open();
  Set("git_commit_cron", "0 0 * * *");
  const std::pair<const char*, const char*> changes[] = {
      {"docs/\"quoted\" \\back.md", " Zoë "}, {"docs/中文 文档.md", "tab\there \x01"}};
  for (const auto& [rel, by] : changes) {
    ASSERT_TRUE(store_->Ledger().RegisterFileChange(rel, "h", ".md", 1, "D", by, "modified", std::nullopt).has_value()) << rel;
  }
  git_->ScheduleCommit({"docs/live\n.md", "docs/was.md", "renamed", "Bob", "bob@x"});
  for (const char* module : {"git", "owui", "lr", "all"}) {
    http::Response res;
    server::HandleOpsQueueList(Deps(), module, res);
    ASSERT_EQ(res.status, 200) << module;
    EXPECT_EQ(res.body, server::api::Dump(json::parse(res.body))) << module;
    const json data = Body(res)["data"];
    EXPECT_EQ(data["total"], data["items"].size()) << module;
    EXPECT_EQ(server::QueueViewItems(Deps(), module), std::vector<json>(data["items"].begin(), data["items"].end()))
        << module;
  }
}

TEST_F(OpsRoutesTest, CancelTakesTheWholeIdAndRefusesLedgerEntries) {
  git_->ScheduleCommit({"docs/a.md", "", "modified", "", ""});
  ASSERT_TRUE(store_->Ledger().RegisterFileChange("docs/b.md", "h", ".md", 1, "D", "A", "modified", std::nullopt).has_value());
  const std::string ledger_id = "git:ledger:" + store_->Ledger().GetSyncMapByPath("docs/b.md")->Id();

  struct Case {
    const char* module;
    std::string id;
    int status;
  } cases[] = {
      {"git", ledger_id, 409},
      {"owui", "owui:docs/a.md", 409},  // no worker
      {"svn", "git:docs/a.md", 409},
      {" Git ", "/git:docs/a.md/", 200},
      {"git", "git:docs/a.md", 409},  // already cancelled
  };
  for (const Case& c : cases) {
    http::Response res;
    server::HandleOpsQueueCancel(Deps(), c.module, c.id, res);
    EXPECT_EQ(res.status, c.status) << c.module << " " << c.id;
    if (res.status == 409) {
      EXPECT_EQ(Body(res)["message"], "任务已进入执行阶段或不可取消");
    } else {
      EXPECT_EQ(Body(res)["data"].dump(), R"({"id":"git:docs/a.md","cancelled":true})");
    }
  }
}

TEST_F(OpsRoutesTest, MissingComponentsGiveTheirAnswers) {
  http::Response status, full, pending, prune;
  server::HandleOpsGitStatus(Deps(false), status);
  json s = Body(status)["data"];
  EXPECT_EQ(s["repo_ready"], false);
  EXPECT_EQ(s["repo_path"], lib_);
  EXPECT_EQ(s["owui_key_configured"], false);

  server::HandleOpsGitCommitFull(Deps(false), full);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(Body(full)["message"], "Git 模块未初始化");
  server::HandleOpsGitCommitPending(Deps(false), pending);
  EXPECT_EQ(pending.status, 503);

  server::HandleOpsPruneNonMD(Deps(false), prune);
  EXPECT_EQ(prune.status, 200);
  EXPECT_EQ(Body(prune)["data"].dump(),
            R"({"message":"后缀整理完成","git_message":"Git 模块未初始化","kb_message":"Worker 未初始化"})");
}

TEST_F(OpsRoutesTest, StatusSaysNotReadyWhileTheRepositoryCannotCommit) {
  Open();
  auto ready = [&] {
    http::Response res;
    server::HandleOpsGitStatus(Deps(), res);
    return Body(res)["data"]["repo_ready"].get<bool>();
  };
  EXPECT_TRUE(ready());
  std::ofstream(lib_ + "/.git/index.lock") << "";  // another writer holds the index
  EXPECT_FALSE(ready());
  fs::remove(lib_ + "/.git/index.lock");
  EXPECT_TRUE(ready());
  fs::remove_all(lib_);  // the library folder is gone
  EXPECT_FALSE(ready());
}

TEST_F(OpsRoutesTest, CommitFullWithoutWorkerCommitsAndQueuesNothing) {
  Open();
  Write("a.md", "a");
  http::Response res;
  server::HandleOpsGitCommitFull(Deps(), res);
  ASSERT_EQ(res.status, 200);
  json d = Body(res)["data"];
  EXPECT_EQ(d["files_touched"], 1);
  EXPECT_EQ(d["kb_sync_queued"], 0);
  EXPECT_EQ(d["commit_hash"], Head().substr(0, 7));

  http::Response uninit;
  GitMan closed(*queue_, store_.get(), nullptr);
  auto deps = Deps();
  deps.git = &closed;
  server::HandleOpsGitCommitPending(deps, uninit);
  EXPECT_EQ(uninit.status, 500);
  EXPECT_EQ(Body(uninit)["message"], "git 仓库未初始化");
}

}  // namespace
}  // namespace lorvane::gitman::testing
