#include "server/ops_git.h"

#include <algorithm>

#include <fmt/format.h>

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
  auto v = st.Settings().GetSetting(key);
  return v ? *v : std::string();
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

// One entry of a queue view, held until the view is sorted and written.
struct QueueEntry {
  std::string submitted_at;
  // A live entry, written as it came; empty for a ledger entry.
  std::string live_json;
  // A ledger entry's fields.
  std::string id, rel_path, submitter;
  const char* module = "";
  const char* action = "";
  const char* status = "";
  const std::string* due_at = nullptr;
};

const char* LedgerAction(std::string_view module, const recordbase::Record& r) {
  if (module == "lr") return r.GetString("lr_doc_id").empty() ? "added" : "modified";
  if (r.GetString("git_status") == store::kGitPendingDelete) return "deleted";
  if (module == "git") return "modified";
  return r.GetString("owui_doc_id").empty() ? "added" : "modified";
}

const char* NormalizeQueueStatus(std::string_view s) {
  if (s == "failed") return "失败";
  if (s == "synced" || s == "deleted" || s == "committed") return "成功";
  if (s == "updating") return "处理中";
  return "待处理";
}

// Appends the ledger entries of module; due_at must outlive the entries.
void AppendLedgerEntries(store::Store& st, const char* module, const std::string& due_at,
                         std::vector<QueueEntry>& out) {
  const std::string_view m = module;
  const char* status_field = m == "git" ? "git_status" : (m == "owui" ? "owui_status" : "lr_status");
  auto visit = [&](const recordbase::Record& r) {
    QueueEntry e;
    e.id = fmt::format("{}:ledger:{}", module, r.Id());
    e.module = module;
    e.rel_path = r.GetString("rel_path");
    e.action = LedgerAction(m, r);
    e.status = NormalizeQueueStatus(r.GetString(status_field));
    std::string submitter = util::TrimSpaceCopy(r.GetString("last_commit_by"));
    e.submitter = submitter.empty() ? "system" : std::move(submitter);
    auto when = r.GetDateTime("updated");
    if (!when) when = r.GetDateTime("created");
    e.submitted_at = util::FormatRFC3339(when);
    e.due_at = &due_at;
    out.push_back(std::move(e));
  };
  // A failed read shows no ledger entries.
  util::Status read = util::Ok();
  if (m == "git") read = st.Ledger().VisitPendingGitRecords(visit);
  if (m == "owui") read = st.Ledger().VisitOWUIPendingSyncRecords(visit);
  if (m == "lr") read = st.Ledger().VisitLRPendingSyncRecords(visit);
  (void)read;
}

QueueEntry LiveEntry(const nlohmann::ordered_json& j) {
  QueueEntry e;
  if (auto at = j.find("submitted_at"); at != j.end() && at->is_string()) e.submitted_at = at->get<std::string>();
  e.live_json = api::Dump(j);
  return e;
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

// The next runs of the modules' schedules, read once per view.
struct DueTimes {
  std::string git, owui, lr;
  const std::string& Of(std::string_view module) const {
    return module == "git" ? git : (module == "owui" ? owui : lr);
  }
};

// The entries of a view, newest first, entries without a time last; live
// entries come before ledger entries of the same time.
std::vector<QueueEntry> QueueEntries(const GitOpsDeps& deps, const std::string& module, const DueTimes& due) {
  std::vector<QueueEntry> entries;
  if (module == "all") {
    for (const char* m : {"git", "owui", "lr"}) AppendLedgerEntries(*deps.store, m, due.Of(m), entries);
  } else if (module == "git") {
    if (deps.git != nullptr) {
      for (const gitman::QueueItem& q : deps.git->QueueSnapshot()) entries.push_back(LiveEntry(LiveGitItem(q)));
    }
    AppendLedgerEntries(*deps.store, "git", due.git, entries);
  } else if (module == "owui" || module == "lr") {
    if (deps.worker_queue_snapshot) {
      for (auto& j : deps.worker_queue_snapshot(module)) entries.push_back(LiveEntry(CompleteLiveItem(std::move(j))));
    }
    AppendLedgerEntries(*deps.store, module == "owui" ? "owui" : "lr", due.Of(module), entries);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const QueueEntry& a, const QueueEntry& b) {
    if (a.submitted_at.empty() != b.submitted_at.empty()) return b.submitted_at.empty();
    return a.submitted_at > b.submitted_at;
  });
  return entries;
}

