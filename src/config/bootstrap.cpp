/*
 * Finds the few values needed before the stored settings can be opened. Environment variables win,
 * then for the data folder the env file, then defaults placed relative to the executable. An empty
 * value counts as unset throughout.
 */
#include "config/bootstrap.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "config/envfile.h"
#include "util/clean_path.h"

namespace lorvane::config {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  // "/app/bin/x" gives "/app/bin"; for "/x" the slash itself is kept.
  return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

util::Result<Bootstrap> LoadBootstrap() {
  Bootstrap b;
  std::string exe_dir = ExecutableDir();
  b.EnvFilePath = Env("LORVANE_ENV_FILE");
  if (b.EnvFilePath.empty()) {
    b.EnvFilePath = exe_dir.empty() ? "config/lorvane.env" : util::CleanPath(exe_dir + "/../config/lorvane.env");
  }
  b.RecordBaseDataDir = Env("RECORDBASE_DATA_DIR");
  // Needs EnvFilePath, so that must be settled first.
  if (b.RecordBaseDataDir.empty()) b.RecordBaseDataDir = ReadEnvFileValue(b.EnvFilePath, "RECORDBASE_DATA_DIR");
  if (b.RecordBaseDataDir.empty()) {
    b.RecordBaseDataDir = exe_dir.empty() ? "rb_data" : util::CleanPath(exe_dir + "/../rb_data");
  }
  b.RecordBaseInternalAddr = Env("RECORDBASE_INTERNAL_ADDR");
  if (b.RecordBaseInternalAddr.empty()) b.RecordBaseInternalAddr = "127.0.0.1:8090";
  return b;
}

}  // namespace lorvane::config
