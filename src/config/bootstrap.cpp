#include "config/bootstrap.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "config/envfile.h"

namespace lorvane::config {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

util::Result<Bootstrap> LoadBootstrap() {
  Bootstrap b;
  std::string exe_dir = ExecutableDir();
  b.EnvFilePath = Env("LORVANE_ENV_FILE");
  if (b.EnvFilePath.empty()) {
    b.EnvFilePath = exe_dir.empty() ? "config/lorvane.env" : CleanPath(exe_dir + "/../config/lorvane.env");
  }
  b.RecordBaseDataDir = Env("RECORDBASE_DATA_DIR");
  if (b.RecordBaseDataDir.empty()) b.RecordBaseDataDir = ReadEnvFileValue(b.EnvFilePath, "RECORDBASE_DATA_DIR");
  if (b.RecordBaseDataDir.empty()) {
    b.RecordBaseDataDir = exe_dir.empty() ? "rb_data" : CleanPath(exe_dir + "/../rb_data");
  }
  b.RecordBaseInternalAddr = Env("RECORDBASE_INTERNAL_ADDR");
  if (b.RecordBaseInternalAddr.empty()) b.RecordBaseInternalAddr = "127.0.0.1:8090";
  return b;
}

}  // namespace lorvane::config
