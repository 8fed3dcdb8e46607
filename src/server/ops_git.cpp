/*
 * Answers the git operations requests and builds the waiting-queue view that merges live queue
 * items with ledger rows. For a queue request the module name is normalised, the cron due times
 * are read once, and each entry is written as JSON text into one QueueEntries, which is sorted
 * before use. The list handler splices those texts into its answer, while QueueViewItems parses
 * them back into objects. The commit, prune and cancel handlers check that their component is
 * present, call it and turn its result into the envelope. Registration puts the dependencies into
 * one shared const object that the route lambdas hold.
 */
#include "server/ops_git.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "gitman/gitman.h"
#include "server/api/response.h"
#include "server/git_answers.h"
#include "server/sync_map_text.h"
#include "store/ledger.h"
#include "store/ledger_entry.h"
#include "store/ledger_sql.h"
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

// Makes names comparable: " LightRAG " becomes "lr". Unknown names pass through unchanged, so
// callers must test the result themselves.
std::string Module(std::string_view raw) {
  std::string m = util::ToLowerAscii(util::TrimSpace(raw));
  return m == "lightrag" ? "lr" : m;
}

// A failed count counts as 0.
int64_t CountOr0(const util::Result<int64_t>& r) { return r ? *r : 0; }

// A lookup that yields nothing becomes "", so callers can't tell it from a setting stored empty.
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
  // A module outside the three above has no schedule setting, so the store isn't asked.
  if (key.empty()) return "";
  const std::string schedule = util::TrimSpaceCopy(SettingOrEmpty(st, key));
  if (schedule.empty()) return "";
  auto expr = util::CronExpr::Parse(schedule);
  // A schedule that doesn't parse gives no due time instead of failing the whole view.
  if (!expr) return "";
  auto next = expr->Next(std::chrono::system_clock::now());
  if (!next) return "";
  return util::FormatRFC3339(std::chrono::time_point_cast<std::chrono::microseconds>(*next));
}

// The entries of a queue view as written JSON texts, kept until the view is
// sorted: every entry's text and sort keys live in two shared buffers.
class QueueEntries {
 public:
  // Where an entry sorts among entries of the same time: live entries first
  // (in the order added), then the ledger entries of git, Open WebUI and
  // LightRAG, each by rel_path and id.
  enum Group : uint8_t { kLive, kGit, kOWUI, kLR };

  // Appends an entry whose JSON text write appends to the writer it is given.
  template <class Write>
  void Add(std::string_view submitted_at, Group group, std::string_view rel_path, std::string_view id,
           Write write) {
    Entry e;
    e.group = group;
    e.time = keep(submitted_at);
    e.rel_path = keep(rel_path);
    e.id = keep(id);
    // The text starts at the current end of the buffer and its size is known only once write has
    // run. With 120 bytes already held and 80 written, the span becomes {120, 80}. write must
    // therefore not add another entry to this object.
    e.text = {text_.size(), 0};
    api::JsonWriter w(text_);
    write(w);
    e.text.size = text_.size() - e.text.at;
    entries_.push_back(e);
  }

  // Newest first, entries without a time last, then by group.
  void Sort() {
    // Only the small Entry records move; the two text buffers stay as they are. The sort must be
    // stable because live entries of the same time compare as equal.
    std::stable_sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
      // Times are compared as text, so newest-first order relies on them sharing one layout and
      // time zone.
      const std::string_view ta = key(a.time), tb = key(b.time);
      // Exactly one of the two has no time here: a goes first when b is the one without.
      if (ta.empty() != tb.empty()) return tb.empty();
      if (ta != tb) return ta > tb;
      if (a.group != b.group) return a.group < b.group;
      // Returning false in both directions marks two live entries as equal, which leaves them in
      // the order they were added.
      if (a.group == kLive) return false;
      if (const int c = key(a.rel_path).compare(key(b.rel_path)); c != 0) return c < 0;
      return key(a.id) < key(b.id);
    });
  }

  size_t size() const { return entries_.size(); }
  size_t text_bytes() const { return text_.size(); }
  // The written text of the i-th entry.
  std::string_view Text(size_t i) const {
    // The view points into text_, so it holds only until the next Add or the end of this object;
    // sorting changes which entry i names.
    const Span& t = entries_[i].text;
    return std::string_view(text_).substr(t.at, t.size);
  }

 private:
  // A range kept as offset and length, not as a view, because both buffers may reallocate while
  // entries are appended and a view would then dangle.
  struct Span {
    size_t at = 0, size = 0;
  };
  struct Entry {
    Group group = kLive;
    Span time, rel_path, id, text;
  };
  Span keep(std::string_view s) {
    // The offset has to be taken before the append, while size() is still the start of the new
    // piece. An empty string gives a zero-length span, which key can still resolve even at the
    // very end of the buffer.
    Span span{keys_.size(), s.size()};
    keys_.append(s);
    return span;
  }
  std::string_view key(const Span& s) const { return std::string_view(keys_).substr(s.at, s.size); }

  // Sort keys of all entries, back to back; kept apart from text_ so that write can append there
  // without mixing with them.
  std::string keys_;
  std::string text_;
  std::vector<Entry> entries_;
};

