// Test helper: a child process with its own environment, its output captured
// to a file, stopped by PID when the helper goes away (or by the system
// when the test process dies first).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"

namespace lorvane::testing {

class ChildProcess {
 public:
  // Starts argv[0] with the current environment plus env (an empty value
  // removes the variable); stdout and stderr go to log_path.
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
               std::string log_path)
      : log_path_(std::move(log_path)) {
    const pid_t parent = getpid();
    // The death signal follows the forking thread, not the process: only
    // a child of the main thread asks for it.
    const bool from_main_thread = gettid() == parent;
    pid_ = fork();
    if (pid_ == 0) {
      // A test or bench killed midway (a timeout, ^C) takes its child with
      // it instead of leaving a service running on.
      if (from_main_thread) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
      }
      for (const auto& [k, v] : env) {
        if (v.empty()) unsetenv(k.c_str());
        else setenv(k.c_str(), v.c_str(), 1);
      }
      int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  std::string Output() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Waits until the output contains text (true) or the process ends or the
  // time is up (false).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Output().find(text) != std::string::npos) return true;
      if (HasExited()) return Output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool HasExited() {
    if (exited_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
    return exited_;
  }

  // Sends sig and waits for the exit; returns the exit code, or nullopt when
  // it did not exit normally in time.
  std::optional<int> Stop(int sig, std::chrono::milliseconds timeout) {
    if (!HasExited()) kill(pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!HasExited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited_ || !WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace lorvane::testing
