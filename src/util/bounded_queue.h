// A first-in first-out queue of fixed capacity. Producers wait while it is
// full, consumers while it is empty. Safe to use from several threads.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "util/stop_signal.h"

namespace lorvane::util {

template <class T>
class BoundedQueue {
 public:
  // A capacity of 0 is taken as 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends item, waiting while the queue is full. False when the queue is
  // closed; item is moved from only when it was queued.
  template <class U = T>
    requires std::constructible_from<T, U&&>
  bool Push(U&& item) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    return AppendLocked(lock, std::forward<U>(item));
  }

  // Appends item when there is room now; false when full or closed.
  template <class U = T>
    requires std::constructible_from<T, U&&>
  bool TryPush(U&& item) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    return AppendLocked(lock, std::forward<U>(item));
  }

  // Like Push, but gives up with false once timeout has passed.
  template <class U = T, class Rep, class Period>
    requires std::constructible_from<T, U&&>
  bool PushFor(U&& item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!not_full_.wait_for(lock, timeout,
                            [this] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    return AppendLocked(lock, std::forward<U>(item));
  }

  // Takes the oldest item, waiting while the queue is empty. nullopt once the
  // queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return TakeLocked(lock);
  }

  // Like Pop, but also gives nullopt as soon as stop is raised, even when
  // items are waiting (they stay for TryPop). A raise is noticed within
  // kStopPollInterval, since the signal cannot wake this queue itself.
  std::optional<T> Pop(const StopSignal& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (stop.Raised()) return std::nullopt;
      if (closed_ || !items_.empty()) return TakeLocked(lock);
      not_empty_.wait_for(lock, kStopPollInterval);
    }
  }

  // Takes the oldest item if there is one, without waiting; items pushed
  // before Close are still returned.
  std::optional<T> TryPop() {
    std::unique_lock<std::mutex> lock(mu_);
    return TakeLocked(lock);
  }

  // Refuses further pushes and wakes every waiting producer and consumer.
  // Items already queued can still be popped.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

  static constexpr std::chrono::milliseconds kStopPollInterval{50};

 private:
  template <class U>
  bool AppendLocked(std::unique_lock<std::mutex>& lock, U&& item) {
    if (closed_) return false;
    items_.emplace_back(std::forward<U>(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace lorvane::util