// The next runs of the modules' schedules, read once per view.
struct DueTimes {
  // Text of each next run; a module that wasn't asked for, or has no usable schedule, stays "".
  std::string git, owui, lr;
  const std::string& Of(std::string_view module) const {
    // Any name other than "git" and "owui" gets the LightRAG time, so only the three module names
    // should come in.
    return module == "git" ? git : (module == "owui" ? owui : lr);
  }
};

// Folds the stored states into four display texts. Any state not named here, the empty one
// included, shows as waiting.
const char* NormalizeQueueStatus(std::string_view s) {
  if (s == "failed") return "失败";
  if (s == "synced" || s == "deleted" || s == "committed") return "成功";
  if (s == "updating") return "处理中";
  return "待处理";
}

// Positions of the ledger fields a queue entry reads, looked up once per view.
struct QueueColumns {
  // The positions fit only rows of c; a row from another collection needs a new object.
  explicit QueueColumns(const recordbase::Collection& c)
      : rel_path(c.FieldIndex("rel_path")),
        git_status(c.FieldIndex("git_status")),
        owui_status(c.FieldIndex("owui_status")),
        lr_status(c.FieldIndex("lr_status")),
        owui_doc_id(c.FieldIndex("owui_doc_id")),
        lr_doc_id(c.FieldIndex("lr_doc_id")),
        last_commit_by(c.FieldIndex("last_commit_by")),
        updated(c.FieldIndex("updated")),
        created(c.FieldIndex("created")) {}
  int rel_path, git_status, owui_status, lr_status, owui_doc_id, lr_doc_id, last_commit_by, updated, created;
};

// The text of field i of row, "" when the collection has no such field.
std::string_view Text(const recordbase::RowView& row, int i) { return i < 0 ? std::string_view() : row.Text(i); }

// The order of the tests matters. For "lr" the git status isn't looked at, so a row pending
// deletion in git shows as "deleted" under git and owui but as "added" or "modified" under lr. An
// empty document id is what makes an entry "added".
const char* LedgerAction(std::string_view module, const recordbase::RowView& r, const QueueColumns& c) {
  if (module == "lr") return Text(r, c.lr_doc_id).empty() ? "added" : "modified";
  if (Text(r, c.git_status) == store::kGitPendingDelete) return "deleted";
  if (module == "git") return "modified";
  return Text(r, c.owui_doc_id).empty() ? "added" : "modified";
}

// The modules of the ledger's queues, in the order of their groups.
struct LedgerModule {
  // Used both as the entry's "module" value and as the prefix of its id.
  const char* name;
  QueueEntries::Group group;
};
constexpr LedgerModule kGitModule{"git", QueueEntries::kGit};
constexpr LedgerModule kOWUIModule{"owui", QueueEntries::kOWUI};
constexpr LedgerModule kLRModule{"lr", QueueEntries::kLR};

// Writes ledger rows as queue entries; the field positions are looked up
// once per collection.
class LedgerEntryWriter {
 public:
  // Keeps references only, so due and out must outlive the writer.
  LedgerEntryWriter(const DueTimes& due, QueueEntries& out) : due_(due), out_(out) {}

  const QueueColumns& Columns(const recordbase::RowView& r) {
    // The collection's address serves as its identity. Rows from the same collection reuse the
    // cached positions; another one rebuilds cols_ in place, which also changes what an earlier
    // returned reference shows.
    if (seen_ != &r.collection()) {
      seen_ = &r.collection();
      cols_.emplace(*seen_);
    }
    return *cols_;
  }

