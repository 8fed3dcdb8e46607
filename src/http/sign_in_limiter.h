// Brute-force defence of a password sign-in. Each client address may fail a
// set number of times within a window, then it is refused until the window
// has passed. Failures of all addresses together also have a budget; once
// it is spent, only addresses without a recent failure may still try, so
// guessing spread over many addresses slows to one try per address and
// window while a correct password from a fresh address still gets in.
// Memory is bounded. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lorvane::http {

class SignInLimiter {
 public:
  struct Options {
    int max_failures = 10;
    std::chrono::steady_clock::duration window = std::chrono::minutes(10);
    int overall_failures = 100;
    size_t max_tracked = 10000;
  };

  SignInLimiter();
  explicit SignInLimiter(Options options);

  // True when client may try a password now.
  bool Allowed(const std::string& client);
  // Counts a wrong password (or unknown account) from client.
  void Failed(const std::string& client);
  // Forgets client's failures.
  void Succeeded(const std::string& client);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int failures = 0;
    Clock::time_point window_start;
  };
  bool Expired(const Entry& e, Clock::time_point now) const { return now - e.window_start >= options_.window; }
  void RollOverall(Clock::time_point now);

  Options options_;
  std::mutex mu_;
  Entry overall_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace lorvane::http
