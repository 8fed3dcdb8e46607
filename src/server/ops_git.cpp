#include "server/ops_git.h"

#include <algorithm>

#include "gitman/gitman.h"
#include "server/api/response.h"
#include "server/git_answers.h"
#include "store/ledger.h"
#include "store/ledger_entry.h"
#include "util/cron.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace lorvane::server {
namespace {

constexpr char kNoGit[] = "Git 模块未初始化";
constexpr char kNoWorker[] = "Worker 未初始化";
constexpr char kNotCancellable[] = "任务已进入执行阶段或不可取消";
constexpr char kQueueNote[] =
    "展示后端消抖队列、账本待处理/处理中/失败任务与下一次计划执行时间；失败任务会同步进入异常告警。";

std::string Module(std::string_view raw) {
  std::string m = util::ToLowerAscii(util::TrimSpace(raw));
  return m == "lightrag" ? "lr" : m;
}

// A failed count counts as 0.
int64_t CountOr0(const util::Result<int64_t>& r) { return r ? *r : 0; }

std::string SettingOrEmpty(store::Store& st, std::string_view key) {
  auto v = st.GetSetting(key);
  return v ? *v : std::string();
}

std::string NormalizeQueueStatus(std::string_view s) {
  if (s == "failed") return "失败";
  if (s == "synced" || s == "deleted" || s == "committed") return "成功";
  if (s == "updating") return "处理中";
  return "待处理";
}

// Next activation of the module's cron setting as time text, or "".
std::string NextModuleRun(store::Store& st, std::string_view module) {
  std::string key;
  if (module == "git") key = "git_commit_cron";
  if (module == "owui") key = "daily_audit_cron";
  if (module == "lr") key = "lightrag_daily_sync_cron";
  if (key.empty()) return "";
  const std::string schedule = util::TrimSpaceCopy(SettingOrEmpty(st, key));
  if (schedule.empty()) return "";
  auto expr = util::CronExpr::Parse(schedule);
  if (!expr) return "";
  auto next = expr->Next(std::chrono::system_clock::now());
  if (!next) return "";
  return util::FormatRFC3339(std::chrono::time_point_cast<std::chrono::microseconds>(*next));
}

std::vector<nlohmann::ordered_json> LedgerItems(store::Store& st, const std::string& module) {
  util::Result<std::vector<recordbase::Record>> records = std::vector<recordbase::Record>{};
  if (module == "git") records = st.GetPendingGitRecords();
  if (module == "owui") records = st.GetOWUIPendingSyncRecords();
  if (module == "lr") records = st.GetLRPendingSyncRecords();
  std::vector<nlohmann::ordered_json> out;
  if (!records) return out;
  const std::string due = NextModuleRun(st, module);
  for (const recordbase::Record& r : *records) {
    const store::LedgerEntry e = store::LedgerEntry::FromRecord(r);
    const bool deleting = e.git_status == store::GitStatus::kPendingDelete;
    std::string action;
    std::string_view status;
    if (module == "git") {
      action = deleting ? "deleted" : "modified";
      status = store::ToStored(e.git_status);
    } else if (module == "owui") {
      action = deleting ? "deleted" : (e.owui_doc_id.empty() ? "added" : "modified");
      status = store::ToStored(e.owui_status);
    } else {
      action = e.lr_doc_id.empty() ? "added" : "modified";
      status = store::ToStored(e.lr_status);
    }
    std::string submitter = util::TrimSpaceCopy(e.last_commit_by);
    auto when = e.updated;
    if (!when) when = e.created;
    out.push_back(nlohmann::ordered_json{{"id", module + ":ledger:" + e.id},
                                         {"module", module},
                                         {"rel_path", e.rel_path},
                                         {"action", action},
                                         {"status", NormalizeQueueStatus(status)},
                                         {"submitter", submitter.empty() ? "system" : submitter},
                                         {"submitted_at", util::FormatRFC3339(when)},
                                         {"due_at", due},
                                         {"cancellable", false}});
  }
  return out;
}

nlohmann::ordered_json LiveGitItem(const gitman::QueueItem& q) {
  return nlohmann::ordered_json{{"id", q.id},
                                {"module", q.module},
                                {"rel_path", q.rel_path},
                                {"old_path", q.old_path},
                                {"action", q.action},
                                {"status", q.status},
                                {"submitter", q.submitter},
                                {"submitted_at", q.submitted_at},
                                {"due_at", q.due_at},
                                {"cancellable", q.cancellable}};
}

// Every key of a live entry is written, even when empty.
nlohmann::ordered_json CompleteLiveItem(nlohmann::ordered_json j) {
  nlohmann::ordered_json out;
  for (const char* key : {"id", "module", "rel_path", "old_path", "action", "status", "submitter",
                          "submitted_at", "due_at"}) {
    out[key] = j.contains(key) ? j[key] : nlohmann::ordered_json("");
  }
  out["cancellable"] = j.contains("cancellable") ? j["cancellable"] : nlohmann::ordered_json(false);
  return out;
}

}  // namespace

