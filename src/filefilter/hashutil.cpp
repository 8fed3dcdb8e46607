/*
 * Computes the SHA-256 of a regular file as lowercase hex, streaming it through one buffer so that
 * memory use stays bounded whatever the file size. FileSHA256 checks the opened descriptor rather
 * than the path, so the file examined is the file hashed. Descriptor and digest context are
 * released by their owners on every return.
 */
#include "filefilter/hashutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "filefilter/fd_guard.h"
#include "filefilter/sys_error.h"

namespace lorvane::filefilter {
namespace {

// Reads this much at a time; small files get a buffer just above their size.
constexpr size_t kMaxBuffer = 1024 * 1024;
constexpr size_t kMinBuffer = 4096;

const EVP_MD* Sha256() {
  // Fetched once: an implicit fetch on every digest costs a lookup per file.
  static const EVP_MD* md = [] {
    // A failed fetch yields null; EVP_sha256 then stands in. The result is kept for the life of
    // the process and shared by all calls, so it must not be freed.
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

util::Result<std::string> FileSHA256(std::string_view file_path) {
  // Must precede the open: c_str() ends at the first NUL, so a path holding one would name a
  // different file.
  if (auto st = CheckNoNul(file_path); !st) return util::Fail(st.error());
  const std::string p(file_path);
  // O_NONBLOCK keeps a pipe from hanging the open; it is refused below.
  FdGuard guard(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!guard) return util::Fail(SysError("open", file_path, errno));
  const int fd = guard.get();

  struct stat info;
  if (::fstat(fd, &info) != 0) return util::Fail(SysError("stat", file_path, errno));
  // Opening a directory read-only succeeds, so it is turned away here with the error a read would
  // give.
  if (S_ISDIR(info.st_mode)) return util::Fail(SysError("read", file_path, EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "read {}: not a regular file", file_path));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Sha256(), nullptr) != 1) {
    return util::Fail(util::Errorf("sha256 {}: digest init failed", file_path));
  }

  // The extra byte leaves room beyond the stated size: 10000 bytes get a 10001-byte buffer, 100
  // bytes get 4096, and 5 MiB is read in 1 MiB pieces.
  const size_t size = std::clamp(static_cast<size_t>(info.st_size) + 1, kMinBuffer, kMaxBuffer);
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(size);
  while (true) {
    ssize_t n = ::read(fd, buf.get(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(SysError("read", file_path, errno));
    }
    // Only a zero read ends the loop, so short reads are harmless and the size from fstat never
    // limits what is hashed.
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) {
      return util::Fail(util::Errorf("sha256 {}: digest update failed", file_path));
    }
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return util::Fail(util::Errorf("sha256 {}: digest final failed", file_path));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * len, '\0');
  for (unsigned int i = 0; i < len; i++) {
    // High nibble first: byte 0xAF becomes "af", and 32 digest bytes give 64 characters.
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace lorvane::filefilter
