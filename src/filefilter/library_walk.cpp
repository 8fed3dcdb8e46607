/*
 * Lists the library's regular files in one recursive pass and later reads chosen ones through
 * folder handles. WalkLibrary opens the root and lets Walk fill a LibraryListing, in which folders
 * form a tree by parent index and files point at their folder. LibraryReader takes that listing,
 * rebuilds the chain of folders for a file from the indexes, and keeps the chain open so that
 * neighbouring files share it. Read hashes the content and runs the white-space test over the same
 * buffer. Trouble below the root is recorded in the listing, while the reader returns an error per
 * file.
 */
#include "filefilter/library_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "filefilter/filecheck.h"
#include "filefilter/sys_error.h"
#include "filefilter/unicode_space.h"

namespace lorvane::filefilter {
namespace {

constexpr size_t kMaxBuffer = 1024 * 1024;
constexpr size_t kMinBuffer = 4096;
// A UTF-8 character has at most four bytes, so an unfinished one has at most three.
constexpr size_t kMaxCarry = 3;  // bytes of a character split across reads

struct Child {
  std::string name;
  bool is_dir;
};

// An empty prefix adds no slash: "" and "a.md" give "a.md", "notes" and "a.md" give "notes/a.md".
std::string Join(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out(prefix);
  out.push_back('/');
  out.append(name);
  return out;
}

class Walk {
 public:
  Walk(std::string root, const PathRules& rules, LibraryListing& out)
      : root_(std::move(root)), rules_(rules), out_(out) {}

  // Lists the folder open as dir_fd (taken over) with index dir and relative
  // path prefix.
  void Dir(int dir_fd, size_t dir, const std::string& prefix) {
    // On success the stream owns dir_fd and closedir releases it; on failure it is still ours to
    // close. errno is saved first because close may change it.
    DIR* d = fdopendir(dir_fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(dir_fd);
      unread(prefix, err);
      return;
    }
    std::vector<Child> children;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared here and after the calls in the loop that may set it.
    errno = 0;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // The entry's type from the listing itself; stat only where the file
      // system does not give it.
      bool is_dir = e->d_type == DT_DIR;
      bool is_reg = e->d_type == DT_REG;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno != ENOENT) out_.errors.push_back(SysError("lstat", full(Join(prefix, name)), errno).text());
          errno = 0;
          continue;  // gone since it was listed
        }
        is_dir = S_ISDIR(st.st_mode);
        is_reg = S_ISREG(st.st_mode);
      }
      if (is_dir) {
        if (name != ".git") children.push_back({std::move(name), true});
      } else if (is_reg) {
        children.push_back({std::move(name), false});
      }
      errno = 0;
    }
    if (errno != 0) out_.errors.push_back(SysError("readdir", full(prefix), errno).text());
    // Sorting is by name within one folder, with files and folders mixed. Folder "a" comes before
    // file "a.md", so "a/z.md" is listed before "a.md", although plain comparison of the full
    // paths would put "a.md" first.
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    for (Child& c : children) {
      std::string rel = Join(prefix, c.name);
      if (!c.is_dir) {
        const Admission verdict = AdmitPath(rel, rules_);
        if (verdict == Admission::kInternal || verdict == Admission::kIgnored) {
          ++out_.excluded;
          continue;
        }
        out_.files.push_back({dir, std::move(c.name), std::move(rel), verdict});
        continue;
      }
      // Opened from the parent's handle, so d must stay open until its children are done, and the
      // walk holds one descriptor per level. A folder replaced by a link since the listing fails
      // here and is noted as unread.
      int fd = openat(dirfd(d), c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno != ENOENT) unread(rel, errno);
        continue;
      }
      // Added only once the folder is open, and before the descent, so its index is the last one
      // and a parent's index is always below its child's.
      out_.dirs.push_back({dir, std::move(c.name)});
      Dir(fd, out_.dirs.size() - 1, rel);
    }
    closedir(d);
  }

 private:
  std::string full(std::string_view rel) const { return rel.empty() ? root_ : Join(root_, rel); }
  // The root has the empty relative path, which WalkLibrary uses to recognise that the root itself
  // failed.
  void unread(const std::string& rel, int err) {
    out_.errors.push_back(SysError("open", full(rel), err).text());
    out_.unread_dirs.push_back(rel);
  }

  std::string root_;
  const PathRules& rules_;
  LibraryListing& out_;
};

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Looked up once and kept for the life of the process, which spares each file a fresh algorithm
// lookup; initialisation of a local static is thread-safe.
const EVP_MD* Sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

// The high half of each byte comes first: 0x3f becomes "3f", and the 32 bytes of a SHA-256 become
// 64 digits.
std::string Hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * len, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace

util::Result<LibraryListing> WalkLibrary(const std::string& root, const PathRules& rules) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::Fail(SysError("open", root, errno));
  LibraryListing out;
  // Must come before the walk, because index 0 stands for the root and ends the climb in dirFd.
  out.dirs.push_back({0, ""});
  Walk(root, rules, out).Dir(fd, 0, "");
  // Only the root has an empty path, and it is the first folder opened, so looking at the front
  // entry is enough.
  if (!out.unread_dirs.empty() && out.unread_dirs.front().empty()) {
    return util::Fail(util::Error(out.errors.front(), util::ErrorKind::kIO));
  }
  return out;
}

// The slash test keeps siblings apart: an unread "notes" covers "notes/a.md" but neither
// "notes2/a.md" nor "notes" itself.
bool BelowUnreadDir(const LibraryListing& listing, std::string_view rel_path) {
  for (const std::string& dir : listing.unread_dirs) {
    if (rel_path.size() > dir.size() && rel_path.starts_with(dir) && rel_path[dir.size()] == '/') return true;
  }
  return false;
}