std::vector<nlohmann::ordered_json> QueueViewItems(const GitOpsDeps& deps, std::string_view raw_module) {
  const std::string module = Module(raw_module);
  std::vector<nlohmann::ordered_json> items;
  auto append = [&](std::vector<nlohmann::ordered_json> more) {
    for (auto& j : more) items.push_back(std::move(j));
  };
  if (module == "all") {
    for (const char* m : {"git", "owui", "lr"}) append(LedgerItems(*deps.store, m));
  } else if (module == "git") {
    if (deps.git != nullptr) {
      for (const gitman::QueueItem& q : deps.git->QueueSnapshot()) items.push_back(LiveGitItem(q));
    }
    append(LedgerItems(*deps.store, module));
  } else if (module == "owui" || module == "lr") {
    if (deps.worker_queue_snapshot) {
      for (auto& j : deps.worker_queue_snapshot(module)) items.push_back(CompleteLiveItem(std::move(j)));
    }
    append(LedgerItems(*deps.store, module));
  } else {
    return {};
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const std::string ta = a.value("submitted_at", "");
    const std::string tb = b.value("submitted_at", "");
    if (ta.empty() != tb.empty()) return tb.empty();
    return ta > tb;
  });
  return items;
}

void HandleOpsGitStatus(const GitOpsDeps& deps, http::Response& res) {
  store::Store& st = *deps.store;
  const bool ready = deps.git != nullptr && deps.git->RepoReady();
  const bool owui_key = deps.owui_key_configured ? deps.owui_key_configured() : false;
  const bool lr = deps.lr_configured ? deps.lr_configured() : false;
  api::Success(res, nlohmann::ordered_json{
                        {"repo_ready", ready},
                        {"repo_path", deps.raw_docs_path},
                        {"ledger_total", CountOr0(st.CountSyncMapRecords())},
                        {"pending_git_count", CountOr0(st.CountPendingGitRecords())},
                        {"pending_owui_count", CountOr0(st.CountOWUIPendingSyncRecords())},
                        {"pending_lr_count", CountOr0(st.CountLRPendingSyncRecords())},
                        {"owui_key_configured", owui_key},
                        {"lr_configured", lr},
                        {"lightrag_api_url", st.GetSettingEnvFirst("lightrag_api_url", "")},
                    });
}

void HandleOpsGitCommitFull(const GitOpsDeps& deps, http::Response& res) {
  if (deps.git == nullptr) return api::Error(res, 503, kNoGit);
  auto result = deps.git->CommitFullBaseline(SettingOrEmpty(*deps.store, "file_filter_regex"),
                                             SettingOrEmpty(*deps.store, "file_ignore_list"));
  if (!result) return api::Error(res, 500, result.error().text());
  nlohmann::ordered_json data = ManualCommitResultJson(*result);
  data["kb_sync_queued"] = deps.enqueue_kb_sync_retries ? deps.enqueue_kb_sync_retries() : 0;
  api::Success(res, std::move(data));
}

