// SharedAnswer: one answer text built at a time and shared by the requests
// that ask for the same key while the store is unchanged. A request joins a
// build in flight, or takes a text still held by another request, only when
// both were asked at the same write generation; otherwise it builds its own.
// A text lives only as long as some request holds it, so nothing stays in
// memory between bursts. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lorvane::server {

class SharedAnswer {
 public:
  using Text = std::shared_ptr<const std::string>;

  // The text for key at generation: shared when another request built or is
  // building it at the same generation, else built by build on this thread
  // (the other requests of that key and generation wait for it). A failed
  // build is returned to this caller only; its waiters build again.
  util::Result<Text> Get(std::string_view key, uint64_t generation,
                         const std::function<util::Result<std::string>()>& build);

 private:
  std::mutex mu_;
  std::condition_variable built_;
  // The last text built (or being built) and what it was asked for.
  std::string key_;
  uint64_t generation_ = 0;
  bool building_ = false;
  std::weak_ptr<const std::string> text_;
  // Requests waiting for the build in flight, and the built text kept for
  // them until the last has taken it.
  int waiting_ = 0;
  Text pinned_;
};

}  // namespace lorvane::server
