// The LightRAG slots: a counting semaphore of lr_max_inflight slots shared by
// every caller that puts a document into LightRAG work, and a fixed pool of
// as many threads that runs queued LightRAG jobs, each holding one slot.
// The number of threads never grows with the number of jobs. Safe to use
// from many threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lorvane::worker {

class LRSlotPool {
 public:
  // slots is clamped to at least 1. No thread runs before the first Submit.
  explicit LRSlotPool(int slots);
  ~LRSlotPool();  // Stop()
  LRSlotPool(const LRSlotPool&) = delete;
  LRSlotPool& operator=(const LRSlotPool&) = delete;

  int slots() const { return slots_; }

  // Takes one slot, waiting while all are taken; false once stopped.
  bool Acquire();
  void Release();

  // Queues job to run on a pool thread while it holds a slot. Returns false
  // (and drops the job) after Stop.
  bool Submit(std::function<void()> job);

  // Jobs queued or running.
  size_t Outstanding() const;

  // Waits until no job is queued or running; false when time ran out.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

  // Drops the queued jobs, wakes every waiter and joins the threads after
  // their running jobs return. Returns how many queued jobs were dropped.
  size_t Stop();

 private:
  void Run();

  const int slots_;
  mutable std::mutex mu_;
  std::condition_variable slot_cv_;
  std::condition_variable job_cv_;
  mutable std::condition_variable idle_cv_;
  int in_use_ = 0;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lorvane::worker
