// Ledger queries of the git manager, the sync worker, the audits and the
// operations server.
#include <chrono>

#include "store/ledger.h"
#include "store/store.h"

namespace lorvane::store {

namespace {

constexpr int kDocVerifyDefaultLimit = 500;
constexpr int kListAllDefaultLimit = 10000;

Result<std::vector<Record>> Query(const recordbase::App& app, std::string_view filter,
                                  std::string_view sort, int limit = 0,
                                  const Params& params = {}) {
  return app.FindRecordsByFilter(kFileSyncMap, filter, sort, limit, 0, params);
}

}  // namespace

Result<std::vector<Record>> Store::GetPendingGitRecords() {
  return Query(App(),
               "git_status = 'pending' || git_status = 'pending_delete' || git_status = 'failed'",
               "rel_path");
}

Result<std::vector<Record>> Store::GetPendingSyncMaps() {
  return Query(App(), "owui_status = 'pending' || lr_status = 'pending'", "-git_at");
}

Result<std::vector<Record>> Store::GetKBSyncRetryRecords() {
  return Query(App(),
               "git_status = 'committed' && (owui_status = 'pending' || lr_status = 'pending' || "
               "owui_status = 'failed' || lr_status = 'failed')",
               "rel_path");
}

Result<std::vector<Record>> Store::GetOWUIPendingSyncRecords() {
  return Query(App(),
               "owui_status = 'pending' || owui_status = 'failed' || owui_status = 'updating'",
               "rel_path");
}

Result<std::vector<Record>> Store::GetStaleOWUIPendingSyncRecords(util::TimePoint cutoff) {
  return Query(App(),
               "(owui_status = 'pending' || owui_status = 'failed' || owui_status = 'updating') "
               "&& updated <= {:cutoff}",
               "rel_path", 0, Params{{"cutoff", util::FormatStoreTime(cutoff)}});
}

Result<std::vector<Record>> Store::GetLRPendingSyncRecords() {
  return Query(App(), "git_status = 'committed' && (lr_status = 'pending' || lr_status = 'failed')",
               "rel_path");
}

Result<std::vector<Record>> Store::GetLRUpdatingRecords() {
  return Query(App(), "lr_status = 'updating' && lr_track_id != ''", "rel_path");
}

Result<std::vector<Record>> Store::GetLRDocVerifyRecords(int limit) {
  return Query(App(),
               "git_status = 'committed' && lr_doc_id != '' && "
               "(lr_status = 'updating' || lr_status = 'synced')",
               "-updated", limit > 0 ? limit : kDocVerifyDefaultLimit);
}

Result<std::vector<Record>> Store::GetZombieTasks(int threshold_hours) {
  const auto cutoff = util::Now() - std::chrono::hours(threshold_hours);
  return Query(App(),
               "(owui_status = 'pending' || owui_status = 'updating' || lr_status = 'pending' || "
               "lr_status = 'updating') && git_at <= {:cutoff}",
               "-git_at", 0, Params{{"cutoff", util::FormatStoreTime(cutoff)}});
}

Result<std::vector<Record>> Store::ListAllSyncMapRecords(std::string_view filter,
                                                         const Params& params, int limit) {
  return Query(App(), filter.empty() ? std::string_view("1=1") : filter, "rel_path",
               limit > 0 ? limit : kListAllDefaultLimit, params);
}

}  // namespace lorvane::store
