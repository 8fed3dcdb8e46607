/*
 * Serves the sync-map ledger over HTTP: a filtered and paged list, the whole tree, one record, and
 * a record's history. List and tree write their rows straight into the answer text; the tree's
 * text is also shared between requests for as long as the ledger's write generation stays the
 * same. The history joins two sources, commits from the repository and sync events from the store,
 * around the path of one ledger record. FindOr404 is the common entry of the two routes that take
 * an id.
 */
#include "server/ledger_routes.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "gitman/file_history.h"
#include "server/api/response.h"
#include "server/ledger_view.h"
#include "server/shared_answer.h"
#include "server/sync_map_text.h"
#include "store/audit.h"
#include "store/ledger.h"
#include "store/ledger_entry.h"

namespace lorvane::server {
namespace {

using Req = const http::Request&;
using Res = http::Response&;
using ojson = nlohmann::ordered_json;

constexpr char kRecordNotFound[] = "record not found";
constexpr int kDefaultPerPage = 50;
// Caps the rows one tree answer reads. The tree's "total" counts the rows written, so it never
// exceeds this number.
constexpr int kTreeLimit = 10000;
constexpr size_t kHistoryCommits = 20;
// One limit for both engines together, so many events of one engine can leave little room for the
// other's.
constexpr int kHistoryEvents = 200;
// About the length of one ledger record view, to size a list's text once.
constexpr size_t kViewBytesHint = 960;

// A query failure: a filter or sort the grammar rejects is the caller's
// fault (400 with the parser's message), anything else the store's (500).
void QueryError(Res res, const util::Error& err) {
  api::Error(res, err.Is(util::ErrorKind::kInvalid) ? 400 : 500, err.text());
}

// Absent, unreadable, zero and negative values all give the fallback: perPage "-3" becomes 50,
// while "20" stays 20.
int64_t PositiveOr(std::string_view text, int64_t fallback) {
  auto v = ParseIntParam(TrimCopy(text));
  return v && *v > 0 ? *v : fallback;
}

void handleSyncMapList(store::Store& st, Req req, Res res) {
  std::string filter = TrimCopy(req.Query("filter"));
  // A condition that is true for every row, so an empty parameter selects the whole ledger.
  if (filter.empty()) filter = "1=1";
  std::string sort = TrimCopy(req.Query("sort"));
  if (sort.empty()) sort = "-git_at";
  // Clamped because the store takes the limit as an int. The result is at least 1, which the
  // division below relies on.
  const int64_t per_page = std::min<int64_t>(PositiveOr(req.Query("perPage"), kDefaultPerPage), INT_MAX);
  // Pages count from 1: page 3 with 50 per page skips (3 - 1) * 50 = 100 rows.
  const int64_t page = PositiveOr(req.Query("page"), 1);
  // Saturating: a page beyond any data reads nothing rather than wrapping.
  const int64_t offset = page - 1 > INT_MAX / per_page ? INT_MAX : (page - 1) * per_page;
  auto records = st.App().FindRecordsByFilter(store::kFileSyncMap, filter, sort,
                                              static_cast<int>(per_page),
                                              static_cast<int>(std::min<int64_t>(offset, INT_MAX)));
  if (!records) return QueryError(res, records.error());
  // Counts with the same filter but without limit or offset, so the total covers all pages and not
  // just this one.
  auto total = st.App().CountRecords(store::kFileSyncMap, filter);
  if (!total) return QueryError(res, total.error());
  api::WritePageSuccess(res, *total, page, per_page, [&](api::JsonWriter& w) {
    SyncMapColumns cols;
    for (const auto& r : *records) WriteSyncMapView(w, cols, r);
  });
}

// The record of the route's id; answers 404/500 itself and returns nullopt.
std::optional<recordbase::Record> FindOr404(store::Store& st, Req req, Res res) {
  const std::string id = PathParam(req, 1);
  // An id of an unexpected form is answered like an unknown one, without asking the store.
  if (!IsPlainPathId(id)) {
    api::Error(res, 404, kRecordNotFound);
    return std::nullopt;
  }
  auto rec = st.App().FindRecordById(store::kFileSyncMap, id);
  if (!rec) {
    if (rec.error().Is(util::ErrorKind::kNotFound)) {
      api::Error(res, 404, kRecordNotFound);
    } else {
      api::Error(res, 500, rec.error().text());
    }
    return std::nullopt;
  }
  return std::move(*rec);
}

void handleSyncMapDetail(store::Store& st, Req req, Res res) {
  auto rec = FindOr404(st, req, res);
  // Without a record the error answer has already been written, so there is nothing left to do.
  if (rec) api::Success(res, SyncMapView(*rec));
}

// An optional time parameter; an unparsable value counts as not given.
std::optional<util::TimePoint> OptionalTime(std::string_view text) {
  const std::string t = TrimCopy(text);
  if (t.empty()) return std::nullopt;
  auto parsed = ParseRFC3339(t);
  if (!parsed) return std::nullopt;
  return *parsed;
}

ojson CommitInfo(const gitman::FileCommit& c) {
  ojson v = ojson::object();
  // The first 8 characters serve for display; the full id follows in "detail".
  v["hash"] = c.id.substr(0, 8);
  v["author"] = c.author;
  v["message"] = c.message;
  v["date"] = util::FormatRFC3339(c.author_time);
  v["action"] = GitActionFromMessage(c.message);
  v["detail"] = "commit=" + c.id;
  return v;
}

// Describes one sync event. The success, duration and error values come from the event, but the
// current_* fields come from the ledger entry as it is now, so an old failed event can stand
// beside a status reached later. "detail" repeats the outcome as text, such as "success=false,
// duration_ms=120, error=timeout".
ojson KBEventInfo(const store::SyncEventEntry& e, const store::LedgerEntry& ledger) {
  const std::string& engine = e.engine;
  const bool success = e.success;
  const int64_t duration = e.duration_ms;
  const std::string& error = e.error_detail;
  ojson v = ojson::object();
  v["id"] = e.id;
  v["engine"] = engine;
  v["rel_path"] = e.rel_path;
  v["old_path"] = e.old_path;
  v["action"] = e.action;
  v["success"] = success;
  v["duration_ms"] = duration;
  v["error_detail"] = error;
  v["occurred_at"] = util::FormatRFC3339(e.occurred_at);
  std::string detail = fmt::format("success={}, duration_ms={}", success, duration);
  if (!error.empty()) detail += ", error=" + error;
  v["detail"] = detail;
  ojson ret = ojson::object();
  ret["success"] = success;
  ret["duration_ms"] = duration;
  ret["error"] = error;
  if (engine == store::kEngineOWUI) {
    ret["current_doc_id"] = ledger.owui_doc_id;
    // The two engines keep separate ids and statuses in the ledger. The other branch fits LightRAG
    // only, which holds because the caller passes events of just these two engines.
    ret["current_status"] = store::ToStored(ledger.owui_status);
  } else {
    ret["current_track_id"] = ledger.lr_track_id;
    ret["current_doc_id"] = ledger.lr_doc_id;
    ret["current_status"] = store::ToStored(ledger.lr_status);
  }
  v["system_return"] = std::move(ret);
  return v;
}

// Gathers the history of the record's present path. Either source may fail and leave its lists
// empty while the answer still succeeds. The "from" and "to" parameters narrow only the sync
// events, not the commits.
void handleSyncMapHistory(store::Store& st, const std::string& root, Req req, Res res) {
  auto rec = FindOr404(st, req, res);
  if (!rec) return;
  const store::LedgerEntry entry = store::LedgerEntry::FromRecord(*rec);
  const std::string& path = entry.rel_path;
  const std::string action = TrimCopy(req.Query("action"));

  ojson git = ojson::array();
  if (!root.empty()) {
    // An unreadable repository leaves the list empty.
    if (auto commits = gitman::CommitsChangingPath(root, path, kHistoryCommits)) {
      for (const auto& c : *commits) {
        ojson info = CommitInfo(c);
        // Applied after the newest commits were fetched, so with an action given the list can be
        // shorter than kHistoryCommits even if older commits would match. For events the action is
        // part of the query instead.
        if (!action.empty() && info["action"] != action) continue;
        git.push_back(std::move(info));
      }
    }
  }
  ojson owui = ojson::array();
  ojson lr = ojson::array();
  if (auto events = st.Statistics().ListKBSyncEventsByPath(path, "", action, OptionalTime(req.Query("from")),
                                              OptionalTime(req.Query("to")), kHistoryEvents)) {
    for (const auto& record : *events) {
      const store::SyncEventEntry e = store::SyncEventEntry::FromRecord(record);
      const std::string& engine = e.engine;
      if (engine == store::kEngineOWUI) {
        owui.push_back(KBEventInfo(e, entry));
      } else if (engine == store::kEngineLightRAG) {
        lr.push_back(KBEventInfo(e, entry));
      }
    }
  }
  ojson data = ojson::object();
  data["rel_path"] = path;
  data["git"] = std::move(git);
  data["owui"] = std::move(owui);
  data["lr"] = std::move(lr);
  api::Success(res, std::move(data));
}

// The tree's answer text for filter or search; fails with the read's error.
util::Result<std::string> SyncMapTreeText(store::Store& st, const std::string& filter,
                                          const recordbase::Params& params) {
  // Set inside the writer callback and checked after it. If the read fails midway, the text
  // written so far is dropped and only the error is returned.
  util::Status read = util::Ok();
  std::string text = api::SuccessText([&](api::JsonWriter& w) {
    SyncMapColumns cols;
    uint64_t total = 0;
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    // The rows are written as they are read.
    read = st.Ledger().VisitSyncMapRows(filter, params, kTreeLimit, [&](const recordbase::RowView& r) {
      // Done at the first row, so an empty result reserves nothing. The size is a quarter of a
      // full tree: 10000 * 960 / 4 = 2,400,000 bytes.
      if (total == 0) w.out().reserve(kTreeLimit * kViewBytesHint / 4);
      WriteSyncMapView(w, cols, r);
      total++;
    });
    w.EndArray();
    // Comes after the items because the number is known only once all rows were visited.
    w.Key("total");
    w.Uint(total);
    w.EndObject();
  });
  if (!read) return util::Fail(read.error());
  return text;
}

// A search takes precedence, and the filter parameter is then ignored. The search text is bound as
// a parameter, so its characters are not read as filter grammar.
void handleSyncMapTree(store::Store& st, SharedAnswer& shared, Req req, Res res) {
  const std::string search = TrimCopy(req.Query("search"));
  std::string filter;
  recordbase::Params params;
  if (!search.empty()) {
    filter = "rel_path ~ {:search}";
    params["search"] = search;
  } else {
    filter = TrimCopy(req.Query("filter"));
    if (filter.empty()) filter = "1=1";
  }
  // Requests at the same ledger state share one read of it.
  const std::string key = search.empty() ? "filter " + filter : "search " + search;
  // The "search " and "filter " prefixes keep equal texts of the two kinds apart. The generation
  // is taken before the rows are read, so a write during the read gives later requests a newer
  // generation and a fresh read.
  auto text = shared.Get(key, st.App().WriteGeneration(store::kFileSyncMap),
                         [&] { return SyncMapTreeText(st, filter, params); });
  if (!text) return QueryError(res, text.error());
  api::SuccessWithText(res, **text);
}

}  // namespace

// Derives an action from the wording of a commit message. A word counts when a colon follows it or
// spaces surround it, and the first match in the order of the list wins, wherever the words stand
// in the message. With no match, "Initial baseline" gives "added" and "fix typo" gives "modified".
std::string GitActionFromMessage(std::string_view message) {
  std::string lower(message);
  // The lambda takes unsigned char because tolower is undefined for negative values, which the
  // bytes of non-ASCII text can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : {store::kActionAdded, store::kActionModified, store::kActionDeleted,
                                store::kActionRenamed}) {
    if (lower.find(std::string(word) + ":") != std::string::npos ||
        lower.find(" " + std::string(word) + " ") != std::string::npos) {
      return std::string(word);
    }
  }
  return lower.find("baseline") != std::string::npos ? "added" : "modified";
}

void RegisterLedgerRoutes(AuthedRouter& api, store::Store& st, std::string raw_docs_path) {
  store::Store* s = &st;
  api.Get("/sync-map", [s](Req req, Res res) { handleSyncMapList(*s, req, res); });
  // Held by the route's handler, so the shared answers live as long as the route and serve all its
  // requests.
  auto tree = std::make_shared<SharedAnswer>();
  api.Get("/sync-map/tree", [s, tree](Req req, Res res) { handleSyncMapTree(*s, *tree, req, res); });
  api.Get("/sync-map/:id", [s](Req req, Res res) { handleSyncMapDetail(*s, req, res); });
  // Only the history reads the repository, so the path is moved into this one handler.
  api.Get("/sync-map/:id/history", [s, root = std::move(raw_docs_path)](Req req, Res res) {
    handleSyncMapHistory(*s, root, req, res);
  });
}

}  // namespace lorvane::server
