/*
 * Turns bytes into a loose Git blob on disk. The id is hashed first and fixes the final path; only
 * when that path is missing are header and data deflated, written to a temporary file and renamed.
 * Calls share no memory, so concurrent writers of one blob meet only in the file system.
 */
#include "gitman/loose_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "gitman/git_handle.h"

namespace lorvane::gitman::detail {
namespace {

// Reads errno, so it must run before close or unlink can overwrite it.
util::Error IOError(std::string_view what, const std::string& path) {
  return util::Errorf(util::ErrorKind::kIO, "{} {}: {}", what, path, std::strerror(errno));
}

// zlib stream of the loose object: "blob <size>\0" followed by data. Level
// 1, as git itself writes loose objects.
util::Result<std::vector<unsigned char>> Deflate(std::string_view header, std::string_view data) {
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) return util::Fail("deflate init failed");
  // Room for the worst case of header plus data, so neither deflate call runs short of output.
  std::vector<unsigned char> out(deflateBound(&z, header.size() + data.size()) + 64);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(header.data()));
  z.avail_in = static_cast<uInt>(header.size());
  int rc = deflate(&z, Z_NO_FLUSH);
  if (rc == Z_OK) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    rc = deflate(&z, Z_FINISH);
  }
  const size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return util::Fail("deflate failed");
  out.resize(produced);
  return out;
}

}  // namespace

util::Result<git_oid> WriteLooseBlob(const std::string& objects_dir, std::string_view data) {
  git_oid id;
  if (int rc = git_odb_hash(&id, data.data(), data.size(), GIT_OBJECT_BLOB); rc < 0) {
    return util::Fail(LastGitError(rc));
  }
  // An id starting 3fa9 is stored as 3f/a9 and the remaining digits.
  const std::string hex = OidHex(id);
  const std::string dir = objects_dir + hex.substr(0, 2);
  const std::string final_path = dir + "/" + hex.substr(2);
  if (::access(final_path.c_str(), F_OK) == 0) return id;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return util::Fail(IOError("mkdir", dir));

  const std::string header = fmt::format("blob {}", data.size()) + std::string(1, '\0');
  auto packed = Deflate(header, data);
  if (!packed) return util::Fail(packed.error());
  // Created in the target folder so that the rename stays on one file system; mkstemp replaces the
  // X's in place.
  std::string tmp = dir + "/tmp_obj_XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return util::Fail(IOError("create", tmp));
  const unsigned char* p = packed->data();
  size_t left = packed->size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      util::Error e = IOError("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return util::Fail(e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A delayed write error can surface here, before the object gets its final name.
  if (::close(fd) != 0) {
    util::Error e = IOError("close", tmp);
    ::unlink(tmp.c_str());
    return util::Fail(e);
  }
  ::chmod(tmp.c_str(), 0444);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    util::Error e = IOError("rename", final_path);
    ::unlink(tmp.c_str());
    // Another writer may have stored the same content meanwhile, which counts as success.
    if (::access(final_path.c_str(), F_OK) == 0) return id;
    return util::Fail(e);
  }
  return id;
}

}  // namespace lorvane::gitman::detail
