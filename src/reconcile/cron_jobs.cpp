/*
 * Binds settings to Reconciler member functions through a table and gives the scheduler one
 * callback per row. Each row also supplies the fallback expression and the line logged on failure.
 */
#include "reconcile/cron_jobs.h"

#include <string>
#include <string_view>

#include "logger/logger.h"
#include "util/strings.h"

namespace lorvane::reconcile {
namespace {

struct CronJob {
  std::string_view setting;
  std::string_view default_expr;
  std::string_view failure_line;
  util::Status (Reconciler::*run)();
};

constexpr CronJob kJobs[] = {
    {"daily_audit_cron", "0 2 * * *", "天级对账失败", &Reconciler::RunDailyAudit},
    {"lightrag_daily_sync_cron", "0 1 * * *", "LightRAG 文档更新失败", &Reconciler::RunLightRAGDailySync},
    {"daily_graph_cron", "30 1 * * *", "天级社区重建失败", &Reconciler::RunDailyGraph},
    {"monthly_rebuild_cron", "0 3 1-7 * 6", "月级全量重建失败", &Reconciler::RunMonthlyRebuild},
};

}  // namespace

int RegisterCronJobs(Reconciler& reconciler, store::Store& st, util::CronScheduler& cron) {
  int registered = 0;
  for (const CronJob& job : kJobs) {
    std::string expr = util::TrimSpaceCopy(st.Settings().GetSettingWithDefault(job.setting, job.default_expr));
    // A setting stored as blanks trims to empty and also takes the default.
    if (expr.empty()) expr = std::string(job.default_expr);
    // The callback runs after this function has returned, so it holds its own copy of the row;
    // reconciler is held by reference only.
    auto added = cron.Add(expr, std::string(job.setting), [&reconciler, job] {
      // A cancelled run means a stop was asked for, not that the job failed, so it logs no error
      // here.
      if (auto done = (reconciler.*job.run)(); !done && !done.error().Is(util::ErrorKind::kCancelled)) {
        logger::Error("[reconcile] {}: {}", job.failure_line, done.error());
      }
    });
    if (!added) {
      logger::Error("[reconcile] {} 无效，该任务未注册 ({}): {}", job.setting, util::Quote(expr), added.error());
      continue;
    }
    ++registered;
  }
  logger::Info("[reconcile] Cron 定时任务注册完成");
  return registered;
}

}  // namespace lorvane::reconcile
