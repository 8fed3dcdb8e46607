#include "worker/slot_pool.h"

#include <chrono>

namespace lorvane::worker {

SlotPool::SlotPool(size_t slots, Runner run) : slots_(slots == 0 ? 1 : slots), run_(std::move(run)) {}

SlotPool::~SlotPool() { Stop(); }

void SlotPool::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!threads_.empty() || stopped_) return;
  for (size_t i = 0; i < slots_; ++i) threads_.emplace_back([this] { Loop(); });
}

bool SlotPool::Submit(Task task, const util::StopSignal& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_ && busy_ >= slots_) {
    if (stop.Raised()) return false;
    // The stop signal cannot wake this wait; look at it now and then.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (stopped_ || stop.Raised()) return false;
  ++busy_;
  handed_.push_back(std::move(task));
  cv_.notify_all();
  return true;
}

void SlotPool::RunHere(const std::function<void()>& fn) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return busy_ < slots_; });
    ++busy_;
  }
  fn();
  {
    std::lock_guard<std::mutex> lock(mu_);
    --busy_;
  }
  cv_.notify_all();
}

void SlotPool::Loop() {
  while (true) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopped_ || !handed_.empty(); });
      if (stopped_) return;
      task = std::move(handed_.front());
      handed_.pop_front();
    }
    run_(task);
    {
      std::lock_guard<std::mutex> lock(mu_);
      --busy_;
    }
    cv_.notify_all();
  }
}

void SlotPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    busy_ -= handed_.size();
    handed_.clear();
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

size_t SlotPool::Busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}

}  // namespace lorvane::worker
