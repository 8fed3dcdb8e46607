// Helpers shared by the maintenance jobs: the maintenance log of one run,
// the watcher pause, ledger paging and batched writes. Internal to
// reconcile; each object belongs to the job thread that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/store.h"
#include "util/error.h"
#include "worker/worker.h"

namespace lorvane::reconcile::detail {

// Records written per transaction.
inline constexpr size_t kWriteBatchSize = 250;

// The maintenance log record of one run. Updates that fail are logged as
// warnings: the job goes on, its outcome matters more than its log.
class RunLog {
 public:
  RunLog(store::Store& st, std::string id) : st_(st), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  // Sets the given fields; dates as store time texts (StoreNow).
  void Set(const nlohmann::json& updates);
  // Both engines "failed", ended now, with the span since start.
  void FailBoth(std::chrono::steady_clock::time_point start);

 private:
  store::Store& st_;
  std::string id_;
};

// The error of a job ended by Reconciler::Stop (kCancelled).
util::Status JobCancelled();
// Marks both engines of log "failed" at now (a run cut short) and returns
// JobCancelled().
util::Status EndCancelled(RunLog& log, std::chrono::steady_clock::time_point start);

// True when rel_path is a plain library path that names nothing below
// root; false when it exists or cannot be checked.
bool MissingFromDisk(std::string_view root, std::string_view rel_path);

// Now as the store writes dates.
std::string StoreNow();
// Whole seconds since start, fractions dropped.
int64_t SecondsSince(std::chrono::steady_clock::time_point start);

// Pauses the watcher's enqueueing for its lifetime; nothing with a null
// worker. The worker keeps what arrives and enqueues it on resume.
class WatcherPause {
 public:
  explicit WatcherPause(worker::Worker* w) : worker_(w) {
    if (worker_ != nullptr) worker_->PauseWatcherEnqueue();
  }
  ~WatcherPause() {
    if (worker_ != nullptr) worker_->ResumeWatcherEnqueue();
  }
  WatcherPause(const WatcherPause&) = delete;
  WatcherPause& operator=(const WatcherPause&) = delete;

 private:
  worker::Worker* worker_;
};


// Calls write(i) for i in [0, count) inside write transactions of
// kWriteBatchSize calls each; each call's own store operations nest in it.
// A failed call is the call's own business; a transaction that cannot begin
// or commit is logged and its calls run unbatched.
void RunBatched(store::Store& st, size_t count, const std::function<void(size_t)>& write);

}  // namespace lorvane::reconcile::detail
