/*
 * Bounds concurrent work with one slot count shared by outside callers and the pool's own threads.
 * Submit queues a job; Run takes it off the queue, goes through Acquire like any outside caller,
 * runs it and gives the slot back. One mutex guards all the changing state, while separate
 * condition variables signal a free slot, a new job and idleness.
 */
#include "worker/lr_pool.h"

#include <algorithm>

namespace lorvane::worker {

LRSlotPool::LRSlotPool(int slots) : slots_(std::max(1, slots)) {}

LRSlotPool::~LRSlotPool() { Stop(); }

bool LRSlotPool::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  slot_cv_.wait(lock, [this] { return stopped_ || in_use_ < slots_; });
  if (stopped_) return false;
  ++in_use_;
  return true;
}

void LRSlotPool::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --in_use_;
  }
  slot_cv_.notify_one();
}

bool LRSlotPool::Submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
    if (threads_.empty()) {
      for (int i = 0; i < slots_; ++i) threads_.emplace_back([this] { Run(); });
    }
  }
  job_cv_.notify_one();
  return true;
}

size_t LRSlotPool::Outstanding() const {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size() + running_;
}

bool LRSlotPool::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return jobs_.empty() && running_ == 0; });
}

size_t LRSlotPool::Stop() {
  size_t dropped = 0;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    dropped = jobs_.size();
    jobs_.clear();
    // Joined below without the lock, since a finishing Run needs mu_ to lower running_. A second
    // Stop finds the vector empty and joins nothing.
    threads.swap(threads_);
  }
  slot_cv_.notify_all();
  job_cv_.notify_all();
  idle_cv_.notify_all();
  for (auto& t : threads) t.join();
  return dropped;
}

void LRSlotPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      job_cv_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
      if (stopped_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // Raised under the same lock as the pop, so WaitIdle cannot catch the job between the two
      // counts. A job still waiting for its slot already counts as running.
      ++running_;
    }
    if (Acquire()) {
      job();
      Release();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      --running_;
    }
    idle_cv_.notify_all();
  }
}

}  // namespace lorvane::worker
