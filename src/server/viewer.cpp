#include "server/viewer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "util/strings.h"

namespace lorvane::server {
namespace {

util::Error AccessDenied() { return util::Error("access denied", util::ErrorKind::kUnauthorized); }
util::Error FileNotFound() { return util::Error("file not found", util::ErrorKind::kNotFound); }

bool IsWithin(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return util::StartsWith(path, "/");
  return path.size() > root.size() && util::StartsWith(path, root) && path[root.size()] == '/';
}

// realpath(3) as a string; "" when the path does not resolve.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// The path the kernel holds for an open descriptor, or "" without /proc.
std::string DescriptorPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The real path of the library root, resolved again only when the folder
// that the root names changes (a different device or inode).
std::string RealRoot(const std::string& clean_root) {
  struct Cached {
    std::string root;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string real;
  };
  static std::mutex mu;
  static Cached cached;
  struct stat st {};
  if (::stat(clean_root.c_str(), &st) != 0) return "";
  {
    std::lock_guard<std::mutex> lock(mu);
    if (cached.root == clean_root && cached.dev == st.st_dev && cached.ino == st.st_ino) {
      return cached.real;
    }
  }
  std::string real = RealPath(clean_root);
  if (real.empty()) return "";
  std::lock_guard<std::mutex> lock(mu);
  cached = Cached{clean_root, st.st_dev, st.st_ino, real};
  return real;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

ViewerTarget ParseViewerTarget(std::string_view param) {
  if (util::StartsWith(param, "/")) param.remove_prefix(1);
  ViewerTarget t;
  if (util::StartsWith(param, "raw/")) {
    t.raw = true;
    param.remove_prefix(4);
  }
  t.rel_path = std::string(param);
  return t;
}

std::string_view ViewerContentType(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      std::string ext = util::ToLowerAscii(path.substr(i));
      if (ext == ".md" || ext == ".mdown" || ext == ".markdown") return "markdown";
      break;
    }
  }
  return "text";
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

util::Result<std::shared_ptr<http::FileBody>> OpenLibraryFile(std::string_view root, std::string_view rel) {
  // A NUL would cut the path short at the system call.
  if (rel.find('\0') != std::string_view::npos) return util::Fail(FileNotFound());
  std::string clean_root = CleanPath(root);
  std::string joined = CleanPath(std::string(root) + "/" + std::string(rel));
  if (!IsWithin(joined, clean_root)) return util::Fail(AccessDenied());

  // The lexical check alone would follow a link inside the library to a
  // file outside it, so the real path is checked too. The file is first
  // opened as a bare handle (no device is opened, nothing read) and the
  // check and the read both go through that handle, so the path cannot be
  // swapped in between.
  int handle = ::open(joined.c_str(), O_PATH | O_CLOEXEC);
  if (handle < 0) return util::Fail(FileNotFound());
  FdCloser close_handle(handle);
  std::string real = DescriptorPath(handle);
  if (real.empty()) real = RealPath(joined);
  std::string real_root = RealRoot(clean_root);
  if (real.empty() || real_root.empty() || !IsWithin(real, real_root)) {
    return util::Fail(AccessDenied());
  }
  struct stat st {};
  if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return util::Fail(FileNotFound());

  char reopen[64];
  std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", handle);
  int fd = ::open(reopen, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return util::Fail(FileNotFound());
  return std::make_shared<http::FileBody>(fd, static_cast<uint64_t>(st.st_size));
}

util::Result<std::string> ReadLibraryFile(std::string_view root, std::string_view rel) {
  auto file = OpenLibraryFile(root, rel);
  if (!file) return util::Fail(file.error());
  int fd = (*file)->fd();
  std::string content;
  content.reserve(static_cast<size_t>((*file)->size()));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(FileNotFound());
    }
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace lorvane::server
