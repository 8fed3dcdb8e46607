#include "worker/slot_pool.h"

namespace lorvane::worker {

SlotPool::SlotPool(size_t slots, Runner run) : slots_(slots == 0 ? 1 : slots), run_(std::move(run)) {}

SlotPool::~SlotPool() { Stop(); }

void SlotPool::startLocked() {
  if (!threads_.empty() || stopped_) return;
  for (size_t i = 0; i < slots_; ++i) threads_.emplace_back([this] { Loop(); });
}

void SlotPool::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  startLocked();
}

bool SlotPool::Submit(Task task, const util::StopSignal& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_ && in_use_ >= slots_) {
    if (stop.Raised()) return false;
    // The stop signal cannot wake this wait; look at it now and then.
    slot_cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (stopped_ || stop.Raised()) return false;
  ++in_use_;
  ++reserved_queued_;
  Runner* run = &run_;
  jobs_.push_back(Job{[run, task = std::move(task)] {
                        if (*run) (*run)(task);
                      },
                      true});
  startLocked();
  lock.unlock();
  job_cv_.notify_one();
  return true;
}

bool SlotPool::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    jobs_.push_back(Job{std::move(job), false});
    startLocked();
  }
  job_cv_.notify_one();
  return true;
}

bool SlotPool::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  slot_cv_.wait(lock, [this] { return stopped_ || in_use_ < slots_; });
  if (stopped_) return false;
  ++in_use_;
  return true;
}

void SlotPool::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --in_use_;
  }
  slot_cv_.notify_all();
  job_cv_.notify_one();  // a posted job may run now
}

void SlotPool::RunHere(const std::function<void()>& fn) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    slot_cv_.wait(lock, [this] { return in_use_ < slots_; });
    ++in_use_;
  }
  fn();
  Release();
}

// A thread takes the first job that can run now: one whose slot was
// reserved, or a posted one while a slot is free (the slot is taken in the
// same step). No thread ever waits holding a job, so a reserved task always
// finds a thread.
std::optional<SlotPool::Job> SlotPool::takeRunnable() {
  if (jobs_.empty()) return std::nullopt;
  const bool slot_free = in_use_ < slots_;
  // Every slot taken and no reserved task waiting: nothing can run (and a
  // long queue of posted jobs is not walked).
  if (!slot_free && reserved_queued_ == 0) return std::nullopt;
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (!it->holds_slot && !slot_free) continue;
    if (it->holds_slot) {
      --reserved_queued_;
    } else {
      ++in_use_;
    }
    Job job = std::move(*it);
    jobs_.erase(it);
    return job;
  }
  return std::nullopt;
}

void SlotPool::Loop() {
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      job_cv_.wait(lock, [&] { return stopped_ || (job = takeRunnable()).has_value(); });
      if (stopped_) {
        if (job) --in_use_;
        return;
      }
      ++running_;
    }
    job->fn();
    {
      std::lock_guard<std::mutex> lock(mu_);
      --in_use_;
      --running_;
    }
    // This thread looks for its next job itself; the freed slot may let a
    // waiting caller run.
    slot_cv_.notify_all();
    idle_cv_.notify_all();
  }
}

size_t SlotPool::Stop() {
  size_t dropped = 0;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    dropped = jobs_.size();
    in_use_ -= reserved_queued_;
    reserved_queued_ = 0;
    jobs_.clear();
    threads.swap(threads_);
  }
  slot_cv_.notify_all();
  job_cv_.notify_all();
  idle_cv_.notify_all();
  for (std::thread& t : threads) t.join();
  return dropped;
}

size_t SlotPool::Busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_use_;
}

size_t SlotPool::Outstanding() const {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size() + running_;
}

bool SlotPool::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return jobs_.empty() && running_ == 0; });
}

}  // namespace lorvane::worker
