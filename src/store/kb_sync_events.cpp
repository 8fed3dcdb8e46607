// One event per knowledge-base sync attempt, and their summaries.
#include "store/audit.h"
#include "store/ledger.h"
#include "store/statistics_store.h"

namespace lorvane::store {

namespace {

// Records each sync attempt as an event stamped with the current time, and answers queries over
// those events by time range, engine, path or action. Queries build a filter text with named
// placeholders and put the values in Params under the same names, so a clause and its parameter
// must be added together. Lists come back newest first and are capped, while the summary counts
// its whole range in memory.
constexpr int kListEventsDefaultLimit = 500;
constexpr int kListByPathDefaultLimit = 200;

// "occurred_at >= {:from} && occurred_at <= {:to}" plus the engine when given.
void RangeFilter(std::string_view engine, util::TimePoint from, util::TimePoint to,
                 std::string* filter, Params* params) {
  *filter = "occurred_at >= {:from} && occurred_at <= {:to}";
  (*params)["from"] = util::FormatStoreTime(from);
  (*params)["to"] = util::FormatStoreTime(to);
  // An empty engine adds no clause, so events of every engine match. Both time bounds are
  // inclusive, so an event exactly on the border of two adjoining ranges falls into both.
  if (!engine.empty()) {
    *filter += " && engine = {:engine}";
    (*params)["engine"] = engine;
  }
}

}  // namespace

Status StatisticsStore::RecordKBSyncEvent(std::string_view rel_path, std::string_view old_path,
                                std::string_view engine, std::string_view action, bool success,
                                int64_t duration_ms, std::string_view err_detail) {
  auto rec = App().NewRecord(kKBSyncEvents);
  if (!rec) return util::Fail("collection kb_sync_events not found", util::ErrorKind::kNotFound);
  rec->Set("rel_path", rel_path);
  // Left unset when empty, as is error_detail below, so only events that have such a value carry
  // the field.
  if (!old_path.empty()) rec->Set("old_path", old_path);
  rec->Set("engine", engine);
  rec->Set("action", action);
  rec->SetBool("success", success);
  rec->SetInt("duration_ms", duration_ms);
  if (!err_detail.empty()) rec->Set("error_detail", err_detail);
  // The time is taken when the event is recorded, not when the attempt began; duration_ms carries
  // the length separately.
  rec->SetDateTime("occurred_at", util::Now());
  return App().Save(*rec);
}

Result<KBSyncEventSummary> StatisticsStore::GetKBSyncEventSummary(std::string_view engine,
                                                        util::TimePoint from, util::TimePoint to) {
  std::string filter;
  Params params;
  RangeFilter(engine, from, to, &filter, &params);
  // Passes 0 where the list methods pass their cap, because a capped result would undercount. The
  // cost grows with the number of events in the range, as they are all loaded.
  auto events = App().FindRecordsByFilter(kKBSyncEvents, filter, "-occurred_at", 0, 0, params);
  if (!events) return util::Fail(events.error());
  KBSyncEventSummary s;
  for (const Record& ev : *events) {
    s.total++;
    // A failed event stops here, before its action is looked at. An added success, a renamed
    // success and a failed deletion give total 3, success 2, failed 1, added 1, renamed 1 and
    // deleted 0.
    if (!ev.GetBool("success")) {
      s.failed++;
      continue;
    }
    s.success++;
    // A success with an action other than these four still counts in success and total, so the
    // action counts may add up to less than success.
    const std::string action = ev.GetString("action");
    if (action == kActionAdded) {
      s.added++;
    } else if (action == kActionModified) {
      s.modified++;
    } else if (action == kActionDeleted) {
      s.deleted++;
    } else if (action == kActionRenamed) {
      s.renamed++;
    }
  }
  return s;
}

Result<KBSyncEventSummary> StatisticsStore::GetOWUISyncEventSummary(util::TimePoint from,
                                                          util::TimePoint to) {
  return GetKBSyncEventSummary(kEngineOWUI, from, to);
}

Result<std::vector<Record>> StatisticsStore::ListKBSyncEvents(std::string_view engine, util::TimePoint from,
                                                    util::TimePoint to, int limit) {
  std::string filter;
  Params params;
  RangeFilter(engine, from, to, &filter, &params);
  // A zero or negative limit selects the default instead of lifting the cap. With more matches
  // than the limit, the oldest are left out.
  return App().FindRecordsByFilter(kKBSyncEvents, filter, "-occurred_at",
                                   limit > 0 ? limit : kListEventsDefaultLimit, 0, params);
}

// Only the path is required; each other condition joins the filter when it is given, and the two
// time bounds are independent, so a range may be open at either end.
Result<std::vector<Record>> StatisticsStore::ListKBSyncEventsByPath(std::string_view rel_path,
                                                          std::string_view engine,
                                                          std::string_view action,
                                                          std::optional<util::TimePoint> from,
                                                          std::optional<util::TimePoint> to,
                                                          int limit) {
  // Matches rel_path alone, so an event that names this path only as its old_path is not returned.
  std::string filter = "rel_path = {:rel_path}";
  Params params{{"rel_path", rel_path}};
  if (!engine.empty()) {
    filter += " && engine = {:engine}";
    params["engine"] = engine;
  }
  if (!action.empty()) {
    filter += " && action = {:action}";
    params["action"] = action;
  }
  if (from) {
    filter += " && occurred_at >= {:from}";
    params["from"] = util::FormatStoreTime(*from);
  }
  if (to) {
    filter += " && occurred_at <= {:to}";
    params["to"] = util::FormatStoreTime(*to);
  }
  // Uses the same rule for the limit as ListKBSyncEvents, with a smaller default.
  return App().FindRecordsByFilter(kKBSyncEvents, filter, "-occurred_at",
                                   limit > 0 ? limit : kListByPathDefaultLimit, 0, params);
}

}  // namespace lorvane::store
