/*
 * Keeps timers in two structures under mu_: entries_ holds the live entry of each key, and heap_
 * orders deadlines. Replacing or cancelling a key touches only entries_ and leaves its old slot in
 * the heap, to be recognised by its seq and dropped later. Loop on the queue's thread, or RunDue
 * on the caller's, takes due entries through PopDueLocked and runs each callback with the lock
 * released. An entry leaves entries_ before its callback runs, so it cannot run twice.
 */
#include "util/timer_queue.h"

#include <algorithm>

namespace lorvane::util {

// thread_ is the last member declared, so the mutex, containers and flags that Loop uses exist
// before the thread starts.
TimerQueue::TimerQueue() : thread_(&TimerQueue::Loop, this) {}

TimerQueue::TimerQueue(const ManualClock& clock) : manual_clock_(&clock) {}

TimerQueue::~TimerQueue() {
  Stop();
  // Needed when a callback called Stop: the call in the destructor then returns early, and the
  // thread is still joinable.
  if (thread_.joinable()) thread_.join();
}

void TimerQueue::Schedule(std::string key, Clock::duration delay, Callback callback) {
  Clock::time_point deadline = Now() + delay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Breaks ties between equal deadlines in scheduling order and tells a key's current slot from
    // its older ones.
    uint64_t seq = next_seq_++;
    heap_.push_back(Slot{deadline, seq, key});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    entries_.insert_or_assign(std::move(key), Entry{deadline, seq, std::move(callback)});
    CompactLocked();
  }
  // The new deadline may be earlier than the one the thread is waiting for, so it must wake and
  // compute its wait again.
  cv_.notify_all();
}

// The thread is not woken: at worst it wakes at the cancelled deadline, finds the slot stale and
// waits again.
bool TimerQueue::Cancel(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  CompactLocked();
  return true;
}

bool TimerQueue::Fire(std::string_view key) {
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    callback = std::move(it->second.callback);
    entries_.erase(it);
    CompactLocked();
  }
  // Run after the lock is released, since the callback may call back into the queue and mu_ is not
  // recursive.
  if (callback) callback();
  return true;
}

std::vector<TimerQueue::Pending> TimerQueue::TakeAll() {
  std::map<std::string, Entry, std::less<>> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Emptying both structures in one locked step leaves no entry that the thread could still run;
    // the sorting needs no lock.
    taken.swap(entries_);
    heap_.clear();
  }
  std::vector<std::pair<std::string, Entry>> ordered(std::make_move_iterator(taken.begin()),
                                                     std::make_move_iterator(taken.end()));
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.second.deadline != b.second.deadline ? a.second.deadline < b.second.deadline
                                                  : a.second.seq < b.second.seq;
  });
  std::vector<Pending> out;
  out.reserve(ordered.size());
  for (auto& [key, entry] : ordered) out.push_back(Pending{key, std::move(entry.callback)});
  return out;
}

std::vector<TimerQueue::Scheduled> TimerQueue::Snapshot() const {
  std::vector<std::pair<uint64_t, Scheduled>> ordered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ordered.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) {
      ordered.push_back({entry.seq, Scheduled{key, entry.deadline, {}}});
    }
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.second.deadline != b.second.deadline ? a.second.deadline < b.second.deadline
                                                  : a.first < b.first;
  });
  Clock::time_point mono_now = Now();
  std::chrono::system_clock::time_point wall_now = std::chrono::system_clock::now();
  std::vector<Scheduled> out;
  out.reserve(ordered.size());
  for (auto& [seq, s] : ordered) {
    // The time left on the queue's clock is added to the wall clock: a deadline 5 s ahead shows as
    // 5 s from now, and an overdue one lies in the past.
    s.due = wall_now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           s.deadline - mono_now);
    out.push_back(std::move(s));
  }
  return out;
}

// Counts entries_, not heap_, which may still contain stale slots.
size_t TimerQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void TimerQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    // Set under the lock so that Loop cannot check the flag, miss the notification and then wait
    // for good.
    stopped_ = true;
  }
  cv_.notify_all();
  // A callback that stops its own queue cannot join the thread it runs on;
  // that thread ends once the callback returns and the destructor joins it.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

size_t TimerQueue::RunDue() {
  size_t ran = 0;
  for (;;) {
    Callback callback;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked afresh for each entry, so a callback that calls Stop ends the run, and one that
      // schedules a due entry extends it.
      if (stopped_ || !PopDueLocked(Now(), &callback)) return ran;
    }
    if (callback) callback();
    ++ran;
  }
}

TimerQueue::Clock::time_point TimerQueue::Now() const {
  return manual_clock_ != nullptr ? manual_clock_->Now() : Clock::now();
}

bool TimerQueue::PopDueLocked(Clock::time_point now, Callback* callback) {
  // Once this loop ends, the front slot, if any, is live. Loop relies on that when it takes its
  // next wait from heap_.front().
  while (!heap_.empty() && IsStaleLocked(heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
  }
  if (heap_.empty() || heap_.front().deadline > now) return false;
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  std::string key = std::move(heap_.back().key);
  heap_.pop_back();
  // The lookup cannot miss, because the front slot was just found not to be stale.
  auto it = entries_.find(key);
  *callback = std::move(it->second.callback);
  entries_.erase(it);
  return true;
}

// If a key was scheduled with seq 3 and again with seq 7, its slot with seq 3 is stale and the
// other is live.
bool TimerQueue::IsStaleLocked(const Slot& slot) const {
  auto it = entries_.find(slot.key);
  return it == entries_.end() || it->second.seq != slot.seq;
}

void TimerQueue::CompactLocked() {
  // Replaced and cancelled entries leave stale slots behind; rebuild the heap
  // once they outnumber the live ones, so memory follows the live count.
  if (heap_.size() <= 2 * entries_.size() + 64) return;
  // With 10 live entries this is reached at 85 slots; the fixed 64 keeps small queues from
  // rebuilding often.
  heap_.clear();
  heap_.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) heap_.push_back(Slot{entry.deadline, entry.seq, key});
  std::make_heap(heap_.begin(), heap_.end(), Later{});
}

void TimerQueue::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    Callback callback;
    if (PopDueLocked(Clock::now(), &callback)) {
      lock.unlock();
      if (callback) callback();
      callback = nullptr;  // release what the callback holds before relocking
      lock.lock();
      // Checks stopped_ again and takes the next due entry before waiting.
      continue;
    }
    if (heap_.empty()) {
      // Neither wait needs a predicate: after any wake-up, even a spurious one, the loop checks
      // the flag and the heap again.
      cv_.wait(lock);
    } else {
      // A copy: the heap may reallocate while the lock is released.
      const Clock::time_point deadline = heap_.front().deadline;
      cv_.wait_until(lock, deadline);
    }
  }
}

}  // namespace lorvane::util
