// Runs jobs at the activations of cron expressions (see CronExpr), in local
// time. One thread sleeps until the earliest activation; every due job starts
// on a thread of its own, so a long job does not hold back the others, and
// jobs that must not overlap serialise themselves. Safe to use from several
// threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/cron.h"
#include "util/error.h"

namespace lorvane::util {

class CronScheduler {
 public:
  using Job = std::function<void()>;
  using TimePoint = std::chrono::system_clock::time_point;
  using NowFunction = std::function<TimePoint()>;

  struct Options {
    // The wall clock; the system clock when empty. Tests pass a fake one.
    NowFunction now;
    // The scheduler re-reads the clock at least this often, so it notices
    // clock changes (and a fake clock's steps) within this delay.
    std::chrono::milliseconds max_sleep{std::chrono::seconds(10)};
  };

  struct JobInfo {
    int id;
    std::string name;
    std::string expr;
    std::optional<TimePoint> next;
  };

  CronScheduler();
  explicit CronScheduler(Options options);
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;
  // Stops the scheduler; jobs still running keep running to their end.
  ~CronScheduler();

  // Registers job under expr and returns its id. A malformed expression gives
  // the parse error (kind kInvalid) and registers nothing. Jobs may be added
  // before or after Start. The job must not throw.
  Result<int> Add(std::string_view expr, std::string name, Job job);

  // Unregisters a job; a run already started is not affected. False when the
  // id is unknown.
  bool Remove(int id);

  // Starts the scheduling thread. Activations are counted from this moment;
  // when the clock jumps past several activations the job runs once. Calling
  // Start again, or after Stop, does nothing.
  void Start();

  // Ends the scheduling thread: no job starts after Stop returns. Jobs already
  // running are not waited for. Safe to call more than once.
  void Stop();

  // Waits until no job started by this scheduler is running, or until the
  // timeout has passed; true when none is running.
  void WaitForRunningJobs() const;
  bool WaitForRunningJobs(std::chrono::milliseconds timeout) const;

  // The next activation of a job, nullopt for an unknown id or an expression
  // that never fires.
  std::optional<TimePoint> NextActivation(int id) const;

  // Every registered job in id order.
  std::vector<JobInfo> Jobs() const;

 private:
  struct Entry {
    CronExpr expr;
    std::string name;
    Job job;
    std::optional<TimePoint> next;
  };
  // Counts the jobs in flight; shared with their threads so it outlives the
  // scheduler.
  struct Running {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };

  TimePoint Now() const;
  void RecomputeLocked(TimePoint now);
  void Loop();
  // Starts job on a thread of its own; returns false when no thread could be
  // created.
  bool Launch(const Job& job);

  const Options options_;
  const std::shared_ptr<Running> running_ = std::make_shared<Running>();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Entry> entries_;
  int next_id_ = 1;
  bool started_ = false;
  bool stopped_ = false;
  TimePoint last_now_{};
  std::thread thread_;
};

}  // namespace lorvane::util