  void Add(const LedgerModule& module, const recordbase::RowView& r) {
    const QueueColumns& c = Columns(r);
    const std::string_view m = module.name;
    const std::string_view row_id = r.Id();
    // Row "abc" gets the id "owui:ledger:abc" under owui. The module prefix keeps ids distinct
    // when one row is listed for several modules, and assigning to the member reuses its storage
    // from row to row.
    id_.assign(m).append(":ledger:").append(row_id);
    const int status_field = m == "git" ? c.git_status : (m == "owui" ? c.owui_status : c.lr_status);
    std::string_view submitter = util::TrimSpace(Text(r, c.last_commit_by));
    if (submitter.empty()) submitter = "system";
    APITime when(Text(r, c.updated));
    // If neither field gives a time, the entry stays in the view with an empty submitted_at and
    // sorts to the end.
    if (when.view().empty()) when = APITime(Text(r, c.created));
    const std::string_view rel_path = Text(r, c.rel_path);
    // The callback may capture locals and the row by reference because QueueEntries::Add runs it
    // before returning and doesn't keep it.
    out_.Add(when.view(), module.group, rel_path, row_id, [&](api::JsonWriter& w) {
      w.BeginObject();
      w.Field("id", id_);
      w.Field("module", m);
      w.Field("rel_path", rel_path);
      w.Field("action", LedgerAction(m, r, c));
      w.Field("status", NormalizeQueueStatus(Text(r, status_field)));
      w.Field("submitter", submitter);
      w.Field("submitted_at", when.view());
      w.Field("due_at", due_.Of(m));
      // The cancel handler only asks the git object or the worker, not the ledger, so a ledger
      // entry is never offered for cancelling.
      w.Field("cancellable", false);
      w.EndObject();
    });
  }

 private:
  const DueTimes& due_;
  QueueEntries& out_;
  // Collection that cols_ was built for; null until the first row arrives, which forces the first
  // lookup.
  const recordbase::Collection* seen_ = nullptr;
  std::optional<QueueColumns> cols_;
  // Scratch text for the current entry's id, overwritten by each Add.
  std::string id_;
};

// Appends the ledger entries of one module. A failed read shows no further
// ledger entries.
void AppendLedgerEntries(store::Store& st, const LedgerModule& module, const DueTimes& due, QueueEntries& out) {
  LedgerEntryWriter writer(due, out);
  auto visit = [&](const recordbase::RowView& r) { writer.Add(module, r); };
  // At most one of the reads below runs, as the names exclude each other. Entries added before a
  // read fails remain in out.
  const std::string_view m = module.name;
  util::Status read = util::Ok();
  if (m == "git") read = st.Ledger().VisitPendingGitRows(visit);
  if (m == "owui") read = st.Ledger().VisitOWUIPendingSyncRows(visit);
  if (m == "lr") read = st.Ledger().VisitLRPendingSyncRows(visit);
  (void)read;
}

// Appends the ledger entries of every module from one read of the ledger.
void AppendAllLedgerEntries(store::Store& st, const DueTimes& due, QueueEntries& out) {
  LedgerEntryWriter writer(due, out);
  util::Status read = st.Ledger().VisitOpenQueueRows([&](const recordbase::RowView& r) {
    // Add asks for the columns of the same row again; that finds the same collection, so c stays
    // valid through all three calls.
    const QueueColumns& c = writer.Columns(r);
    const store::ledger_sql::OpenQueues in =
        store::ledger_sql::OpenQueuesOf(Text(r, c.git_status), Text(r, c.owui_status), Text(r, c.lr_status));
    // The tests are independent, so one row open in git and owui yields two entries with different
    // ids, statuses and due times.
    if (in.git) writer.Add(kGitModule, r);
    if (in.owui) writer.Add(kOWUIModule, r);
    if (in.lr) writer.Add(kLRModule, r);
  });
  (void)read;
}

void AddLiveEntry(const nlohmann::ordered_json& j, QueueEntries& out) {
  std::string_view at;
  // A missing or non-string time leaves at empty, which puts the entry last. Otherwise at points
  // into j, which outlives the Add call.
  if (auto it = j.find("submitted_at"); it != j.end() && it->is_string()) at = it->get_ref<const std::string&>();
  // No rel_path or id is kept as a sort key, since the comparison never reaches them for two live
  // entries.
  out.Add(at, QueueEntries::kLive, {}, {}, [&](api::JsonWriter& w) { w.Raw(api::Dump(j)); });
}

