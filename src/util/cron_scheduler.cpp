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

CronScheduler::~CronScheduler() { Stop(); }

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
  // cannot join itself and ends on its own once the job returns.
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void CronScheduler::WaitForRunningJobs() const {
  std::unique_lock<std::mutex> lock(running_->mu);
  running_->cv.wait(lock, [this] { return running_->count == 0; });
}

bool CronScheduler::WaitForRunningJobs(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(running_->mu);
  return running_->cv.wait_for(lock, timeout, [this] { return running_->count == 0; });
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
  std::shared_ptr<Running> running = running_;
  {
    std::lock_guard<std::mutex> lock(running->mu);
    running->count++;
  }
  try {
    std::thread([job, running] {
      job();
      {
        std::lock_guard<std::mutex> lock(running->mu);
        running->count--;
      }
      running->cv.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(running->mu);
    running->count--;
    return false;
  }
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
        e.next = NextOf(e.expr, now);
      }
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    std::vector<Job> inline_jobs;
    for (const Job& job : due) {
      if (!Launch(job)) inline_jobs.push_back(job);
    }
    if (!inline_jobs.empty()) {
      // Out of threads: run them here rather than drop them.
      lock.unlock();
      for (const Job& job : inline_jobs) job();
      lock.lock();
      continue;
    }

    auto wait = options_.max_sleep;
    if (earliest) {
      auto until = std::chrono::ceil<std::chrono::milliseconds>(*earliest - now);
      wait = std::clamp(until, std::chrono::milliseconds(1), options_.max_sleep);
    }
    cv_.wait_for(lock, wait);
  }
}

}  // namespace lorvane::util
