/*
 * Holds the steps the maintenance jobs share: recording how a run ended, spotting vanished files
 * and writing in batches. FailBoth goes through RunLog::Set, so a store error there becomes a
 * warning and the job's own result stands. EndCancelled closes the record first and then returns
 * the kCancelled error for the job to pass on.
 */
#include "reconcile/job_support.h"

#include "filefilter/library_path.h"
#include "filefilter/filefilter.h"
#include "logger/logger.h"
#include "store/audit.h"
#include "util/timefmt.h"

namespace lorvane::reconcile::detail {

void RunLog::Set(const nlohmann::json& updates) {
  if (auto st = st_.MaintenanceLogs().UpdateMaintenanceLog(id_, updates); !st) {
    logger::Warn("[reconcile] 维保日志更新失败 {}: {}", id_, st.error());
  }
}

util::Status JobCancelled() {
  return util::Fail("maintenance job stopped by shutdown", util::ErrorKind::kCancelled);
}

void RunLog::FailBoth(std::chrono::steady_clock::time_point start) {
  const std::string now = StoreNow();
  Set({{"owui_status", store::kJobFailed},
       {"lr_status", store::kJobFailed},
       {"owui_end_at", now},
       {"lr_end_at", now},
       {"total_span_sec", SecondsSince(start)}});
}

util::Status EndCancelled(RunLog& log, std::chrono::steady_clock::time_point start) {
  logger::Warn("[reconcile] 维保任务因停机中止");
  log.FailBoth(start);
  return JobCancelled();
}

// A path that ResolveLibraryPath rejects gives false, so it is not taken for a deleted file.
bool MissingFromDisk(std::string_view root, std::string_view rel_path) {
  auto where = filefilter::ResolveLibraryPath(root, rel_path);
  return where && !where->exists;
}

std::string StoreNow() { return util::FormatStoreTime(util::Now()); }

int64_t SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

// With a count of 600 the ranges are [0, 250), [250, 500) and [500, 600); a count of 0 opens no
// transaction.
void RunBatched(store::Store& st, size_t count, const std::function<void(size_t)>& write) {
  for (size_t begin = 0; begin < count; begin += kWriteBatchSize) {
    const size_t end = std::min(count, begin + kWriteBatchSize);
    auto tx = st.App().BeginTransaction();
    if (!tx) {
      logger::Warn("[reconcile] 批量写入事务开启失败，逐条写入: {}", tx.error());
      for (size_t i = begin; i < end; ++i) write(i);
      continue;
    }
    for (size_t i = begin; i < end; ++i) write(i);
    if (auto done = tx->Commit(); !done) {
      logger::Warn("[reconcile] 批量写入事务提交失败，逐条重写: {}", done.error());
      // write sees these indices a second time, so whatever it does outside the store is repeated.
      for (size_t i = begin; i < end; ++i) write(i);
    }
  }
}

}  // namespace lorvane::reconcile::detail
