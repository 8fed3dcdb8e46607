// One-shot timers keyed by a string, served by a single thread that the
// queue owns and joins, and a heap of deadlines rather than a thread per
// timer. Safe to use from several threads.
// Callbacks run on the queue's thread, one at a time and without the queue's
// lock held, so a callback may call Schedule, Cancel or Fire itself.
//
// A queue built on a ManualClock has no thread: time moves when the clock is
// advanced, and RunDue runs what has come due on the calling thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/manual_clock.h"

namespace lorvane::util {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  // An entry taken out of the queue without running it.
  struct Pending {
    std::string key;
    Callback callback;
  };

  // A waiting entry as Snapshot shows it. `due` is the deadline translated to
  // the wall clock at the time of the snapshot.
  struct Scheduled {
    std::string key;
    Clock::time_point deadline;
    std::chrono::system_clock::time_point due;
  };

  // Starts the queue's thread on the steady clock.
  TimerQueue();
  // A queue on clock, which must outlive it; no thread runs callbacks.
  explicit TimerQueue(const ManualClock& clock);
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  // Stops and joins the thread; entries still waiting are dropped without
  // running. Must not run inside one of the queue's callbacks.
  ~TimerQueue();

  // Runs callback once, delay from now, on the queue's thread. An entry with
  // the same key is replaced: its callback will not run and the new deadline
  // counts from now. The callback must not throw.
  void Schedule(std::string key, Clock::duration delay, Callback callback);

  // Removes the entry of key without running it. False when there is none.
  bool Cancel(std::string_view key);

  // Removes the entry of key and runs its callback now on the calling thread.
  // False when there is none.
  bool Fire(std::string_view key);

  // Removes every waiting entry and returns them in deadline order, without
  // running them.
  std::vector<Pending> TakeAll();

  // The waiting entries in deadline order.
  std::vector<Scheduled> Snapshot() const;

  // The number of waiting entries.
  size_t Size() const;

  // Runs on the calling thread, in deadline order, every entry whose
  // deadline has come on the queue's clock, including entries that those
  // callbacks schedule as already due; returns how many ran. Nothing runs
  // after Stop. Meant for a queue on a ManualClock.
  size_t RunDue();

  // Ends the thread once a callback in progress has returned, and joins it
  // (called from a callback, the destructor joins it); nothing fires
  // afterwards. Entries stay in the queue for TakeAll, Fire and Cancel, and
  // Schedule still records new ones. Safe to call more than once.
  void Stop();

 private:
  struct Entry {
    Clock::time_point deadline;
    uint64_t seq;
    Callback callback;
  };
  // A heap slot; it is stale when its key's entry is gone or has a newer seq.
  struct Slot {
    Clock::time_point deadline;
    uint64_t seq;
    std::string key;
  };
  struct Later {
    bool operator()(const Slot& a, const Slot& b) const {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.seq > b.seq;
    }
  };

  Clock::time_point Now() const;
  bool IsStaleLocked(const Slot& slot) const;
  void CompactLocked();
  // Takes the earliest entry out when its deadline has come by now.
  bool PopDueLocked(Clock::time_point now, Callback* callback);
  void Loop();

  const ManualClock* const manual_clock_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<Slot> heap_;  // min-heap on (deadline, seq) under Later
  uint64_t next_seq_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace lorvane::util
