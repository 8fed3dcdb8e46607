#include "filefilter/filecheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "filefilter/fd_guard.h"
#include "filefilter/sys_error.h"
#include "filefilter/unicode_space.h"

namespace lorvane::filefilter {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxCarry = 3;  // bytes of a character split across reads

}  // namespace

util::Result<bool> IsContentEmpty(std::string_view path) {
  if (auto st = CheckNoNul(path); !st) return util::Fail(st.error());
  const std::string p(path);
  struct stat info;
  if (::stat(p.c_str(), &info) != 0) return util::Fail(SysError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return false;
  if (info.st_size == 0) return true;
  if (info.st_size > kEmptyCheckLimit) return false;

  // O_NONBLOCK: should the path have been swapped for a pipe since the stat,
  // opening it must not hang; the fstat below then answers "not a file".
  FdGuard fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return util::Fail(SysError("open", path, errno));
  if (::fstat(fd.get(), &info) != 0) return util::Fail(SysError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return false;

  const size_t chunk = std::min(kChunk, static_cast<size_t>(info.st_size) + 1);
  auto buf = std::make_unique_for_overwrite<char[]>(kMaxCarry + chunk);
  size_t carry = 0;
  int64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd.get(), buf.get() + carry, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    total += n;
    if (total > kEmptyCheckLimit) return false;  // grew past the limit since the stat
    size_t tail;
    const std::string_view piece(buf.get(), carry + static_cast<size_t>(n));
    switch (ScanSpaceOnly(piece, &tail)) {
      case SpaceScan::kNotSpace:
        return false;
      case SpaceScan::kAllSpace:
        carry = 0;
        break;
      case SpaceScan::kIncomplete:
        std::copy(piece.end() - tail, piece.end(), buf.get());
        carry = tail;
        break;
    }
  }
  // A character cut off by the end of the file is invalid UTF-8.
  return carry == 0;
}

}  // namespace lorvane::filefilter
