// A fixed pool of slots for one engine: a task runs only while it holds a
// slot, on one of the pool's own threads (as many as slots), or on the
// caller's thread through RunHere. The number of threads never grows with
// the number of tasks. Safe to use from several threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/stop_signal.h"
#include "worker/task.h"

namespace lorvane::worker {

class SlotPool {
 public:
  using Runner = std::function<void(const Task&)>;

  // slots of 0 count as 1; run is called for every submitted task.
  SlotPool(size_t slots, Runner run);
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;
  // Waits for the tasks in progress, drops tasks not yet started.
  ~SlotPool();

  // Starts the pool's threads; idempotent.
  void Start();

  // Waits until a slot is free, then hands task to a pool thread. False
  // when stop was raised first or the pool is stopped.
  bool Submit(Task task, const util::StopSignal& stop);

  // Runs fn on the calling thread while holding one slot (waits for it).
  void RunHere(const std::function<void()>& fn);

  // Ends the threads once their current task is done; tasks handed over
  // but not started are dropped. Idempotent.
  void Stop();

  size_t slots() const { return slots_; }
  // Slots taken at this moment (running or handed over).
  size_t Busy() const;

 private:
  void Loop();

  const size_t slots_;
  Runner run_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> handed_;
  size_t busy_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lorvane::worker
