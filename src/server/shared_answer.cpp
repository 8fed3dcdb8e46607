#include "server/shared_answer.h"

namespace lorvane::server {

util::Result<SharedAnswer::Text> SharedAnswer::Get(std::string_view key, uint64_t generation,
                                                   const std::function<util::Result<std::string>()>& build) {
  std::unique_lock lock(mu_);
  for (;;) {
    const bool same = key_ == key && generation_ == generation;
    if (!same) break;
    if (building_) {
      waiting_++;
      built_.wait(lock, [&] { return !building_; });
      if (--waiting_ == 0) pinned_.reset();
      continue;
    }
    if (Text held = text_.lock()) return held;
    break;
  }
  if (building_) {
    // The slot builds another key or generation: build alone, unshared.
    lock.unlock();
    auto text = build();
    if (!text) return util::Fail(text.error());
    return std::make_shared<const std::string>(std::move(*text));
  }
  key_.assign(key);
  generation_ = generation;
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
