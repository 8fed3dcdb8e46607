// Throughput of the file hash against the openssl command line tool on the
// same file, and of the path rules on a large batch of paths.
//
// Usage: bench_filefilter_bench [hash_file_size_mib]   (default 1024)

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filefilter/filefilter.h"
#include "filefilter/hashutil.h"

// Main runs two measurements in turn. BenchHash writes one large file, hashes it in this process
// and through a spawned openssl, and compares the best times only if both digests agree.
// BenchPathRules then builds a list of rules and a batch of paths in memory and times the filter
// over them. The path part runs even when the hash part failed, but the hash part alone decides
// the exit code from there. environ has to be declared by the program itself; posix_spawnp hands
// it on to openssl.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace ff = lorvane::filefilter;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

bool WriteFile(const std::string& path, size_t mib) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1024 * 1024);
  // A fixed start gives the same file on every run. It must not be zero, because shifts and xors
  // of zero stay zero and the file would hold nothing else.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t m = 0; m < mib && out; m++) {
    // Each step fills 8 bytes, and 1,048,576 divides evenly by 8, so the last copy ends exactly at
    // the end of the block.
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::copy_n(reinterpret_cast<const char*>(&x), 8, block.data() + i);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return static_cast<bool>(out);
}

// Runs "openssl dgst -sha256 <path>" and returns the hex digest it printed,
// or "" on failure.
std::string OpensslDigest(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // The arguments reach openssl without a shell, so the path needs no quoting. The list must end
  // with a null pointer.
  const char* argv[] = {"openssl", "dgst", "-sha256", path.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // read below reports the end only when no write end is open. If the parent kept its own, the
  // loop would wait forever after openssl has finished.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // pid is set only by a successful spawn, so this return has to come before waitpid.
  if (rc != 0) return "";
  int status = 0;
  // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
  // exit. It also collects the child, so no zombie stays behind.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  // openssl prints the file name, then "= " and the digest. Searching from the back finds the
  // right place even if the path itself contains "= ".
  size_t eq = out.rfind("= ");
  if (eq == std::string::npos) return "";
  std::string hex = out.substr(eq + 2);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return hex;
}

int BenchHash(const std::filesystem::path& dir, size_t mib) {
  const std::string file = (dir / "hash.bin").string();
  if (!WriteFile(file, mib)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }
  // Larger than any real time, so the first round always replaces it. Keeping the lower of two
  // rounds drops one that other work slowed down.
  double best_ours = 1e300, best_openssl = 1e300;
  std::string ours_hex, openssl_hex;
  for (int round = 0; round < 2; round++) {
    auto t0 = Clock::now();
    auto r = ff::FileSHA256(file);
    double s = Seconds(t0);
    if (!r) {
      std::fprintf(stderr, "FileSHA256: %s\n", r.error().text().c_str());
      return 1;
    }
    ours_hex = *r;
    best_ours = std::min(best_ours, s);

    t0 = Clock::now();
    // This time includes starting the process and reading its output, a cost that weighs less the
    // larger the file is.
    openssl_hex = OpensslDigest(file);
    s = Seconds(t0);
    if (openssl_hex.empty()) {
      std::fprintf(stderr, "openssl dgst failed\n");
      return 1;
    }
    best_openssl = std::min(best_openssl, s);
  }
  std::filesystem::remove(file);
  if (ours_hex != openssl_hex) {
    std::fprintf(stderr, "digests differ: %s vs %s\n", ours_hex.c_str(), openssl_hex.c_str());
    return 1;
  }
  // Size over best time: 1,024 MiB in 0.5 s gives 2048 MiB/s. A ratio above 1 means FileSHA256 was
  // the faster one.
  const double ours = static_cast<double>(mib) / best_ours;
  const double openssl = static_cast<double>(mib) / best_openssl;
  std::printf("filesha256_file_size: %zu MiB\n", mib);
  std::printf("filesha256_throughput: %.0f MiB/s\n", ours);
  std::printf("openssl_dgst_throughput: %.0f MiB/s\n", openssl);
  std::printf("filesha256_vs_openssl: %.2f x\n", ours / openssl);
  return 0;
}

void BenchPathRules() {
  const char* regex = R"(\.(tmp|bak|swp|sync-conflict-.*)$)";
  std::string list = "# folders and files the team keeps out\n";
  for (int i = 0; i < 10; i++) list += "private" + std::to_string(i) + "/\n";
  for (int i = 0; i < 10; i++) list += "docs/archive" + std::to_string(i) + "\n";
  for (int i = 0; i < 10; i++) list += "draft" + std::to_string(i) + ".md\n";
  for (int i = 0; i < 10; i++) list += "*.tmp" + std::to_string(i) + ".md\n";
  for (int i = 0; i < 8; i++) list += "notes/202" + std::to_string(i) + "-?""?-*.md\n";
  list += "\n";

  std::vector<std::string> paths;
  paths.reserve(100000);
  for (int i = 0; i < 100000; i++) {
    std::string p = "团队/dept" + std::to_string(i % 40) + "/";
    // Folder numbers run up to 11 but the list stops at 9, so some of these paths miss their rule:
    // i = 20 gives private8, which is listed, and i = 10 gives private10, which is not. Case 1
    // replaces the team prefix, so its paths begin with docs/ as the rules do.
    switch (i % 10) {
      case 0: p += "private" + std::to_string(i % 12) + "/"; break;
      case 1: p = "docs/archive" + std::to_string(i % 12) + "/"; break;
      case 2: p += ".obsidian/"; break;
      default: break;
    }
    p += "file" + std::to_string(i) + (i % 7 == 0 ? ".tmp" : ".md");
    paths.push_back(std::move(p));
  }

  size_t excluded = 0;
  double best = 1e300;
  for (int round = 0; round < 3; round++) {
    // Reset for each round, so the printed count is that of one pass and not of three.
    excluded = 0;
    auto t0 = Clock::now();
    for (const auto& p : paths) excluded += ff::ShouldFilterWithIgnore(p, regex, list) ? 1 : 0;
    best = std::min(best, Seconds(t0));
  }
  std::printf("shouldfilterwithignore_paths: %zu paths\n", paths.size());
  std::printf("shouldfilterwithignore_excluded: %zu paths\n", excluded);
  std::printf("shouldfilterwithignore_throughput: %.0f paths/s\n", static_cast<double>(paths.size()) / best);
  std::printf("shouldfilterwithignore_latency: %.0f ns\n", best * 1e9 / static_cast<double>(paths.size()));
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 1024;
  if (argc > 1) {
    char* end = nullptr;
    unsigned long v = std::strtoul(argv[1], &end, 10);
    // Refuses text without digits, text with something after the number such as "12x", and zero,
    // which would leave nothing to hash.
    if (end == argv[1] || *end != '\0' || v == 0) {
      std::fprintf(stderr, "usage: %s [hash_file_size_mib]\n", argv[0]);
      return 2;
    }
    mib = v;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "lv-ffbench-XXXXXX").string();
  // mkdtemp writes the real name over the X characters in place, so tmpl names the new folder from
  // here on.
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  int rc = BenchHash(dir, mib);
  std::error_code ec;
  // The overload with an error code does not throw, so a failed removal cannot keep the path rules
  // from running.
  std::filesystem::remove_all(dir, ec);
  BenchPathRules();
  return rc;
}
