// What the dispatcher needs of an engine: Open WebUI (OWUISync) and
// LightRAG (LRSync) plug in here alike. Each leg owns its client, its slot
// budget, its skip and action rules, how a task runs, is recorded and is
// alerted, and its retry entry; the worker keeps only the stages and hands
// each task to its leg. Run is called from the dispatcher's slot threads,
// up to Slots() at once, and must be safe for that; the other members may
// be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "worker/task.h"

namespace lorvane::worker {

// A second attempt at one path in one engine: what the sweeps, the alert
// routes and the audit hand to a leg's retry entry.
struct RetryRequest {
  std::string rel_path;
  std::string action;     // the task's action; "" counts as "modified"
  std::string file_hash;  // content hash known to the caller; may be ""
  bool immediate = false;  // straight onto the task queue, past the debounce stage
};

// The Open WebUI task of a retry.
inline Task OWUIRetryTask(const RetryRequest& r) {
  return Task{r.rel_path, "", r.action, r.file_hash, true, false};
}

// What a leg asks of the worker that carries its tasks: the stages.
class LegStages {
 public:
  virtual ~LegStages() = default;
  // Debounced: the last change of a key wins.
  virtual void Enqueue(const Task& task) = 0;
  // Straight onto the task queue; cancels the debounced entries of the paths.
  virtual void EnqueueImmediate(const Task& task) = 0;
  // Drops the waiting debounced tasks of a path (and of a rename's old path).
  virtual void CancelDebounced(std::string_view rel_path, std::string_view old_path) = 0;
  // A debounced or urgent entry names the path (as its path or old path).
  virtual bool WaitingInAStage(std::string_view rel_path) const = 0;
};

class EngineLeg {
 public:
  virtual ~EngineLeg() = default;

  // How many tasks the leg may run at once; read once when the dispatcher
  // starts. At least 1.
  virtual size_t Slots() = 0;

  // Re-reads the leg's client settings (called by RefreshAPIClients).
  virtual void RefreshSettings() {}
  // True when RefreshSettings would leave the leg's client as it is.
  // Default: true (nothing to refresh).
  virtual bool ClientCurrent() { return true; }

  // Admission, at the stages and again at dispatch: true when the task must
  // not run; the leg has done to the ledger what the skip calls for.
  // Default: nothing is skipped.
  virtual bool ShouldSkip(const Task& /*task*/) { return false; }

  // When the file of rel_path is gone: registers the deletion and queues
  // what it needs; true when the path is handled so. Default: false.
  virtual bool RedirectSourceGone(std::string_view /*rel_path*/, std::string_view /*old_path*/) {
    return false;
  }

  // The action the task runs as ("added" for a path the ledger does not
  // know). Default: the task's own, "" counting as "modified".
  virtual std::string ResolveAction(const Task& task) {
    return task.action.empty() ? std::string("modified") : task.action;
  }

  // The file is empty now and the engine took other content of it before:
  // the task runs as a deletion. Default: false.
  virtual bool EmptiedAfterSync(std::string_view /*rel_path*/) const { return false; }

  // Runs one task whose action the worker has resolved. The leg skips
  // content the engine already holds, writes the ledger and raises its own
  // alerts; the returned error is only logged.
  virtual util::Status Run(const Task& task, std::string_view action) = 0;

  // The retry entry: one more attempt at each request, in the leg's own way
  // (Open WebUI queues a task, LightRAG marks the record for its nightly
  // batch). Returns how many attempts were queued or marked. Default: none.
  virtual int Retry(const std::vector<RetryRequest>& /*requests*/) { return 0; }
};

}  // namespace lorvane::worker
