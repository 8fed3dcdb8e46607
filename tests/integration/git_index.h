// Test helper: reads a working tree's git index through the git command
// line, so the check does not go through the library the service uses. The
// machine's own git configuration is kept out.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace lorvane::testing {

// Runs git with args (no shell); its standard output, or nullopt when it
// cannot start or exits with a non-zero status. Spawned without running
// code between fork and exec, so it is safe while other threads run.
inline std::optional<std::string> RunGit(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-c", "safe.directory=*", "-c", "core.quotepath=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw_argv;
  for (auto& a : argv) raw_argv.push_back(a.data());
  raw_argv.push_back(nullptr);

  std::vector<std::string> env = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "GIT_", 4) != 0) env.emplace_back(*e);
  }
  std::vector<char*> raw_env;
  for (auto& e : env) raw_env.push_back(e.data());
  raw_env.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, raw_argv.data(), raw_env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// One staged path: file mode, blob id, merge stage, and git's record of the
// file's stat data at staging time (which changes whenever it is staged
// again after the file was rewritten).
struct IndexEntry {
  std::string mode;
  std::string blob;
  std::string stage;
  std::string stat;
  bool operator==(const IndexEntry&) const = default;
};

inline void PrintTo(const IndexEntry& e, std::ostream* os) {
  *os << e.mode << " " << e.blob << " " << e.stage << "\n" << e.stat;
}

// The index of the repository whose working tree is work_tree, by path;
// nullopt when git cannot read it.
inline std::optional<std::map<std::string, IndexEntry>> ReadIndex(const std::filesystem::path& work_tree) {
  auto out = RunGit({"-C", work_tree.string(), "ls-files", "--stage", "--debug"});
  if (!out) return std::nullopt;
  std::map<std::string, IndexEntry> entries;
  IndexEntry* current = nullptr;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (current == nullptr) return std::nullopt;
      current->stat += line + "\n";
      continue;
    }
    // "<mode> <blob> <stage>\t<path>"
    size_t tab = line.find('\t');
    std::istringstream head(line.substr(0, tab == std::string::npos ? 0 : tab));
    IndexEntry e;
    if (tab == std::string::npos || !(head >> e.mode >> e.blob >> e.stage)) return std::nullopt;
    current = &(entries[line.substr(tab + 1)] = e);
  }
  return entries;
}

// The blob id git gives the bytes of file.
inline std::string BlobOf(const std::filesystem::path& file) {
  auto out = RunGit({"hash-object", "--no-filters", "--", file.string()});
  if (!out) return "";
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return *out;
}

// Whether the repository in work_tree has any commit.
inline bool HasCommit(const std::filesystem::path& work_tree) {
  return RunGit({"-C", work_tree.string(), "rev-parse", "--verify", "-q", "HEAD"}).has_value();
}

}  // namespace lorvane::testing
