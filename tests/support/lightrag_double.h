// Test helper: the LightRAG double (tests/doubles/lightrag_double.py) as a
// child process on a free loopback port, with its control and state routes.
#pragma once

#include "support/tests_dir.h"
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/process.h"
#include "support/http_test_client.h"

namespace lorvane::testing {

class LightRAGDouble {
 public:
  // Starts the double; log_path receives its output. An empty api_key turns
  // authentication off.
  LightRAGDouble(const std::string& log_path, const std::string& api_key,
                 std::vector<std::string> extra = {}) {
    const std::filesystem::path script =
        DoubleScript("lightrag_double.py");
    std::vector<std::string> argv{Python(), script.string(), "--api-key", api_key};
    for (auto& a : extra) argv.push_back(std::move(a));
    proc_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, log_path);
    if (proc_->WaitForOutput("READY ", std::chrono::seconds(10))) {
      const std::string out = proc_->Output();
      size_t at = out.find("READY ");
      if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + 6);
    }
  }
  ~LightRAGDouble() {
    if (proc_) proc_->Stop(SIGTERM, std::chrono::seconds(5));
  }
  LightRAGDouble(const LightRAGDouble&) = delete;
  LightRAGDouble& operator=(const LightRAGDouble&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // POST /_control with body; true when the double took it.
  bool Control(const nlohmann::json& body) const { return Post("/_control", body); }
  // Adds a document directly (file_path, text, optional status).
  bool Seed(const nlohmann::json& body) const { return Post("/_seed", body); }

  // GET /_state (with the request log when log is set).
  nlohmann::json State(bool log = false) const {
    TestClient c("127.0.0.1", port_);
    auto res = c.Get(log ? "/_state?log=1" : "/_state");
    if (!res || res->status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // Waits until count requests whose path starts with prefix are held by a
  // "hold" or "hold_after" fault; false at the timeout.
  bool WaitHeld(const std::string& prefix, int count = 1, int timeout_ms = 10000) const {
    return Post("/_wait_held", {{"path", prefix}, {"count", count}, {"timeout_ms", timeout_ms}});
  }
  // Lets the held requests whose path starts with prefix go on.
  bool Release(const std::string& prefix) const { return Control({{"release", prefix}}); }

  // The state's request count for "METHOD /route".
  int Requests(const std::string& key) const {
    nlohmann::json s = State();
    return s["requests"].value(key, 0);
  }

 private:
  static std::string Python() {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      std::filesystem::path c = std::filesystem::path(p.substr(start, end - start)) / "python3";
      if (::access(c.c_str(), X_OK) == 0) return c.string();
      start = end + 1;
    }
    return "python3";
  }

  bool Post(const std::string& route, const nlohmann::json& body) const {
    TestClient c("127.0.0.1", port_);
    auto res = c.Post(route, body.dump(), "application/json");
    return res && res->status == 200;
  }

  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

}  // namespace lorvane::testing
