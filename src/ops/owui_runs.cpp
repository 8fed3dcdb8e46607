/*
 * Runs one clear-all job at a time on a member thread. StartClearAll and Stop share mu_, while the
 * job clears running_ as its last step.
 */
#include "ops/owui_runs.h"

#include "logger/logger.h"
#include "worker/worker.h"

namespace lorvane::ops {

OWUIBackgroundRuns::~OWUIBackgroundRuns() { Stop(); }

void OWUIBackgroundRuns::Stop() {
  std::thread last;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    // Moved out so that the join below runs without mu_.
    last = std::move(thread_);
  }
  if (last.joinable()) last.join();
}

void OWUIBackgroundRuns::StartClearAll(worker::Worker& worker, std::string root) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return;
  if (running_.load()) {
    logger::Error("[ops] OWUI 同步目录失败: {}", "OWUI 同步目录正在执行，请等待当前任务完成");
    return;
  }
  // The finished thread must be joined, since assigning over a joinable std::thread terminates the
  // process.
  if (thread_.joinable()) thread_.join();
  running_.store(true);
  thread_ = std::thread([this, &worker, root = std::move(root)] {
    auto result = worker.RunOWUIClearAll(root);
    if (!result) {
      logger::Error("[ops] OWUI 同步目录失败: {}", result.error());
    } else {
      logger::Info("[ops] {}", result->message);
    }
    running_.store(false);
  });
}

}  // namespace lorvane::ops
