/*
 * Keeps a table of cron entries, each with its next activation, and starts their jobs from one
 * scheduling thread. Loop collects the due entries under mu_, moves each to its following
 * activation, releases mu_ and hands the jobs to Launch, which records each run and its thread in
 * runs_. Add, Remove and Stop change the shared state under mu_ and wake Loop through cv_. The
 * destructor ends the scheduling thread first, so that no new run can appear while JoinRuns waits
 * for the rest.
 */
#include "util/cron_scheduler.h"

#include <algorithm>
#include <system_error>

namespace lorvane::util {

namespace {

std::optional<CronScheduler::TimePoint> NextOf(const CronExpr& expr, CronScheduler::TimePoint now) {
  auto next = expr.Next(now);
  if (!next) return std::nullopt;
  return *next;
}

}  // namespace

CronScheduler::CronScheduler() : CronScheduler(Options{}) {}

CronScheduler::CronScheduler(Options options) : options_(std::move(options)) {}

CronScheduler::~CronScheduler() {
  Stop();
  // Stop returns early if the scheduler was already stopped, for example by a job run inline,
  // which cannot join its own thread. This join covers that case.
  JoinSchedulingThread();
  JoinRuns();
}

void CronScheduler::JoinSchedulingThread() {
  std::lock_guard<std::mutex> lock(join_mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

CronScheduler::TimePoint CronScheduler::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

Result<int> CronScheduler::Add(std::string_view expr, std::string name, Job job) {
  Result<CronExpr> parsed = CronExpr::Parse(expr);
  if (!parsed) return Fail(parsed.error());
  int id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
    // Computed before the emplace, which moves *parsed away. The clock function runs with mu_
    // held, so it must not call methods that lock mu_.
    std::optional<TimePoint> next = NextOf(*parsed, Now());
    entries_.emplace(id, Entry{std::move(*parsed), std::move(name), std::move(job), next});
  }
  cv_.notify_all();
  return id;
}

bool CronScheduler::Remove(int id) {
  bool removed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    removed = entries_.erase(id) > 0;
  }
  if (removed) cv_.notify_all();
  return removed;
}

void CronScheduler::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  TimePoint now = Now();
  // Entries added earlier may hold activations that have since passed; counting again from now
  // drops them instead of running them at once.
  RecomputeLocked(now);
  last_now_ = now;
  thread_ = std::thread(&CronScheduler::Loop, this);
}

void CronScheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  // A job run inline on the scheduling thread may call Stop; that thread
  // ends once the job returns and the destructor joins it.
  JoinSchedulingThread();
}

void CronScheduler::WaitForRunningJobs() const {
  {
    std::unique_lock<std::mutex> lock(runs_mu_);
    runs_cv_.wait(lock, [this] { return running_ == 0; });
  }
  ReapEnded();
}

bool CronScheduler::WaitForRunningJobs(std::chrono::milliseconds timeout) const {
  bool idle;
  {
    std::unique_lock<std::mutex> lock(runs_mu_);
    idle = runs_cv_.wait_for(lock, timeout, [this] { return running_ == 0; });
  }
  ReapEnded();
  return idle;
}

bool CronScheduler::Shutdown(std::chrono::milliseconds bound) {
  Stop();
  return WaitForRunningJobs(bound);
}

size_t CronScheduler::JobThreads() const {
  std::lock_guard<std::mutex> lock(runs_mu_);
  return runs_.size();
}

void CronScheduler::ReapEnded() const {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(runs_mu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (it->done) {
        ended.push_back(std::move(it->thread));
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Each has marked itself done as its last step, so the joins are short.
  for (std::thread& t : ended) t.join();
}

void CronScheduler::JoinRuns() {
  // The joins happen without runs_mu_, which a running job needs to mark itself done. Swapping a
  // list leaves its elements in place, so the references held by the run threads stay valid.
  std::list<Run> runs;
  {
    std::lock_guard<std::mutex> lock(runs_mu_);
    runs.swap(runs_);
  }
  for (Run& run : runs) {
    if (run.thread.joinable()) run.thread.join();
  }
}

std::optional<CronScheduler::TimePoint> CronScheduler::NextActivation(int id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.next;
}

std::vector<CronScheduler::JobInfo> CronScheduler::Jobs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<JobInfo> jobs;
  jobs.reserve(entries_.size());
  for (const auto& [id, e] : entries_) jobs.push_back({id, e.name, e.expr.text(), e.next});
  return jobs;
}

void CronScheduler::RecomputeLocked(TimePoint now) {
  for (auto& [id, e] : entries_) e.next = NextOf(e.expr, now);
}

bool CronScheduler::Launch(const Job& job) {
  std::lock_guard<std::mutex> lock(runs_mu_);
  Run& run = runs_.emplace_back();
  try {
    // The thread waits for runs_mu_ before it marks its run done, so run
    // is in place by then.
    run.thread = std::thread([this, job, &run] {
      job();
      {
        std::lock_guard<std::mutex> done_lock(runs_mu_);
        run.done = true;
        running_--;
      }
      runs_cv_.notify_all();
    });
  } catch (const std::system_error&) {
    runs_.pop_back();
    return false;
  }
  // Still under runs_mu_, so the new thread cannot decrement running_ before this increment.
  running_++;
  return true;
}

void CronScheduler::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    TimePoint now = Now();
    // A clock set back would leave every activation too far ahead.
    if (now < last_now_) RecomputeLocked(now);
    last_now_ = now;

    std::vector<Job> due;
    std::optional<TimePoint> earliest;
    for (auto& [id, e] : entries_) {
      if (e.next && *e.next <= now) {
        due.push_back(e.job);
        // Counting from now merges missed activations: an every-minute entry due at 10:00 but seen
        // at 10:03:20 runs once and moves to 10:04.
        e.next = NextOf(e.expr, now);
      }
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    // Launching and reaping take the runs' lock, never nested in mu_.
    lock.unlock();
    ReapEnded();
    bool ran_inline = false;
    for (const Job& job : due) {
      if (Launch(job)) continue;
      // Out of threads: run it here rather than drop it.
      job();
      ran_inline = true;
    }
    lock.lock();
    // Inline jobs may have taken long, and a notification from Stop is lost while mu_ is free, so
    // start over instead of waiting on old values.
    if (ran_inline || stopped_) continue;

    auto wait = options_.max_sleep;
    if (earliest) {
      // Rounded up so that the wait does not end just short of the activation: 0.4 ms left becomes
      // 1 ms.
      auto until = std::chrono::ceil<std::chrono::milliseconds>(*earliest - now);
      wait = std::clamp(until, std::chrono::milliseconds(1), options_.max_sleep);
    }
    // An early wake-up is harmless, since the loop reads the clock and the entries again.
    cv_.wait_for(lock, wait);
  }
}

}  // namespace lorvane::util
