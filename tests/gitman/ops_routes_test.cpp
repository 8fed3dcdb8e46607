// The git operations routes: preconditions, answers and the queue views.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitman_fixture.h"
#include "server/api/response.h"
#include "server/ops_git.h"
#include "store/ledger.h"
#include "util/strings.h"
#include "util/timefmt.h"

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

// A ledger queue view as it was first built: each module's records read
// whole, one JSON tree per entry, merged and stable-sorted by time. The
// written views must give the same bytes.
json ReferenceLedgerItems(store::Store& st, const std::vector<std::string>& modules,
                          const std::map<std::string, std::string>& due) {
  std::vector<json> items;
  for (const std::string& m : modules) {
    auto records = m == "git"    ? st.Ledger().GetPendingGitRecords()
                   : m == "owui" ? st.Ledger().GetOWUIPendingSyncRecords()
                                 : st.Ledger().GetLRPendingSyncRecords();
    EXPECT_TRUE(records.has_value());
    for (const recordbase::Record& r : *records) {
      const std::string status = r.GetString(m == "git" ? "git_status" : m + "_status");
      std::string action = "modified";
      if (m == "lr") {
        action = r.GetString("lr_doc_id").empty() ? "added" : "modified";
      } else if (r.GetString("git_status") == "pending_delete") {
        action = "deleted";
      } else if (m == "owui" && r.GetString("owui_doc_id").empty()) {
        action = "added";
      }
      std::string by = util::TrimSpaceCopy(r.GetString("last_commit_by"));
      auto when = r.GetDateTime("updated");
      if (!when) when = r.GetDateTime("created");
      items.push_back(json{{"id", m + ":ledger:" + r.Id()},
                           {"module", m},
                           {"rel_path", r.GetString("rel_path")},
                           {"action", action},
                           {"status", status == "failed"                                            ? "失败"
                                      : status == "synced" || status == "deleted" || status == "committed" ? "成功"
                                      : status == "updating"                                        ? "处理中"
                                                                                                    : "待处理"},
                           {"submitter", by.empty() ? "system" : by},
                           {"submitted_at", util::FormatRFC3339(when)},
                           {"due_at", due.at(m)},
                           {"cancellable", false}});
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
    const std::string ta = a["submitted_at"], tb = b["submitted_at"];
    if (ta.empty() != tb.empty()) return tb.empty();
    return ta > tb;
  });
  return json(items);
}

TEST_F(OpsRoutesTest, LedgerQueueViewsEqualTheViewsBuiltFromWholeRecords) {
  Set("git_commit_cron", "0 3 * * *");
  Set("daily_audit_cron", "");
  Set("lightrag_daily_sync_cron", "30 2 * * *");
  struct Row {
    const char* path;
    const char* git, *owui, *lr;
    const char* doc;
    const char* by;
    const char* created, *updated;
  } rows[] = {
      // Equal times across modules and paths: the module, then rel_path, decide.
      {"b/same.md", "pending", "pending", "", "", "alice", "2026-01-01 10:00:00.000Z", "2026-01-01 10:00:00.000Z"},
      {"a/same.md", "failed", "failed", "", "d", " bob ", "2026-01-01 10:00:00.000Z", "2026-01-01 10:00:00.400Z"},
      {"c/lr.md", "committed", "synced", "failed", "d", "", "2026-01-01 10:00:00.000Z", "2026-01-01 10:00:00.000Z"},
      {"d/both.md", "committed", "failed", "pending", "", "\t", "2026-01-01 10:00:00.000Z", "2026-01-01 10:00:00.999Z"},
      // The created time when updated is empty; no time at all sorts last.
      {"e/created.md", "pending_delete", "updating", "", "d", "carol", "2026-02-01 08:00:00.000Z", ""},
      {"f/none.md", "pending", "", "", "", "", "", ""},
      {"g/\"quoted\"\\name.md", "committed", "pending", "pending", "d", "张三", "2025-12-31 23:59:59.000Z",
       "2025-12-31 23:59:59.000Z"},
      {"h/settled.md", "committed", "synced", "synced", "d", "x", "2026-03-01 00:00:00.000Z", "2026-03-01 00:00:00.000Z"},
      {"i/newest.md", "pending", "pending", "failed", "", "y", "2026-03-02 00:00:00.000Z", "2026-03-02 00:00:00.000Z"},
  };
  for (const Row& row : rows) {
    auto r = store_->App().NewRecord(store::kFileSyncMap);
    ASSERT_TRUE(r);
    r->Set("rel_path", row.path);
    r->Set("git_status", row.git);
    r->Set("owui_status", row.owui);
    r->Set("lr_status", row.lr);
    r->Set("owui_doc_id", row.doc);
    r->Set("lr_doc_id", row.doc);
    r->Set("last_commit_by", row.by);
    r->Set("created", row.created);
    r->Set("updated", row.updated);
    ASSERT_TRUE(store_->App().SaveKeepingTimestamps(*r)) << row.path;
  }
  // Due times as the views read them: the cron's next run, "" without one.
  std::map<std::string, std::string> due;
  {
    http::Response all;
    server::HandleOpsQueueList(Deps(/*with_git=*/false), "all", all);
    const json body = Body(all);
    for (const auto& item : body["data"]["items"]) due[item["module"]] = item["due_at"];
  }
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due["owui"], "");
  EXPECT_FALSE(due["git"].empty());
  struct View {
    const char* module;
    std::vector<std::string> modules;
  } views[] = {{"git", {"git"}}, {"owui", {"owui"}}, {"lr", {"lr"}}, {"all", {"git", "owui", "lr"}}};
  for (const View& v : views) {
    http::Response res;
    server::HandleOpsQueueList(Deps(/*with_git=*/false), v.module, res);
    ASSERT_EQ(res.status, 200) << v.module;
    const json want = ReferenceLedgerItems(*store_, v.modules, due);
    EXPECT_FALSE(want.empty()) << v.module;
    const std::string items_text = "{\"code\":200,\"data\":{\"items\":" + server::api::Dump(want) + ",\"total\":" +
                                   std::to_string(want.size()) + ",\"refreshed_at\":";
    EXPECT_EQ(res.body.substr(0, items_text.size()), items_text) << v.module;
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
