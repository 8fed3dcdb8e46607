// The schedule of the maintenance jobs on the process's cron scheduler.
#pragma once

#include "reconcile/reconciler.h"
#include "store/store.h"
#include "util/cron_scheduler.h"

namespace lorvane::reconcile {

// Registers the four jobs on cron, in this order: the daily audit
// (daily_audit_cron), the LightRAG nightly sync (lightrag_daily_sync_cron),
// the community rebuild (daily_graph_cron) and the monthly rebuild
// (monthly_rebuild_cron); an empty setting takes the catalog default. The
// settings are read once, here. An expression the scheduler rejects is
// logged as an error naming its setting, and that job alone stays
// unregistered. A job's failure is logged with the job's error line.
// Returns how many jobs were registered; does not start cron. reconciler
// must outlive every job run (the caller waits for running jobs at stop).
int RegisterCronJobs(Reconciler& reconciler, store::Store& st, util::CronScheduler& cron);

}  // namespace lorvane::reconcile
