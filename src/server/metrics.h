// GET /metrics: the service's figures in the Prometheus text format, behind
// the bearer key of the setting metrics_token (empty: the route answers 404).
// Stateless; safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "gitman/gitman.h"
#include "http/router.h"
#include "ops/health_prober.h"
#include "stats/collector.h"
#include "store/store.h"
#include "watcher/watcher.h"

namespace lorvane::server {

// Where the figures come from; every reader must be safe from any thread.
// A reader left empty leaves its metrics out.
struct MetricsSources {
  std::function<size_t()> debounced;          // the worker's debounce window
  std::function<size_t()> urgent;             // the worker's urgent window
  std::function<size_t()> task_queue;         // the worker's task queue
  std::function<size_t()> commit_queue;       // the git manager's commit queue
  std::function<size_t()> scheduled_commits;  // commit tasks waiting for their window
  std::function<watcher::WatcherMetrics()> watcher;
  std::function<gitman::GitCounters()> git;
  std::function<int64_t()> held_deletions;  // deletions the deletion guard holds
  const stats::Collector* collector = nullptr;
  const ops::HealthProber* prober = nullptr;
};

// The exposition text: ledger records by engine and status, queue depths,
// watcher events and gaps, commits and pushes, engine operation durations,
// held deletions, prober status per service, resident memory and open files.
std::string RenderMetrics(store::Store& store, const MetricsSources& sources);

// Registers GET /metrics on router (outside the administrators' tokens).
// The request must carry "Authorization: Bearer <metrics_token>" (compared
// in constant time): 401 otherwise; 404 while the setting is empty.
void RegisterMetricsRoute(http::Router& router, store::Store& store, MetricsSources sources);

}  // namespace lorvane::server
