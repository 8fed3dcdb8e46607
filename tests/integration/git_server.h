// Test helper: the smart-HTTP git remote (tests/doubles/git_http_server.py,
// `git http-backend` behind basic authentication) as a child process on a
// free loopback port, stopped by PID.
#pragma once

#include "support/tests_dir.h"
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "process.h"
#include "support/http_test_client.h"
#include "util/strings.h"

namespace lorvane::testing {

// The test server: one process serving the bare repositories below root.
class GitServer {
 public:
  // root holds the bare repositories; basic authentication with user and
  // password; log receives the server's output. port 0 picks a free one.
  GitServer(const std::string& root, const std::string& log, const std::string& user, const std::string& password,
            int push_delay_ms = 0, int port = 0) {
    const std::filesystem::path script = DoubleScript("git_http_server.py");
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{Python(), script.string(), "--root", root, "--user", user,
                                 "--password", password, "--push-delay-ms", std::to_string(push_delay_ms),
                                 "--port", std::to_string(port)},
        std::map<std::string, std::string>{}, log);
    if (proc_->WaitForOutput("READY ", std::chrono::seconds(10))) {
      std::string out = proc_->Output();
      size_t at = out.find("READY ");
      if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + 6);
    }
  }
  ~GitServer() { Stop(); }

  void Stop() {
    if (proc_) proc_->Stop(SIGTERM, std::chrono::seconds(5));
    proc_.reset();
  }
  int port() const { return port_; }
  std::string URL(const std::string& repo) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + repo;
  }
  nlohmann::json Stats() const {
    TestClient c("127.0.0.1", port_);
    auto res = c.Get("/_stats");
    return res ? nlohmann::json::parse(res->body) : nlohmann::json::object();
  }

 private:
  // python3 as found on PATH.
  static std::string Python() {
    const char* path = std::getenv("PATH");
    for (const std::string& dir : util::Split(path ? path : "/usr/bin:/bin", ':')) {
      std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / "python3";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "python3";
  }

  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

}  // namespace lorvane::testing