void HandleOpsGitCommitPending(const GitOpsDeps& deps, http::Response& res) {
  if (deps.git == nullptr) return api::Error(res, 503, kNoGit);
  auto result = deps.git->CommitPendingDiffs();
  if (!result) return api::Error(res, 500, result.error().text());
  api::Success(res, ManualCommitResultJson(*result));
}

void HandleOpsPruneNonMD(const GitOpsDeps& deps, http::Response& res) {
  nlohmann::ordered_json data{{"message", "后缀整理完成"}};
  if (deps.git != nullptr) {
    auto pruned = deps.git->PruneNonMDFromRepo();
    if (!pruned) return api::Error(res, 500, "Git 后缀整理失败: " + pruned.error().text());
    data["git_removed"] = pruned->removed;
    data["git_commit_hash"] = pruned->commit_hash;
    data["git_message"] = pruned->message;
  } else {
    data["git_message"] = kNoGit;
  }
  if (deps.prune_non_md_from_kb) {
    auto kb = deps.prune_non_md_from_kb();
    if (!kb) return api::Error(res, 500, "知识库后缀整理失败: " + kb.error().text());
    data["owui_removed"] = kb->owui_removed;
    data["lr_removed"] = kb->lr_removed;
    data["ledger_pruned"] = kb->ledger_pruned;
    data["kb_message"] = kb->message;
    if (!kb->errors.empty()) data["errors"] = kb->errors;
  } else {
    data["kb_message"] = kNoWorker;
  }
  api::Success(res, std::move(data));
}

void HandleOpsQueueList(const GitOpsDeps& deps, std::string_view raw_module, http::Response& res) {
  const std::string module = Module(raw_module);
  if (module != "all" && module != "git" && module != "owui" && module != "lr") {
    return api::Error(res, 400, "未知模块");
  }
  std::vector<nlohmann::ordered_json> items = QueueViewItems(deps, module);
  const size_t total = items.size();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& j : items) list.push_back(std::move(j));
  api::Success(res, nlohmann::ordered_json{{"items", std::move(list)},
                                           {"total", total},
                                           {"refreshed_at", util::FormatRFC3339(util::Now())},
                                           {"note", kQueueNote}});
}

void HandleOpsQueueCancel(const GitOpsDeps& deps, std::string_view raw_module, std::string_view raw_id,
                          http::Response& res) {
  const std::string module = Module(raw_module);
  std::string_view id = util::TrimSpace(raw_id);
  while (!id.empty() && id.front() == '/') id.remove_prefix(1);
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  id = util::TrimSpace(id);
  bool cancelled = false;
  if (module == "git" && deps.git != nullptr) {
    cancelled = deps.git->CancelQueued(id);
  } else if ((module == "owui" || module == "lr") && deps.worker_cancel_queued) {
    cancelled = deps.worker_cancel_queued(id);
  }
  if (!cancelled) return api::Error(res, 409, kNotCancellable);
  api::Success(res, nlohmann::ordered_json{{"id", std::string(id)}, {"cancelled", true}});
}

}  // namespace lorvane::server

namespace lorvane::server {

void RegisterGitOpsRoutes(AuthedRouter& api, GitOpsDeps deps) {
  auto d = std::make_shared<const GitOpsDeps>(std::move(deps));
  api.Get("/ops/git/status", [d](const http::Request&, http::Response& res) { HandleOpsGitStatus(*d, res); })
      .Post("/ops/git/commit-full",
            [d](const http::Request&, http::Response& res) { HandleOpsGitCommitFull(*d, res); })
      .Post("/ops/git/commit-pending",
            [d](const http::Request&, http::Response& res) { HandleOpsGitCommitPending(*d, res); })
      .Post("/ops/prune-non-md",
            [d](const http::Request&, http::Response& res) { HandleOpsPruneNonMD(*d, res); })
      .Get("/ops/:module/queue",
           [d](const http::Request& req, http::Response& res) {
             HandleOpsQueueList(*d, PathParam(req, 1), res);
           })
      .Delete("/ops/:module/queue/*id", [d](const http::Request& req, http::Response& res) {
        HandleOpsQueueCancel(*d, PathParam(req, 1), PathParam(req, 2), res);
      });
}

}  // namespace lorvane::server
