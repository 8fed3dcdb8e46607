// A fixed set of threads that run submitted jobs in order of arrival. The
// number of threads never grows; jobs wait in the queue while all are busy.
// Submit and Stop are safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lorvane::http {

class HandlerPool {
 public:
  explicit HandlerPool(size_t threads);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues job; false once Stop has begun (the job is not run).
  bool Submit(std::function<void()> job);
  // Runs every queued job to its end, then joins the threads.
  void Stop();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lorvane::http
