// A one-shot stop signal that long-running loops wait on. Raise() may be called
// from any thread and more than once; only the first call has an effect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lorvane::util {

class StopSignal {
 public:
  void Raise() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }

  bool Raised() const {
    std::lock_guard<std::mutex> lock(mu_);
    return raised_;
  }

  // Waits up to d; returns true when the signal is (or becomes) raised.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [this] { return raised_; });
  }

  void Wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace lorvane::util
