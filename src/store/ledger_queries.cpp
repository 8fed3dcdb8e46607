// Ledger queries of the git manager, the sync worker, the audits and the
// operations server, and the query indexes that serve them.
//
// The status queries are written in SQL with the status values as literals
// (the program's own constants, never outside text), so that each matches
// the condition of a partial index of its own: SQLite takes a partial index
// only when the query's WHERE contains the index's condition, which a bound
// value cannot show. Status columns are written as +"column" so that the
// planner does not prefer the columns' plain indexes (idx_owui_status,
// idx_lr_status), which match most of the ledger for some values.
#include <chrono>

#include "logger/logger.h"
#include "store/ledger.h"
#include "store/store.h"

namespace lorvane::store {

namespace {

constexpr int kDocVerifyDefaultLimit = 500;
constexpr int kListAllDefaultLimit = 10000;

// Conditions shared by a query and its index; the texts must stay equal.
constexpr std::string_view kGitOpen = R"(+"git_status" IN ('pending', 'pending_delete', 'failed'))";
constexpr std::string_view kEnginePending = R"((+"owui_status" = 'pending' OR +"lr_status" = 'pending'))";
constexpr std::string_view kKBRetry =
    R"(+"git_status" = 'committed' AND (+"owui_status" IN ('pending', 'failed') OR +"lr_status" IN ('pending', 'failed')))";
constexpr std::string_view kOWUIOpen = R"(+"owui_status" IN ('pending', 'failed', 'updating'))";
constexpr std::string_view kLRPending = R"(+"git_status" = 'committed' AND +"lr_status" IN ('pending', 'failed'))";
constexpr std::string_view kLRUpdating = R"(+"lr_status" = 'updating')";
constexpr std::string_view kLRVerifiable = R"(+"lr_status" IN ('updating', 'synced'))";
constexpr std::string_view kEngineBusy =
    R"((+"owui_status" IN ('pending', 'updating') OR +"lr_status" IN ('pending', 'updating')))";

struct QueryIndex {
  std::string_view name;
  std::string_view columns;
  std::string_view where;
};

// Each index holds only the records of its condition, in the order of its
// query's sort (the sort's "id" tie-break included).
constexpr QueryIndex kQueryIndexes[] = {
    {"qidx_sync_map_git_open", R"("rel_path", "id")", kGitOpen},
    {"qidx_sync_map_engine_pending", R"("git_at" DESC, "id")", kEnginePending},
    {"qidx_sync_map_kb_retry", R"("rel_path", "id")", kKBRetry},
    {"qidx_sync_map_owui_open", R"("rel_path", "id")", kOWUIOpen},
    {"qidx_sync_map_lr_pending", R"("rel_path", "id")", kLRPending},
    {"qidx_sync_map_lr_updating", R"("rel_path", "id")", kLRUpdating},
    {"qidx_sync_map_lr_verify", R"("updated" DESC, "id")", kLRVerifiable},
    {"qidx_sync_map_engine_busy", R"("git_at" DESC, "id")", kEngineBusy},
};

std::string And(std::string_view a, std::string_view b) {
  std::string out(a);
  out += " AND ";
  out += b;
  return out;
}

Result<std::vector<Record>> Select(const recordbase::App& app, std::string_view where,
                                   std::string_view sort, int limit = 0,
                                   const recordbase::SqlArgs& args = {}) {
  return app.FindRecordsBySql(kFileSyncMap, where, sort, limit, args);
}

}  // namespace

void Store::ensureLedgerQueryIndexes() {
  for (const QueryIndex& ix : kQueryIndexes) {
    if (auto st = app_->EnsureQueryIndex(kFileSyncMap, ix.name, ix.columns, ix.where); !st) {
      logger::Warn("[store] 账本查询索引 {} 创建失败: {}", ix.name, st.error());
    }
  }
}

Result<std::vector<Record>> Store::GetPendingGitRecords() {
  return Select(App(), kGitOpen, "rel_path");
}

Result<std::vector<Record>> Store::GetPendingSyncMaps() {
  return Select(App(), kEnginePending, "-git_at");
}

Result<std::vector<Record>> Store::GetKBSyncRetryRecords() {
  return Select(App(), kKBRetry, "rel_path");
}

Result<std::vector<Record>> Store::GetOWUIPendingSyncRecords() {
  return Select(App(), kOWUIOpen, "rel_path");
}

Result<std::vector<Record>> Store::GetStaleOWUIPendingSyncRecords(util::TimePoint cutoff) {
  static const std::string where = And(kOWUIOpen, R"("updated" <= ?)");
  return Select(App(), where, "rel_path", 0, {util::FormatStoreTime(cutoff)});
}

Result<std::vector<Record>> Store::GetLRPendingSyncRecords() {
  return Select(App(), kLRPending, "rel_path");
}

Result<std::vector<Record>> Store::GetLRUpdatingRecords() {
  static const std::string where = And(kLRUpdating, R"("lr_track_id" != '')");
  return Select(App(), where, "rel_path");
}

Result<std::vector<Record>> Store::GetLRDocVerifyRecords(int limit) {
  static const std::string where =
      And(R"(+"git_status" = 'committed' AND "lr_doc_id" != '')", kLRVerifiable);
  return Select(App(), where, "-updated", limit > 0 ? limit : kDocVerifyDefaultLimit);
}

Result<std::vector<Record>> Store::GetZombieTasks(int threshold_hours) {
  static const std::string where = And(kEngineBusy, R"("git_at" <= ?)");
  const auto cutoff = util::Now() - std::chrono::hours(threshold_hours);
  return Select(App(), where, "-git_at", 0, {util::FormatStoreTime(cutoff)});
}

Result<std::vector<Record>> Store::ListAllSyncMapRecords(std::string_view filter,
                                                         const Params& params, int limit) {
  return App().FindRecordsByFilter(kFileSyncMap, filter.empty() ? std::string_view("1=1") : filter,
                                   "rel_path", limit > 0 ? limit : kListAllDefaultLimit, 0, params);
}

Result<int64_t> Store::CountSyncMapRecords() { return App().CountRecordsBySql(kFileSyncMap, ""); }

Result<int64_t> Store::CountPendingGitRecords() {
  return App().CountRecordsBySql(kFileSyncMap, kGitOpen);
}

Result<int64_t> Store::CountOWUIPendingSyncRecords() {
  // The plain status index answers this count without reading records.
  return App().CountRecordsBySql(kFileSyncMap,
                                 R"("owui_status" IN ('pending', 'failed', 'updating'))");
}

Result<int64_t> Store::CountLRPendingSyncRecords() {
  return App().CountRecordsBySql(kFileSyncMap, kLRPending);
}

}  // namespace lorvane::store
