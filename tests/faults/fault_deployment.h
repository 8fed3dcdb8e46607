// The fault suite's deployment: the shared harness with a day compressed
// into minutes (the nightly LightRAG batch and git's commit cron every
// minute, short push and verify periods) and the helper services left out.
#pragma once

#include <map>
#include <string>

#include "support/deployment.h"

namespace lorvane::testing {

// Options for a deployment named tag; settings go on top of the suite's.
inline DeploymentOptions FaultDeployment(std::string tag, const std::map<std::string, std::string>& settings = {}) {
  DeploymentOptions o;
  o.tag = std::move(tag);
  o.probe_remote = true;
  o.settings = {
      {"lr_max_inflight", "32"},
      {"lr_doc_verify_interval_sec", "5"},
      // A move waits in git's debounce window (an hour by default) even
      // after the cron's commit took it.
      {"git_debounce_sec", "5"},
      // A push lost to a crash waits for the push timer.
      {"git_push_interval_min", "1"},
      // LightRAG is fed by its nightly batch only, and git's queued
      // deletions and moves wait for the commit cron: here a night passes
      // every minute. The other jobs wait for a 29 February.
      {"lightrag_daily_sync_cron", "* * * * *"},
      {"git_commit_cron", "* * * * *"},
      {"daily_audit_cron", "0 4 29 2 *"},
      {"daily_graph_cron", "0 4 29 2 *"},
      {"monthly_rebuild_cron", "0 4 29 2 *"},
      // The helper services are not part of the suite: one probe a day.
      {"heartbeat_interval_sec", "86400"},
      {"ollama_api_url", "http://127.0.0.1:1/none"},
      {"reranker_api_url", "http://127.0.0.1:1/none"},
      {"asr_edge_api_url", "http://127.0.0.1:1/none"},
  };
  for (const auto& [k, v] : settings) o.settings[k] = v;
  return o;
}

}  // namespace lorvane::testing
