// SharedAnswer: one answer text built at a time per key and shared by the
// requests that ask for it. A request takes a text read at the write
// generation it saw, or read by a build that began after it came (so no
// request gets a state older than its arrival); while a build of its key
// runs it waits for that build, joining it or building next. A text lives
// only as long as some request holds it, so nothing stays in memory between
// bursts. Safe from any thread.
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

  // The text for key, generation being the store's write generation as the
  // request arrived: shared when another request's build fits (see above),
  // else built by build on this thread while the requests that come in the
  // meantime wait for it. A failed build is returned to this caller only;
  // its waiters build again.
  util::Result<Text> Get(std::string_view key, uint64_t generation,
                         const std::function<util::Result<std::string>()>& build);

 private:
  std::mutex mu_;
  std::condition_variable built_;
  // The last text built (or being built) and what it was asked for.
  std::string key_;
  uint64_t generation_ = 0;
  bool building_ = false;
  // Builds begun so far, and the number of the slot's build.
  uint64_t started_ = 0;
  uint64_t build_ = 0;
  std::weak_ptr<const std::string> text_;
  // Requests waiting for the build in flight, and the built text kept for
  // them until the last has taken it.
  int waiting_ = 0;
  Text pinned_;
};

}  // namespace lorvane::server
