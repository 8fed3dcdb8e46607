/*
 * Maps job names to job methods and runs the two LightRAG night jobs, the document batch and the
 * community rebuild. Both test stopped_ only once they hold mu_, then keep the watcher paused
 * until they return. The batch is followed until LightRAG is idle, while the rebuild is one call
 * whose outcome goes into a log record as success, skipped or failed.
 */
#include "reconcile/reconciler.h"

#include "logger/logger.h"
#include "reconcile/job_support.h"
#include "store/audit.h"
#include "util/strings.h"

namespace lorvane::reconcile {

using namespace detail;

Reconciler::Reconciler(store::Store* store, worker::Worker* worker, worker::LRSync* lr,
                       std::string raw_docs_path)
    : store_(store), worker_(worker), lr_(lr), raw_docs_path_(std::move(raw_docs_path)) {}

// Only sets the flag. It neither takes mu_, which a running job holds to its end, nor waits for
// that job.
void Reconciler::Stop() { stopped_.store(true); }

// Must accept the same names as RunJob, or a job type would be refused here or accepted and then
// fail there.
bool Reconciler::IsJobType(std::string_view job_type) {
  return job_type == store::kJobDailyAudit || job_type == store::kJobDailyGraph ||
         job_type == store::kJobMonthlyRebuild;
}

util::Status Reconciler::RunJob(std::string_view job_type) {
  if (job_type == store::kJobDailyAudit) return RunDailyAudit();
  if (job_type == store::kJobDailyGraph) return RunDailyGraph();
  if (job_type == store::kJobMonthlyRebuild) return RunMonthlyRebuild();
  return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "unknown job type {}", util::Quote(job_type)));
}

util::Status Reconciler::RunLightRAGDailySync() {
  // With either one absent the sync succeeds without doing anything, even after Stop, as this test
  // comes first.
  if (worker_ == nullptr || lr_ == nullptr) return util::Ok();
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return JobCancelled();
  logger::Info("[reconcile] LightRAG 夜间文档更新启动");
  WatcherPause pause(worker_);
  auto batch = lr_->RunLRDailyBatch(raw_docs_path_);
  if (!batch) return util::Fail(batch.error());
  logger::Info("[reconcile] {}", batch->message);
  // The batch hands its documents to LightRAG's slots; the job (and its
  // lock) lasts until they are through, so the audit never overlaps it.
  while (!lr_->WaitIdle(std::chrono::seconds(1))) {
    // Waiting in slices of one second lets a stop be noticed between them, however long the batch
    // takes.
    if (stopped_) return JobCancelled();
  }
  return util::Ok();
}

util::Status Reconciler::RunDailyGraph() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return JobCancelled();
  logger::Info("[reconcile] 天级社区重建启动");
  // Declared after the lock and so destroyed before it: the watcher resumes before the next job
  // can take mu_ and set its own pause.
  WatcherPause pause(worker_);
  const auto start = std::chrono::steady_clock::now();
  worker::ProgressBoard::Run progress;
  if (progress_ != nullptr) progress = progress_->Begin(std::string(store::kJobDailyGraph), "天级社区重建", 1);

  auto rec = store_->MaintenanceLogs().CreateMaintenanceLog(store::kJobDailyGraph);
  // Without a log record the job ends here, before LightRAG is called.
  if (!rec) return util::Fail(rec.error());
  RunLog log(*store_, rec->Id());
  // This job does no Open WebUI work, so that engine is marked skipped from the start.
  log.Set({{"lr_status", store::kJobRunning}, {"lr_start_at", StoreNow()}, {"owui_status", store::kJobSkipped}});

  if (worker_ == nullptr || lr_ == nullptr) {
    log.Set({{"lr_status", store::kJobSkipped}, {"lr_end_at", StoreNow()}});
    logger::Warn("[reconcile] Worker 未初始化，跳过社区重建");
    return util::Ok();
  }

  auto rebuilt = lr_->TriggerCommunityRebuild();
  progress.Advance();
  // Read once, so lr_duration and total_span_sec agree in each outcome below.
  const int64_t span = SecondsSince(start);
  // Must stay ahead of the general failure branch, which would raise an alert and fail the job
  // every night.
  if (!rebuilt && rebuilt.error().Is(util::ErrorKind::kNotFound)) {
    // A LightRAG without the route: nothing to rebuild, and no nightly alert.
    logger::Warn("[reconcile] LightRAG 不支持社区重建接口，已跳过: {}", rebuilt.error());
    log.Set({{"lr_status", store::kJobSkipped},
             {"lr_end_at", StoreNow()},
             {"lr_duration", span},
             {"total_span_sec", span},
             {"detail_json",
              {{"lr_note", "LightRAG 不支持社区重建接口 (404)，已跳过"}, {"lr_error", rebuilt.error().text()}}}});
    return util::Ok();
  }
  if (!rebuilt) {
    logger::Error("[reconcile] 社区重建失败: {}", rebuilt.error());
    log.Set({{"lr_status", store::kJobFailed},
             {"lr_end_at", StoreNow()},
             {"lr_duration", span},
             {"total_span_sec", span}});
    (void)store_->Alerts().CreateAlert("", store::kEngineLightRAG, store::kAlertAPIBreak, store::kSeverityWarning,
                              "社区重建失败: " + rebuilt.error().text());
    // The result of creating the alert is dropped above, so the caller gets the rebuild's own
    // error.
    return util::Fail(rebuilt.error());
  }
  log.Set({{"lr_status", store::kJobSuccess},
           {"lr_end_at", StoreNow()},
           {"lr_duration", span},
           {"total_span_sec", span}});
  logger::Info("[reconcile] 天级社区重建完成 (耗时 {}s)", span);
  return util::Ok();
}

}  // namespace lorvane::reconcile
