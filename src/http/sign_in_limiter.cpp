/*
 * Counts failed password attempts per client address and over all addresses together, in fixed
 * windows under one mutex. A caller asks Allowed before checking a password and then reports the
 * outcome through Failed or Succeeded; Allowed itself records no attempt.
 */
#include "http/sign_in_limiter.h"

#include <iterator>

namespace lorvane::http {

SignInLimiter::SignInLimiter() : SignInLimiter(Options{}) {}

SignInLimiter::SignInLimiter(Options options) : options_(options) { overall_.window_start = Clock::now(); }

void SignInLimiter::RollOverall(Clock::time_point now) {
  if (Expired(overall_, now)) overall_ = Entry{0, now};
}

bool SignInLimiter::Allowed(const std::string& client) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  RollOverall(now);
  const bool budget_spent = overall_.failures >= options_.overall_failures;
  auto it = entries_.find(client);
  if (it != entries_.end() && Expired(it->second, now)) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    // An address the table had no room for counts as failing once the
    // budget is spent.
    return !(budget_spent && entries_.size() >= options_.max_tracked);
  }
  if (it->second.failures >= options_.max_failures) return false;
  // With the default options, a client with 3 failures of its own may try until the overall count
  // reaches 100.
  return !budget_spent;
}

void SignInLimiter::Failed(const std::string& client) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  RollOverall(now);
  ++overall_.failures;
  auto it = entries_.find(client);
  if (it == entries_.end()) {
    if (entries_.size() >= options_.max_tracked) {
      std::erase_if(entries_, [&](const auto& e) { return Expired(e.second, now); });
      // With no expired entry to drop, this failure counts only in overall_.
      if (entries_.size() >= options_.max_tracked) return;
    }
    it = entries_.emplace(client, Entry{0, now}).first;
  } else if (Expired(it->second, now)) {
    it->second = Entry{0, now};
  }
  ++it->second.failures;
}

void SignInLimiter::Succeeded(const std::string& client) {
  std::lock_guard lock(mu_);
  // overall_ keeps its count, so a success does not give budget back.
  entries_.erase(client);
}

}  // namespace lorvane::http
