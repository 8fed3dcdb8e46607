// A fixed budget of slots for one engine, and a pool of as many threads that
// runs queued jobs, each while holding one slot. A caller can also hold a
// slot on its own thread (Acquire/Release, RunHere). The number of threads
// never grows with the number of jobs. Safe to use from many threads.
//
// Two ways in: Submit(task, stop) reserves a slot before it hands the task
// over (it waits while every slot is taken: the dispatcher's back-pressure);
// Post(job) queues at once, and the job takes its slot when a pool thread
// picks it up (batches larger than the budget).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/stop_signal.h"
#include "worker/task.h"

namespace lorvane::worker {

class SlotPool {
 public:
  using Runner = std::function<void(const Task&)>;

  // slots of 0 count as 1; run is called for every task given to Submit.
  // No thread runs before Start or the first Submit/Post.
  explicit SlotPool(size_t slots, Runner run = nullptr);
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;
  // Stop().
  ~SlotPool();

  // Starts the pool's threads; idempotent, and a no-op once stopped.
  void Start();

  // Waits until a slot is free, reserves it and hands task to a pool thread.
  // False when stop was raised first or the pool is stopped.
  bool Submit(Task task, const util::StopSignal& stop);

  // Queues job to run on a pool thread while it holds a slot; never waits.
  // False (the job is dropped) once stopped.
  bool Post(std::function<void()> job);

  // Takes one slot on the calling thread, waiting while all are taken;
  // false once stopped.
  bool Acquire();
  void Release();

  // Runs fn on the calling thread while holding one slot (waits for it);
  // runs after Stop too.
  void RunHere(const std::function<void()>& fn);

  // Ends the threads once their current job is done; jobs handed over but
  // not started are dropped, and waiters wake. Returns how many were
  // dropped. Idempotent.
  size_t Stop();

  size_t slots() const { return slots_; }
  // Slots taken at this moment (running, reserved for a handed task, or
  // held by a caller).
  size_t Busy() const;
  // Jobs queued or running on the pool's threads.
  size_t Outstanding() const;
  // Waits until no job is queued or running; false when time ran out.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct Job {
    std::function<void()> fn;
    bool holds_slot = false;  // reserved by Submit
  };

  void startLocked();
  // Under mu_.
  std::optional<Job> takeRunnable();
  void Loop();

  const size_t slots_;
  Runner run_;
  mutable std::mutex mu_;
  std::condition_variable slot_cv_;
  std::condition_variable job_cv_;
  mutable std::condition_variable idle_cv_;
  std::deque<Job> jobs_;
  size_t in_use_ = 0;
  size_t reserved_queued_ = 0;  // jobs_ entries whose slot Submit reserved
  size_t running_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lorvane::worker
