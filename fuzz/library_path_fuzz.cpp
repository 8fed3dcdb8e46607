// The library path confinement, over a small tree that holds links out of
// the library, a link inside it and a pipe. Properties: an accepted path is
// the root and the input joined, has no empty, "." or ".." segment, and
// what it names (when it exists) lies below the root; an opened file is a
// regular file below the root.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "filefilter/library_path.h"
#include "fuzz_support.h"
#include "util/strings.h"

namespace {

std::string Real(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

const std::string& Root() {
  static const std::string root = [] {
    const std::string base = lorvane::fuzz::ScratchDir();
    const std::string lib = base + "/library";
    for (const std::string& dir : {lib, lib + "/docs", lib + "/docs/sub", lib + "/中文", base + "/outside"}) {
      if (::mkdir(dir.c_str(), 0700) != 0) std::abort();
    }
    lorvane::fuzz::WriteFile(lib + "/docs/a.md", "# a\n");
    lorvane::fuzz::WriteFile(lib + "/docs/sub/b.md", "# b\n");
    lorvane::fuzz::WriteFile(lib + "/中文/c.md", "# c\n");
    lorvane::fuzz::WriteFile(base + "/outside/secret.md", "secret\n");
    if (::symlink("../outside", (lib + "/out").c_str()) != 0 ||
        ::symlink(base.c_str(), (lib + "/docs/abs").c_str()) != 0 ||
        ::symlink("a.md", (lib + "/docs/link.md").c_str()) != 0 ||
        ::mkfifo((lib + "/docs/pipe").c_str(), 0600) != 0) {
      std::abort();
    }
    return lib;
  }();
  return root;
}

bool Below(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view rel(reinterpret_cast<const char*>(data), size);
  const std::string& root = Root();
  static const std::string real_root = Real(root);

  const bool plain = lorvane::filefilter::CheckRelPath(rel).has_value();
  auto resolved = lorvane::filefilter::ResolveLibraryPath(root, rel);
  FUZZ_CHECK(!resolved || plain);
  if (resolved) {
    FUZZ_CHECK(resolved->path == root + "/" + std::string(rel));
    for (const std::string& segment : lorvane::util::Split(rel, '/')) {
      FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
    }
    if (resolved->exists) FUZZ_CHECK(Below(Real(resolved->path), real_root));
  }
  auto file = lorvane::filefilter::OpenLibraryFile(root, rel);
  FUZZ_CHECK(!file || resolved);
  if (file) {
    FUZZ_CHECK(S_ISREG(file->info.st_mode));
    FUZZ_CHECK(Below(Real("/proc/self/fd/" + std::to_string(file->fd.get())), real_root));
  }
  return 0;
}
