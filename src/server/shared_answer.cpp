#include "server/shared_answer.h"

namespace lorvane::server {

util::Result<SharedAnswer::Text> SharedAnswer::Get(std::string_view key, uint64_t generation,
                                                   const std::function<util::Result<std::string>()>& build) {
  std::unique_lock lock(mu_);
  const uint64_t arrived = started_;
  // A build shows this request's state when it read at the generation the
  // request saw, or began reading after the request came.
  auto current = [&] { return generation_ == generation || build_ > arrived; };
  while (key_ == key && building_) {
    waiting_++;
    built_.wait(lock, [&] { return !building_; });
    Text held;
    if (key_ == key && current()) held = text_.lock();
    if (--waiting_ == 0) pinned_.reset();
    if (held) return held;
  }
  if (key_ == key && current()) {
    if (Text held = text_.lock()) return held;
  }
  if (building_) {
    // The slot builds another key: build alone, unshared.
    lock.unlock();
    auto text = build();
    if (!text) return util::Fail(text.error());
    return std::make_shared<const std::string>(std::move(*text));
  }
  key_.assign(key);
  generation_ = generation;
  build_ = ++started_;
  building_ = true;
  text_.reset();
  lock.unlock();

  auto text = build();
  Text shared;
  if (text) shared = std::make_shared<const std::string>(std::move(*text));
  lock.lock();
  building_ = false;
  text_ = shared;
  // Kept until every waiter has taken it; a failure leaves nothing to take.
  if (waiting_ > 0) pinned_ = shared;
  lock.unlock();
  built_.notify_all();
  if (!text) return util::Fail(text.error());
  return shared;
}

}  // namespace lorvane::server