nlohmann::ordered_json LiveGitItem(const gitman::QueueItem& q) {
  // ordered_json keeps insertion order, so this is the key order of the answer; CompleteLiveItem
  // uses the same one.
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
  // Builds a new object rather than filling gaps in j, so the key order is fixed and any key not
  // listed here is dropped.
  for (const char* key : {"id", "module", "rel_path", "old_path", "action", "status", "submitter",
                          "submitted_at", "due_at"}) {
    out[key] = j.contains(key) ? j[key] : nlohmann::ordered_json("");
  }
  // The default is the boolean false, not "", so the field keeps its type.
  out["cancellable"] = j.contains("cancellable") ? j["cancellable"] : nlohmann::ordered_json(false);
  return out;
}

// The entries of a view, newest first, entries without a time last; live
// entries come before ledger entries of the same time.
QueueEntries ViewEntries(const GitOpsDeps& deps, const std::string& module, const DueTimes& due) {
  QueueEntries entries;
  if (module == "all") {
    // The combined view holds ledger entries only; the live queues aren't asked.
    AppendAllLedgerEntries(*deps.store, due, entries);
  } else if (module == "git") {
    // Without a git object the live part is left out, but the ledger rows are still listed.
    if (deps.git != nullptr) {
      for (const gitman::QueueItem& q : deps.git->QueueSnapshot()) AddLiveEntry(LiveGitItem(q), entries);
    }
    AppendLedgerEntries(*deps.store, kGitModule, due, entries);
  } else if (module == "owui" || module == "lr") {
    if (deps.worker_queue_snapshot) {
      // The snapshot is returned by value and lives for the whole loop, so its items can be moved
      // from.
      for (auto& j : deps.worker_queue_snapshot(module)) AddLiveEntry(CompleteLiveItem(std::move(j)), entries);
    }
    AppendLedgerEntries(*deps.store, module == "owui" ? kOWUIModule : kLRModule, due, entries);
  }
  // Must follow the last Add, because entries are otherwise in the order they were appended.
  entries.Sort();
  return entries;
}

// Reads only the schedules the view will show, so a single-module view costs one setting lookup.
DueTimes ModuleDueTimes(store::Store& st, const std::string& module) {
  DueTimes due;
  if (module == "all" || module == "git") due.git = NextModuleRun(st, "git");
  if (module == "all" || module == "owui") due.owui = NextModuleRun(st, "owui");
  if (module == "all" || module == "lr") due.lr = NextModuleRun(st, "lr");
  return due;
}

}  // namespace

std::vector<nlohmann::ordered_json> QueueViewItems(const GitOpsDeps& deps, std::string_view raw_module) {
  const std::string module = Module(raw_module);
  // Returns before any setting or ledger read; the list handler answers 400 for the same names.
  if (module != "all" && module != "git" && module != "owui" && module != "lr") return {};
  const QueueEntries entries = ViewEntries(deps, module, ModuleDueTimes(*deps.store, module));
  std::vector<nlohmann::ordered_json> items;
  items.reserve(entries.size());
  // The sorted texts are parsed back one by one, so the objects keep the order of the view.
  for (size_t i = 0; i < entries.size(); i++) items.push_back(nlohmann::ordered_json::parse(entries.Text(i)));
  return items;
}

