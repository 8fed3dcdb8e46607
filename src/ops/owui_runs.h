// OWUIBackgroundRuns: runs the Open WebUI sync-directory run in the
// background, one at a time; a start while one runs is logged as the
// refusal the worker gives. Safe from any thread; Stop (or the destructor)
// joins the last run.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace lorvane::worker {
class Worker;
}

namespace lorvane::ops {

class OWUIBackgroundRuns {
 public:
  OWUIBackgroundRuns() = default;
  ~OWUIBackgroundRuns();
  OWUIBackgroundRuns(const OWUIBackgroundRuns&) = delete;
  OWUIBackgroundRuns& operator=(const OWUIBackgroundRuns&) = delete;
  // Starts RunOWUIClearAll(root) of worker on the background thread; worker
  // must outlive the run.
  void StartClearAll(worker::Worker& worker, std::string root);
  // Waits for the run in progress, if any; later starts are refused. Safe
  // to call more than once.
  void Stop();

 private:
  std::mutex mu_;  // thread_, stopped_
  std::thread thread_;
  bool stopped_ = false;
  std::atomic<bool> running_{false};
};

}  // namespace lorvane::ops
