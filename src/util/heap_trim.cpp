/*
 * Reads the process's resident size and trims the heap once that size has grown far enough past a
 * stored mark.
 */
#include "util/heap_trim.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace lorvane::util {

size_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

HeapTrimmer::HeapTrimmer(size_t growth, std::function<size_t()> resident, std::function<void()> trim)
    : growth_(growth), resident_(std::move(resident)), trim_(std::move(trim)) {
  if (!trim_) trim_ = [] { ::malloc_trim(0); };
}

bool HeapTrimmer::Tick() {
  const size_t now = resident_();
  if (now == 0) return false;
  // A size below the mark becomes the new mark, so growth is measured from the lowest point since.
  // This also keeps the unsigned subtraction below from wrapping.
  if (!marked_ || now < mark_) {
    mark_ = now;
    marked_ = true;
    return false;
  }
  if (now - mark_ <= growth_) return false;
  Trim();
  return true;
}

void HeapTrimmer::Trim() {
  trim_();
  mark_ = resident_();
  marked_ = true;
}

}  // namespace lorvane::util