void HandleOpsGitStatus(const GitOpsDeps& deps, http::Response& res) {
  store::Store& st = *deps.store;
  const bool ready = deps.git != nullptr && deps.git->RepoReady();
  // An absent function counts as not configured.
  const bool owui_key = deps.owui_key_configured ? deps.owui_key_configured() : false;
  const bool lr = deps.lr_configured ? deps.lr_configured() : false;
  GitStatusCounts::Counts counts;
  if (deps.status_counts) {
    counts = deps.status_counts->Read(st);
  } else {
    // Without the shared counts each figure is a ledger count of its own, and one that fails shows
    // as 0 without affecting the others.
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
  // Reached only after the commit succeeded, so a failed commit queues no retries. Without a
  // worker function the figure is 0.
  data["kb_sync_queued"] = deps.enqueue_kb_sync_retries ? deps.enqueue_kb_sync_retries() : 0;
  api::Success(res, std::move(data));
}

void HandleOpsGitCommitPending(const GitOpsDeps& deps, http::Response& res) {
  if (deps.git == nullptr) return api::Error(res, 503, kNoGit);
  auto result = deps.git->CommitPendingDiffs();
  if (!result) return api::Error(res, 500, result.error().text());
  api::Success(res, ManualCommitResultJson(*result));
}

// Prunes the repository first and the knowledge base second. An absent component only leaves its
// message in a 200 answer, while a component that fails ends the request with 500.
void HandleOpsPruneNonMD(const GitOpsDeps& deps, http::Response& res) {
  nlohmann::ordered_json data{{"message", "后缀整理完成"}};
  if (deps.git != nullptr) {
    auto pruned = deps.git->PruneNonMDFromRepo();
    // Returning here means the knowledge base isn't pruned when the git half fails.
    if (!pruned) return api::Error(res, 500, "Git 后缀整理失败: " + pruned.error().text());
    data["git_removed"] = pruned->removed;
    data["git_commit_hash"] = pruned->commit_hash;
    data["git_message"] = pruned->message;
  } else {
    data["git_message"] = kNoGit;
  }
  if (deps.prune_non_md_from_kb) {
    auto kb = deps.prune_non_md_from_kb();
    // The git half has already run at this point; its figures are not part of this error answer.
    if (!kb) return api::Error(res, 500, "知识库后缀整理失败: " + kb.error().text());
    data["owui_removed"] = kb->owui_removed;
    data["lr_removed"] = kb->lr_removed;
    data["ledger_pruned"] = kb->ledger_pruned;
    data["kb_message"] = kb->message;
    // Errors listed in a successful result still go out with code 200, and the key is absent when
    // there are none.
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
  const QueueEntries entries = ViewEntries(deps, module, ModuleDueTimes(*deps.store, module));
  api::WriteSuccess(res, [&](api::JsonWriter& w) {
    // Room for all entry texts, one comma per entry and 512 bytes for the rest. For 100 entries of
    // 300 bytes that is 30000 + 100 + 512 = 30612 bytes on top of what is already written, which
    // avoids repeated growth.
    w.out().reserve(w.out().size() + entries.text_bytes() + entries.size() + 512);
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    // The texts are already complete JSON objects, so they are copied in as they are.
    for (size_t i = 0; i < entries.size(); i++) w.Raw(entries.Text(i));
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
  // Cleans the rest of the path: " /a/b/ " becomes "a/b". Only slashes at the ends go; those
  // inside belong to the id.
  std::string_view id = util::TrimSpace(raw_id);
  while (!id.empty() && id.front() == '/') id.remove_prefix(1);
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  // Trims again for blanks that stood between the slashes and the id.
  id = util::TrimSpace(id);
  bool cancelled = false;
  if (module == "git" && deps.git != nullptr) {
    cancelled = deps.git->CancelQueued(id);
  } else if ((module == "owui" || module == "lr") && deps.worker_cancel_queued) {
    cancelled = deps.worker_cancel_queued(id);
  }
  // An unknown module, an absent component and a refused cancel all end in this same 409.
  if (!cancelled) return api::Error(res, 409, kNotCancellable);
  api::Success(res, nlohmann::ordered_json{{"id", std::string(id)}, {"cancelled", true}});
}

}  // namespace lorvane::server

namespace lorvane::server {

void RegisterGitOpsRoutes(AuthedRouter& api, GitOpsDeps deps) {
  // Has to happen before the dependencies become const below; the inline test of the status route
  // uses status_counts without a null check.
  if (!deps.status_counts) deps.status_counts = std::make_shared<GitStatusCounts>();
  // The lambdas each hold a copy of this pointer, so the dependencies live as long as any route
  // does.
  auto d = std::make_shared<const GitOpsDeps>(std::move(deps));
  // Answered on the polling thread while it needs no store query and no
  // client refresh: the counts and the clients are current, and the rest
  // is a few file-system checks and the settings snapshot.
  http::RouteOptions status_options;
  status_options.answer_inline = true;
  status_options.inline_if = [d] {
    // The order guards the calls: the store is tested before it is dereferenced, and an empty
    // clients_current yields false, so the status is then never answered inline.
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
        // Parameters count from 1 in pattern order: 1 is :module, 2 is the *id remainder.
        HandleOpsQueueCancel(*d, PathParam(req, 1), PathParam(req, 2), res);
      });
}

}  // namespace lorvane::server
