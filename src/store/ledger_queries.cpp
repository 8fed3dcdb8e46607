// Ledger queries of the git manager, the sync worker, the audits and the
// operations server, and the query indexes that serve them (conditions in
// store/ledger_sql.h).
#include <chrono>

#include <fmt/format.h>

#include "logger/logger.h"
#include "store/ledger.h"
#include "store/ledger_sql.h"
#include "store/store.h"

namespace lorvane::store {

using namespace ledger_sql;

namespace {

constexpr int kDocVerifyDefaultLimit = 500;
constexpr int kListAllDefaultLimit = 10000;

// A limit of 0 reads all matching records. The args fill the ? placeholders of where, in order.
Result<std::vector<Record>> Select(const recordbase::App& app, std::string_view where,
                                   std::string_view sort, int limit = 0,
                                   const recordbase::SqlArgs& args = {}) {
  return app.FindRecordsBySql(kFileSyncMap, where, sort, limit, args);
}

}  // namespace

void Store::ensureLedgerQueryIndexes() {
  for (const QueryIndex& ix : kQueryIndexes) {
    // An index only changes how fast a query runs, so a failure is logged and the loop goes on to
    // the remaining indexes.
    if (auto st = app_->EnsureQueryIndex(kFileSyncMap, ix.name, ix.columns, ix.where); !st) {
      logger::Warn("[store] 账本查询索引 {} 创建失败: {}", ix.name, st.error());
    }
  }
}

Result<std::vector<Record>> LedgerStore::GetPendingGitRecords() {
  return Select(App(), kGitOpen, "rel_path");
}

Result<std::vector<Record>> LedgerStore::GetPendingSyncMaps() {
  return Select(App(), kEnginePendingWhere, "-git_at");
}

Result<std::vector<Record>> LedgerStore::GetKBSyncRetryRecords() {
  return Select(App(), kKBRetry, "rel_path");
}

Result<std::vector<Record>> LedgerStore::GetOWUIPendingSyncRecords() {
  return Select(App(), kOWUIOpen, "rel_path");
}

Result<std::vector<Record>> LedgerStore::GetStaleOWUIPendingSyncRecords(util::TimePoint cutoff) {
  // The cutoff is bound in the store's own time format because the SQL compares it directly with
  // the stored "updated" value.
  return Select(App(), kStaleOWUIWhere, "rel_path", 0, {util::FormatStoreTime(cutoff)});
}

Result<std::vector<Record>> LedgerStore::GetLRPendingSyncRecords() {
  return Select(App(), kLRPendingWhere, "rel_path");
}

Result<std::vector<Record>> LedgerStore::GetLRUpdatingRecords() {
  return Select(App(), kLRUpdatingWhere, "rel_path");
}

Result<std::vector<Record>> LedgerStore::GetLRDocVerifyRecords(int limit) {
  return Select(App(), kLRDocVerifyWhere, "-updated", limit > 0 ? limit : kDocVerifyDefaultLimit);
}

Result<std::vector<Record>> LedgerStore::GetZombieTasks(int threshold_hours) {
  // With a threshold of 24, the query keeps busy records whose git_at is at least 24 hours back.
  const auto cutoff = util::Now() - std::chrono::hours(threshold_hours);
  return Select(App(), kZombieWhere, "-git_at", 0, {util::FormatStoreTime(cutoff)});
}

Result<std::vector<Record>> LedgerStore::ListAllSyncMapRecords(std::string_view filter,
                                                         const Params& params, int limit) {
  // The condition 1=1 holds for every record, so an empty filter lists them all up to the limit.
  return App().FindRecordsByFilter(kFileSyncMap, filter.empty() ? std::string_view("1=1") : filter,
                                   "rel_path", limit > 0 ? limit : kListAllDefaultLimit, 0, params);
}

// Each page starts after the last rel_path of the page before, not at an offset, so records that
// visit deletes do not shift later pages. This relies on one record per path. With 4500 records
// and pages of 2000, the reads return 2000, 2000 and 500, and the short page ends the walk; with
// exactly 4000, a third, empty page does. page_size must be positive, because the listing replaces
// 0 or less with its own limit.
Status LedgerStore::ForEachSyncMapRecord(const std::function<void(const Record&)>& visit, int page_size) {
  std::string after;
  for (bool first = true;; first = false) {
    auto page = first ? ListAllSyncMapRecords("", {}, page_size)
                      : ListAllSyncMapRecords("rel_path > {:after}", {{"after", after}}, page_size);
    if (!page) return util::Fail(page.error());
    for (const Record& r : *page) visit(r);
    if (page->size() < static_cast<size_t>(page_size)) return util::Ok();
    // Taken from the page in memory, so it still works when visit has deleted that last record.
    after = page->back().GetString("rel_path");
  }
}

Status LedgerStore::VisitPendingGitRows(const std::function<void(const recordbase::RowView&)>& visit) {
  return App().VisitRowsBySql(kFileSyncMap, kGitOpen, "rel_path", visit);
}

Status LedgerStore::VisitOWUIPendingSyncRows(const std::function<void(const recordbase::RowView&)>& visit) {
  return App().VisitRowsBySql(kFileSyncMap, kOWUIOpen, "rel_path", visit);
}

Status LedgerStore::VisitLRPendingSyncRows(const std::function<void(const recordbase::RowView&)>& visit) {
  return App().VisitRowsBySql(kFileSyncMap, kLRPendingWhere, "rel_path", visit);
}

Status LedgerStore::VisitOpenQueueRows(const std::function<void(const recordbase::RowView&)>& visit) {
  // Each inner SELECT carries one queue's condition, so each can use that condition's partial
  // index. UNION ALL may yield a rowid twice, for example when git and Open WebUI are both
  // pending, but IN only tests membership, so the record is visited once. The text is built from
  // constants on the first call and then reused.
  static const std::string where = fmt::format(
      R"("rowid" IN (SELECT "rowid" FROM "{0}" WHERE {1} UNION ALL SELECT "rowid" FROM "{0}" WHERE {2})"
      R"( UNION ALL SELECT "rowid" FROM "{0}" WHERE {3}))",
      kFileSyncMap, kGitOpen, kOWUIOpen, kLRPendingWhere);
  return App().VisitRowsBySql(kFileSyncMap, where, "", visit);
}

Status LedgerStore::VisitSyncMapRows(std::string_view filter, const Params& params, int limit,
                                     const std::function<void(const recordbase::RowView&)>& visit) {
  return App().VisitRowsByFilter(kFileSyncMap, filter.empty() ? std::string_view("1=1") : filter, "rel_path",
                                 limit > 0 ? limit : kListAllDefaultLimit, visit, params);
}

Result<int64_t> LedgerStore::CountSyncMapRecords() { return App().CountRecordsBySql(kFileSyncMap, ""); }

Result<std::vector<LedgerStatusCount>> LedgerStore::CountLedgerByStatus() {
  struct Column {
    std::string_view engine;
    std::string_view where;
    std::vector<std::string_view> statuses;
  };
  // The columns have no plus sign here, so their plain indexes stay available; a bound status
  // could not match a partial index anyway. Records with an empty status fall in none of these
  // groups, so an engine's counts can add up to less than CountSyncMapRecords.
  const Column columns[] = {
      {"git", R"("git_status" = ?)", {kGitPending, kGitCommitted, kGitFailed, kGitPendingDelete}},
      {"owui", R"("owui_status" = ?)", {kSyncPending, kSyncUpdating, kSyncSynced, kSyncFailed, kSyncDeleted}},
      {"lightrag", R"("lr_status" = ?)", {kSyncPending, kSyncUpdating, kSyncSynced, kSyncFailed, kSyncDeleted}},
  };
  std::vector<LedgerStatusCount> out;
  for (const Column& c : columns) {
    for (std::string_view status : c.statuses) {
      auto n = App().CountRecordsBySql(kFileSyncMap, c.where, {recordbase::ParamValue(std::string(status))});
      // One failed count discards those already gathered, so a caller never gets a partial list.
      // On success there are 14 entries: 4 for git and 5 for each engine.
      if (!n) return util::Fail(n.error());
      out.push_back(LedgerStatusCount{std::string(c.engine), std::string(status), *n});
    }
  }
  return out;
}

Result<int64_t> LedgerStore::CountPendingGitRecords() {
  return App().CountRecordsBySql(kFileSyncMap, kGitOpen);
}

Result<int64_t> LedgerStore::CountOWUIPendingSyncRecords() {
  // This condition is a separate constant from the kOWUIOpen that lists the same records, so a
  // status added to one must be added to the other for count and list to agree.
  return App().CountRecordsBySql(kFileSyncMap, kOWUIOpenCount);
}

Result<int64_t> LedgerStore::CountLRPendingSyncRecords() {
  return App().CountRecordsBySql(kFileSyncMap, kLRPendingWhere);
}

}  // namespace lorvane::store