LibraryReader::LibraryReader(std::string root, const LibraryListing& listing)
    : root_(std::move(root)), listing_(listing) {}

std::string LibraryReader::fullPath(std::string_view rel) const { return Join(root_, rel); }

// Keeps the part of the open chain that the wanted folder shares and opens the rest. With a=1,
// a/b=2 and c=3, going from folder 2 to folder 3 turns the chain 0,1,2 into 0,3: the root stays
// open, the other two go. The descriptor returned still belongs to open_ and is good only until
// the next call.
util::Result<int> LibraryReader::dirFd(size_t dir) {
  // The folders from the root down to dir.
  std::vector<size_t> chain;
  for (size_t d = dir; d != 0; d = listing_.dirs[d].parent) chain.push_back(d);
  chain.push_back(0);
  std::reverse(chain.begin(), chain.end());
  size_t keep = 0;
  while (keep < open_.size() && keep < chain.size() && open_[keep].first == chain[keep]) ++keep;
  open_.resize(keep);
  if (open_.empty()) {
    FdGuard fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return util::Fail(SysError("open", root_, errno));
    open_.emplace_back(0, std::move(fd));
  }
  std::string rel;
  for (size_t i = 1; i < chain.size(); ++i) {
    // Built for the folders already open too, so that an error names the full path.
    rel = Join(rel, listing_.dirs[chain[i]].name);
    if (i < open_.size()) continue;
    FdGuard fd(::openat(open_.back().second.get(), listing_.dirs[chain[i]].name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int err = errno;
      // A link in the folder's place can show up as either code, because O_NOFOLLOW and
      // O_DIRECTORY both reject it.
      if (err == ELOOP || err == ENOTDIR) {
        return util::Fail(util::Errorf(util::ErrorKind::kUnauthorized, "open {}: no longer a folder", fullPath(rel)));
      }
      return util::Fail(SysError("open", fullPath(rel), err));
    }
    // Added only after a successful open, so after a failure open_ still holds a valid chain from
    // the root for the next call.
    open_.emplace_back(chain[i], std::move(fd));
  }
  return open_.back().second.get();
}

util::Result<FileContent> LibraryReader::Read(size_t file_index) {
  const LibraryListing::File& f = listing_.files[file_index];
  auto dir = dirFd(f.dir);
  if (!dir) return util::Fail(dir.error());
  const std::string path = fullPath(f.rel_path);
  // O_NONBLOCK: a pipe swapped in since the listing must not hang the open.
  FdGuard fd(::openat(*dir, f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return util::Fail(util::Errorf(util::ErrorKind::kUnauthorized, "open {}: symbolic link", path));
    return util::Fail(SysError("open", path, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return util::Fail(SysError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) {
    return util::Fail(util::Errorf(util::ErrorKind::kUnauthorized, "read {}: not a regular file", path));
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  FileContent out;
  // Taken before the content is read and cut to microseconds: a fraction of .234567891 s becomes
  // .234567 s.
  out.mtime = util::TimePoint(std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Sha256(), nullptr) != 1) {
    return util::Fail(util::Errorf("sha256 {}: digest init failed", path));
  }
  // The empty test looks at files up to the limit only, like IsContentEmpty.
  bool all_space = info.st_size <= kEmptyCheckLimit;
  // A 10-byte file gets 4096 bytes, a 5000-byte file 5001, and a 10 MiB file is read in pieces of
  // 1 MiB.
  const size_t size = std::clamp(static_cast<size_t>(info.st_size) + 1, kMinBuffer, kMaxBuffer);
  auto buf = std::make_unique_for_overwrite<char[]>(kMaxCarry + size);
  size_t carry = 0;
  int64_t total = 0;
  while (true) {
    // New bytes land behind the carried ones, which is why the buffer has kMaxCarry bytes to
    // spare.
    ssize_t n = ::read(fd.get(), buf.get() + carry, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    // Hashes the new bytes only; the carried ones were hashed in the round that read them.
    if (EVP_DigestUpdate(ctx.get(), buf.get() + carry, static_cast<size_t>(n)) != 1) {
      return util::Fail(util::Errorf("sha256 {}: digest update failed", path));
    }
    total += n;
    if (!all_space) continue;
    // The file may have grown since fstat, so the limit is tested again on the bytes actually
    // read.
    if (total > kEmptyCheckLimit) {
      all_space = false;
      carry = 0;
      continue;
    }
    size_t tail = 0;
    const std::string_view piece(buf.get(), carry + static_cast<size_t>(n));
    switch (ScanSpaceOnly(piece, &tail)) {
      case SpaceScan::kNotSpace:
        all_space = false;
        carry = 0;
        break;
      case SpaceScan::kAllSpace:
        carry = 0;
        break;
      case SpaceScan::kIncomplete:
        // Moves the unfinished character to the front. If a read ends after E3 80 of the
        // ideographic space E3 80 80, carry is 2 and the next piece starts with the whole
        // character.
        std::copy(piece.end() - tail, piece.end(), buf.get());
        carry = tail;
        break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return util::Fail(util::Errorf("sha256 {}: digest final failed", path));
  }
  out.sha256 = Hex(digest, len);
  // The count of bytes hashed, not st_size, so size and hash agree even when the file changes
  // during the read.
  out.size = total;
  // A character cut off by the end of the file is invalid UTF-8: content.
  out.empty = all_space && carry == 0;
  return out;
}

}  // namespace lorvane::filefilter
