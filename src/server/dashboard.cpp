/*
 * Answers the trend and sync-event queries and computes the dashboard's summary. The three
 * handlers read their query, ask the store's statistics and answer 400 for a bad time range or 500
 * for a store error. ComputeDashboardStats serves no route here: it combines hourly statistics,
 * today's event summaries, one pass over the file ledger and the queue lengths into a JSON object
 * for its caller. Nothing is kept between calls, so each result reflects the store at that moment.
 */
#include "server/dashboard.h"

#include <ctime>
#include <set>

#include "filefilter/filefilter.h"
#include "server/api/response.h"
#include "server/ledger_view.h"
#include "store/audit.h"
#include "store/hourly_stats.h"
#include "store/ledger.h"
#include "store/ledger_entry.h"

namespace lorvane::server {
namespace {

using Req = const http::Request&;
using Res = http::Response&;
using ojson = nlohmann::ordered_json;

constexpr int kDefaultTrendHours = 24;
constexpr int kMaxTrendHours = 168;
constexpr int kDefaultEventLimit = 200;

// An unset time counts as not since, so entries that were never stamped stay out of today's
// figures.
bool SetSince(const std::optional<util::TimePoint>& t, util::TimePoint since) {
  return t && *t >= since;
}

struct Range {
  util::TimePoint from;
  util::TimePoint to;
};

// "to" defaults to now and anchors the range. A given "hours" wins over "from": to = 12:00 with
// hours = 6 starts at 06:00, whatever "from" says, and "from" is then not even parsed. With
// neither, the range is the 24 hours before "to".
util::Result<Range> ParseTimeRangeQuery(Req req) {
  Range r;
  const std::string to = TrimCopy(req.Query("to"));
  if (!to.empty()) {
    auto t = ParseRFC3339(to);
    if (!t) return util::Fail("invalid to: " + t.error().text(), util::ErrorKind::kInvalid);
    r.to = *t;
  } else {
    r.to = util::Now();
  }
  const std::string hours = TrimCopy(req.Query("hours"));
  if (!hours.empty()) {
    auto h = ParseIntParam(hours);
    // Beyond ten years back the range is all of time anyway.
    if (!h || *h <= 0) return util::Fail("invalid hours", util::ErrorKind::kInvalid);
    // The cap of 87840 hours also keeps a huge number from overflowing the time arithmetic.
    r.from = r.to - std::chrono::hours(std::min<int64_t>(*h, 24 * 366 * 10));
    return r;
  }
  r.from = r.to - std::chrono::hours(24);
  const std::string from = TrimCopy(req.Query("from"));
  if (!from.empty()) {
    auto f = ParseRFC3339(from);
    if (!f) return util::Fail("invalid from: " + f.error().text(), util::ErrorKind::kInvalid);
    r.from = *f;
  }
  return r;
}

void handleDashboardTrends(store::Store& st, Req req, Res res) {
  // Unlike the range queries, this one never answers 400 for its input: missing, unreadable or
  // non-positive hours become 24, and 500 becomes 168.
  int64_t hours = ParseIntParam(TrimCopy(req.Query("hours"))).value_or(0);
  if (hours <= 0) hours = kDefaultTrendHours;
  if (hours > kMaxTrendHours) hours = kMaxTrendHours;
  auto stats = st.Statistics().GetHourlyStats(static_cast<int>(hours));
  if (!stats) {
    api::Error(res, 500, stats.error().text());
    return;
  }
  // Parallel arrays: index i in each of them belongs to the same hour, so the loop must push
  // exactly one value to every array per bucket.
  ojson buckets = ojson::array(), owui_ok = ojson::array(), lr_ok = ojson::array(),
        owui_ms = ojson::array(), lr_ms = ojson::array(), changes = ojson::array(), failures = ojson::array(),
        commits = ojson::array();
  for (const store::HourlyStat& s : *stats) {
    buckets.push_back(util::FormatRFC3339(s.time_bucket));
    // The console's 24-hour charts: changes seen, failed uploads, commits.
    changes.push_back(s.owui_added + s.owui_modified + s.owui_deleted + s.owui_renamed);
    failures.push_back(s.owui_failed + s.lr_failed);
    commits.push_back(s.git_commits);
    owui_ok.push_back(s.owui_success);
    lr_ok.push_back(s.lr_success);
    owui_ms.push_back(s.owui_avg_ms);
    lr_ms.push_back(s.lr_avg_ms);
  }
  ojson data = ojson::object();
  data["time_buckets"] = std::move(buckets);
  data["owui_success"] = std::move(owui_ok);
  data["lr_success"] = std::move(lr_ok);
  data["owui_avg_ms"] = std::move(owui_ms);
  data["lr_avg_ms"] = std::move(lr_ms);
  data["changes"] = std::move(changes);
  data["failures"] = std::move(failures);
  data["git_commits"] = std::move(commits);
  api::Success(res, std::move(data));
}

void handleOWUISyncStats(store::Store& st, Req req, Res res) {
  auto range = ParseTimeRangeQuery(req);
  if (!range) {
    api::Error(res, 400, range.error().text());
    return;
  }
  auto summary = st.Statistics().GetKBSyncEventSummary(store::kEngineOWUI, range->from, range->to);
  if (!summary) {
    api::Error(res, 500, summary.error().text());
    return;
  }
  ojson data = ojson::object();
  data["from"] = util::FormatRFC3339(range->from);
  data["to"] = util::FormatRFC3339(range->to);
  data["summary"] = store::ToJson(*summary);
  api::Success(res, std::move(data));
}

void handleOWUISyncEvents(store::Store& st, Req req, Res res) {
  auto range = ParseTimeRangeQuery(req);
  if (!range) {
    api::Error(res, 400, range.error().text());
    return;
  }
  int64_t limit = kDefaultEventLimit;
  // Only an absent limit means 200; an unreadable one goes to the store as 0. The clamp that
  // follows keeps the cast to int from changing the value.
  if (req.HasQuery("limit")) limit = ParseIntParam(TrimCopy(req.Query("limit"))).value_or(0);
  limit = std::clamp<int64_t>(limit, INT32_MIN, INT32_MAX);
  auto events = st.Statistics().ListKBSyncEvents(store::kEngineOWUI, range->from, range->to, static_cast<int>(limit));
  if (!events) {
    api::Error(res, 500, events.error().text());
    return;
  }
  // Written straight into the answer: a wide range may hold many events.
  api::WriteSuccess(res, [&](api::JsonWriter& w) {
    w.BeginObject();
    w.Field("from", util::FormatRFC3339(range->from));
    w.Field("to", util::FormatRFC3339(range->to));
    w.Key("items");
    w.BeginArray();
    for (const auto& record : *events) {
      // Records are decoded one at a time, so no second full list of events is held beside the one
      // already loaded.
      const store::SyncEventEntry e = store::SyncEventEntry::FromRecord(record);
      w.BeginObject();
      w.Field("id", e.id);
      w.Field("rel_path", e.rel_path);
      w.Field("old_path", e.old_path);
      w.Field("action", e.action);
      w.Field("success", e.success);
      w.Field("duration_ms", e.duration_ms);
      w.Field("error_detail", e.error_detail);
      w.Field("occurred_at", util::FormatRFC3339(e.occurred_at));
      w.EndObject();
    }
    w.EndArray();
    // This counts the events listed above. It is written with Uint because Field has no unsigned
    // overload, and a size would be ambiguous between its int64_t and bool forms.
    w.Key("total");
    w.Uint(events->size());
    w.EndObject();
  });
}

ojson EngineCounts(int64_t n, const store::KBSyncEventSummary& today, int64_t match,
                   int64_t pending) {
  ojson v = ojson::object();
  v["raw_docs"] = n;
  v["today_added"] = today.added;
  v["today_deleted"] = today.deleted;
  v["today_updated"] = today.modified;
  v["match_with_doc"] = match;
  v["total"] = n;
  v["debouncing_pending"] = pending;
  return v;
}

// Sends the two numbers rather than their quotient, so a total of 0 needs no special case here.
ojson Ratio(const char* num_key, int64_t num, int64_t total) {
  ojson v = ojson::object();
  v[num_key] = num;
  v["total"] = total;
  return v;
}

}  // namespace

// Finds local midnight in the process's time zone by clearing the clock fields of t and converting
// back.
util::TimePoint LocalDayStart(util::TimePoint t) {
  const time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm;
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Lets mktime decide whether summer time applied at midnight. On a day when clocks go forward at
  // 02:00, keeping the afternoon's flag would put the result one hour early, at 23:00 of the day
  // before.
  tm.tm_isdst = -1;
  return util::TimePoint(std::chrono::seconds(mktime(&tm)));
}

// t0 is where "today" begins and now is where it ends. A failure of the hourly statistics or of
// the ledger pass fails the whole result, while the alert count and the two event summaries fall
// back to zeros, so a zero there may also mean that the query failed.
util::Result<ojson> ComputeDashboardStats(store::Store& st, const DashboardQueues& queues,
                                          const AutoAuditState& audit, util::TimePoint t0,
                                          util::TimePoint now) {
  // Asks for 48 hours so that a whole local day is covered, even one of 25 hours; the loop then
  // drops the buckets that start before t0 or after now.
  auto hourly = st.Statistics().GetHourlyStats(48, now);
  if (!hourly) return std::unexpected(hourly.error());
  store::HourlyStat today;
  for (const store::HourlyStat& s : *hourly) {
    if (s.time_bucket < t0 || s.time_bucket > now) continue;
    today.hash_blocks += s.hash_blocks;
    today.git_commits += s.git_commits;
    today.owui_success += s.owui_success;
    today.owui_failed += s.owui_failed;
    today.lr_success += s.lr_success;
    today.lr_failed += s.lr_failed;
  }
  const int64_t critical = st.Alerts().GetCriticalAlertsCount().value_or(0);
  const auto owui_today = st.Statistics().GetKBSyncEventSummary(store::kEngineOWUI, t0, now).value_or(store::KBSyncEventSummary{});
  const auto lr_today = st.Statistics().GetKBSyncEventSummary(store::kEngineLightRAG, t0, now).value_or(store::KBSyncEventSummary{});

  int64_t n = 0, modified_today = 0, healthy = 0, not_committed = 0, repo_docs = 0,
          changed_today = 0, failed_today = 0, owui_match = 0, lr_match = 0;
  std::set<std::string> committers;
  // Visited, not loaded: the whole ledger held at once is the largest
  // allocation the service makes, every tick.
  auto visited = st.App().VisitRecordsBySql(store::kFileSyncMap, "", "", [&](const recordbase::Record& r) {
    const store::LedgerEntry e = store::LedgerEntry::FromRecord(r);
    // Entries skipped here count nowhere. That makes n the common base of the figures below, and
    // neither match count can exceed it.
    if (!filefilter::IsMDSyncPath(e.rel_path) || store::IsSyncMapLedgerDeleted(e)) return;
    n++;
    if (SetSince(e.file_mtime, t0)) modified_today++;
    if (e.file_size > 0 && !e.SyncHash().empty()) healthy++;
    const store::GitStatus git = e.git_status;
    // These states overlap with the ones below: a commit that failed today counts both here and in
    // failed_today, whereas an older failure counts only here.
    if (git == store::GitStatus::kPending || git == store::GitStatus::kPendingDelete ||
        git == store::GitStatus::kFailed) {
      not_committed++;
    }
    if (git == store::GitStatus::kCommitted) {
      repo_docs++;
      if (SetSince(e.git_at, t0)) {
        changed_today++;
        // Trimmed before it enters the set, so "dev" and "dev " are one committer, and blank names
        // are not counted.
        const std::string by = TrimCopy(e.last_commit_by);
        if (!by.empty()) committers.insert(by);
      }
    } else if (git == store::GitStatus::kFailed && SetSince(e.git_at, t0)) {
      failed_today++;
    }
    // The status alone is not enough: an entry marked synced that NeedsOWUISync still reports as
    // due is no match. The LightRAG line follows the same rule.
    if (e.owui_status == store::SyncStatus::kSynced && !store::NeedsOWUISync(e)) owui_match++;
    if (e.lr_status == store::SyncStatus::kSynced && !store::NeedsLRSync(e)) lr_match++;
  });
  if (!visited) return std::unexpected(visited.error());

  int64_t owui_pending = 0, lr_pending = 0, active = 0, git_pending = 0;
  // Both queue callbacks are optional; without one, its counts stay 0.
  if (queues.worker_paths) {
    std::set<std::string> paths;
    // Pending counts are taken per module, but active counts distinct paths. With a.md and b.md
    // queued for owui and b.md for lr, the pending counts are 2 and 1 and active is 2. A blank
    // path adds to the pending count only.
    for (const char* module : {"owui", "lr"}) {
      const auto entries = queues.worker_paths(module);
      (std::string_view(module) == "owui" ? owui_pending : lr_pending) =
          static_cast<int64_t>(entries.size());
      for (const std::string& p : entries) {
        if (!TrimCopy(p).empty()) paths.insert(p);
      }
    }
    active = static_cast<int64_t>(paths.size());
  }
  if (queues.git_pending) git_pending = static_cast<int64_t>(queues.git_pending());

  ojson m = ojson::object();
  // A time still at its default value stands for no audit yet and is sent as "", not as a date in
  // 1970.
  m["last_auto_audit_at"] = audit.at == util::TimePoint{} ? "" : util::FormatRFC3339(audit.at);
  m["last_auto_audit_cost"] = audit.cost_ms;
  m["last_auto_audit_error"] = audit.err;
  m["critical_alerts"] = critical;
  ojson doc = ojson::object();
  doc["total"] = n;
  doc["modified_today"] = modified_today;
  doc["healthy"] = healthy;
  doc["active"] = active;
  m["doc"] = std::move(doc);
  ojson gitea = ojson::object();
  gitea["repo_docs_total"] = repo_docs;
  gitea["today_changed_docs"] = changed_today;
  gitea["today_commit_people"] = committers.size();
  gitea["today_commit_count"] = today.git_commits;
  gitea["changed_not_committed"] = not_committed;
  gitea["today_failed_docs"] = failed_today;
  gitea["debouncing_pending"] = git_pending;
  gitea["today_hash_blocks"] = today.hash_blocks;
  gitea["today_owui_success"] = today.owui_success;
  gitea["today_lightrag_success"] = today.lr_success;
  gitea["today_owui_failed"] = today.owui_failed;
  gitea["today_lightrag_failed"] = today.lr_failed;
  m["gitea"] = std::move(gitea);
  m["owui"] = EngineCounts(n, owui_today, owui_match, owui_pending);
  m["lightrag"] = EngineCounts(n, lr_today, lr_match, lr_pending);
  ojson health = ojson::object();
  // The base here is today's outcomes, not all documents: 8 documents committed and 2 failed today
  // give 8 of 10. The two engines are measured against n instead.
  health["gitea"] = Ratio("success", changed_today, changed_today + failed_today);
  health["owui"] = Ratio("compliant", owui_match, n);
  health["lightrag"] = Ratio("compliant", lr_match, n);
  m["health_index"] = std::move(health);
  return m;
}

void RegisterDashboardRoutes(AuthedRouter& api, store::Store& st) {
  // The handlers copy this pointer, so the store must outlive the routes.
  store::Store* s = &st;
  api.Get("/dashboard/trends", [s](Req req, Res res) { handleDashboardTrends(*s, req, res); });
  api.Get("/stats/owui/sync", [s](Req req, Res res) { handleOWUISyncStats(*s, req, res); });
  api.Get("/stats/owui/events", [s](Req req, Res res) { handleOWUISyncEvents(*s, req, res); });
}

}  // namespace lorvane::server
