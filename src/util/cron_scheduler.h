// Runs jobs at the activations of cron expressions (see CronExpr), in local
// time. One thread sleeps until the earliest activation; every due job runs
// on a thread of its own that the scheduler owns and joins, so a long job
// does not hold back the others and no run outlives the scheduler. Jobs that
// must not overlap serialise themselves. Safe to use from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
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
  // Stops the scheduler and waits for the jobs still running to end (they
  // end through their own stop signals). Must not run on a job's thread.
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
  // running are not waited for. Safe to call more than once, and from a job.
  void Stop();

  // Waits until no job started by this scheduler is running, or until the
  // timeout has passed; true when none is running. The threads of the runs
  // that ended are joined.
  void WaitForRunningJobs() const;
  bool WaitForRunningJobs(std::chrono::milliseconds timeout) const;

  // Stop, then WaitForRunningJobs(bound): the stop step of the scheduler's
  // service. True when no job was still running at the end.
  bool Shutdown(std::chrono::milliseconds bound);

  // The number of job threads not joined yet (running, or ended and not
  // reaped).
  size_t JobThreads() const;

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
  // One run of a job on its own thread; done once the job has returned.
  struct Run {
    std::thread thread;
    bool done = false;
  };

  TimePoint Now() const;
  void RecomputeLocked(TimePoint now);
  void Loop();
  // Starts job on a thread of its own; returns false when no thread could be
  // created.
  bool Launch(const Job& job);
  // Joins the threads of the runs that have ended.
  void ReapEnded() const;
  // Joins every run thread, waiting for the running ones.
  void JoinRuns();
  // Joins the scheduling thread unless called on it; one caller at a time.
  void JoinSchedulingThread();

  const Options options_;

  // Lock order: mu_, runs_mu_ and join_mu_ are never held together.
  std::mutex join_mu_;  // thread_'s join
  mutable std::mutex runs_mu_;
  mutable std::condition_variable runs_cv_;
  mutable std::list<Run> runs_;  // list: a run's thread holds its element
  int running_ = 0;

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
