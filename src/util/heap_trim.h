// Returning the allocator's free memory to the system when the process has
// grown: glibc keeps what a burst of work freed in its arenas, and only a
// trim hands those pages back.
#pragma once

#include <cstddef>
#include <functional>

namespace lorvane::util {

// Resident bytes of this process (from /proc/self/statm); 0 when unknown.
size_t ResidentBytes();

// Decides, on each Tick, whether to trim: when the resident size is more
// than growth above the size left by the last trim (or by the first Tick).
// A trim that gives nothing back raises the mark, so live memory is not
// trimmed again and again. Not thread-safe: one caller ticks.
class HeapTrimmer {
 public:
  explicit HeapTrimmer(size_t growth, std::function<size_t()> resident = ResidentBytes,
                       std::function<void()> trim = nullptr);
  // True when it trimmed.
  bool Tick();
  // Trims now (after the caller freed much of its own) and sets the mark.
  void Trim();

 private:
  const size_t growth_;
  std::function<size_t()> resident_;
  std::function<void()> trim_;
  size_t mark_ = 0;
  bool marked_ = false;
};

}  // namespace lorvane::util