DueTimes ModuleDueTimes(store::Store& st, const std::string& module) {
  DueTimes due;
  if (module == "all" || module == "git") due.git = NextModuleRun(st, "git");
  if (module == "all" || module == "owui") due.owui = NextModuleRun(st, "owui");
  if (module == "all" || module == "lr") due.lr = NextModuleRun(st, "lr");
  return due;
}

void WriteEntry(api::JsonWriter& w, const QueueEntry& e) {
  if (!e.live_json.empty()) {
    w.Raw(e.live_json);
    return;
  }
  w.BeginObject();
  w.Field("id", e.id);
  w.Field("module", e.module);
  w.Field("rel_path", e.rel_path);
  w.Field("action", e.action);
  w.Field("status", e.status);
  w.Field("submitter", e.submitter);
  w.Field("submitted_at", e.submitted_at);
  w.Field("due_at", *e.due_at);
  w.Field("cancellable", false);
  w.EndObject();
}

// About the length of one written entry, to size the answer's text once.
constexpr size_t kEntryBytesHint = 320;

}  // namespace

std::vector<nlohmann::ordered_json> QueueViewItems(const GitOpsDeps& deps, std::string_view raw_module) {
  const std::string module = Module(raw_module);
  if (module != "all" && module != "git" && module != "owui" && module != "lr") return {};
  const DueTimes due = ModuleDueTimes(*deps.store, module);
  std::vector<nlohmann::ordered_json> items;
  for (const QueueEntry& e : QueueEntries(deps, module, due)) {
    std::string text;
    api::JsonWriter w(text);
    WriteEntry(w, e);
    items.push_back(nlohmann::ordered_json::parse(text));
  }
  return items;
}

void HandleOpsGitStatus(const GitOpsDeps& deps, http::Response& res) {
  store::Store& st = *deps.store;
  const bool ready = deps.git != nullptr && deps.git->RepoReady();
  const bool owui_key = deps.owui_key_configured ? deps.owui_key_configured() : false;
  const bool lr = deps.lr_configured ? deps.lr_configured() : false;
  GitStatusCounts::Counts counts;
  if (deps.status_counts) {
    counts = deps.status_counts->Read(st);
  } else {
    counts = {CountOr0(st.Ledger().CountSyncMapRecords()), CountOr0(st.Ledger().CountPendingGitRecords()),
              CountOr0(st.Ledger().CountOWUIPendingSyncRecords()), CountOr0(st.Ledger().CountLRPendingSyncRecords())};
  }
  const std::string lightrag_api_url =
      store::EnvFirst("lightrag_api_url", st.Settings().CurrentSettings()->lightrag_api_url, "");
  api::WriteSuccess(res, [&](api::JsonWriter& w) {
    w.BeginObject();
    w.Field("repo_ready", ready);
    w.Field("repo_path", deps.raw_docs_path);
    w.Field("ledger_total", counts.ledger_total);
    w.Field("pending_git_count", counts.pending_git);
    w.Field("pending_owui_count", counts.pending_owui);
    w.Field("pending_lr_count", counts.pending_lr);
    w.Field("owui_key_configured", owui_key);
    w.Field("lr_configured", lr);
    w.Field("lightrag_api_url", lightrag_api_url);
    w.EndObject();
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
  const DueTimes due = ModuleDueTimes(*deps.store, module);
  const std::vector<QueueEntry> entries = QueueEntries(deps, module, due);
  api::WriteSuccess(res, [&](api::JsonWriter& w) {
    w.out().reserve(entries.size() * kEntryBytesHint + 512);
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    for (const QueueEntry& e : entries) WriteEntry(w, e);
    w.EndArray();
    w.Key("total");
    w.Uint(entries.size());
    w.Field("refreshed_at", util::FormatRFC3339(util::Now()));
    w.Field("note", kQueueNote);
    w.EndObject();
  });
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
  if (!deps.status_counts) deps.status_counts = std::make_shared<GitStatusCounts>();
  auto d = std::make_shared<const GitOpsDeps>(std::move(deps));
  // Answered on the polling thread while it needs no store query and no
  // client refresh: the counts and the clients are current, and the rest
  // is a few file-system checks and the settings snapshot.
  http::RouteOptions status_options;
  status_options.answer_inline = true;
  status_options.inline_if = [d] {
    return d->store != nullptr && d->status_counts->Current(*d->store) && d->clients_current &&
           d->clients_current();
  };
  api.Get("/ops/git/status", [d](const http::Request&, http::Response& res) { HandleOpsGitStatus(*d, res); },
          status_options)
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
