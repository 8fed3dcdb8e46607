// Test helper: the Open WebUI double (tests/doubles/owui_double.py) as a
// child process on a free loopback port, with its control routes.
#pragma once

#include "support/tests_dir.h"
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/process.h"
#include "support/http_test_client.h"

namespace lorvane::testing {

class OWUIDouble {
 public:
  // Starts the double with key as its bearer key; log_dir holds its output.
  OWUIDouble(const std::string& key, const std::filesystem::path& log_dir) {
    namespace fs = std::filesystem;
    fs::path script = DoubleScript("owui_double.py");
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", script.string(), "--key", key, "--port", "0"},
        std::map<std::string, std::string>{}, (log_dir / "owui_double.log").string());
    if (proc_->WaitForOutput("READY ", std::chrono::seconds(10))) {
      std::string out = proc_->Output();
      port_ = std::stoi(out.substr(out.find("READY ") + 6));
    }
  }
  ~OWUIDouble() {
    if (proc_) proc_->Stop(SIGTERM, std::chrono::seconds(5));
  }

  bool Ready() const { return port_ > 0; }
  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  nlohmann::json Post(const std::string& path, const nlohmann::json& body) const {
    TestClient cli("127.0.0.1", port_);
    auto res = cli.Post(path, body.dump(), "application/json");
    if (!res) return nlohmann::json();
    return nlohmann::json::parse(res->body, nullptr, false);
  }
  // Settings of the double: processing_delay_ms, processing_outcome, ...
  void Config(const nlohmann::json& values) const { Post("/_control/config", values); }
  // The next count calls of route fail as described (status, delay_ms, drop,
  // drop_after, share, hold, hold_after).
  void Fault(const std::string& route, nlohmann::json fault) const {
    fault["route"] = route;
    Post("/_control/fault", fault);
  }
  // Waits until count calls of route are held by a "hold" or "hold_after"
  // fault; false at the timeout.
  bool WaitHeld(const std::string& route, int count = 1, int timeout_ms = 10000) const {
    TestClient cli("127.0.0.1", port_);
    nlohmann::json body = {{"route", route}, {"count", count}, {"timeout_ms", timeout_ms}};
    auto res = cli.Post("/_control/wait_held", body.dump(), "application/json");
    return res && res->status == 200;
  }
  // Lets every held call of route go on.
  void Release(const std::string& route) const { Post("/_control/release", {{"route", route}}); }
  // A processed file that someone put into the store (attached or not).
  std::string SeedFile(const std::string& filename, const std::string& content, bool attach) const {
    return Post("/_control/file", {{"filename", filename}, {"content", content}, {"attach", attach}})
        .value("id", "");
  }
  void ResetStats() const { Post("/_control/reset_stats", nlohmann::json::object()); }
  nlohmann::json State() const {
    TestClient cli("127.0.0.1", port_);
    auto res = cli.Get("/_state");
    if (!res) return nlohmann::json();
    return nlohmann::json::parse(res->body, nullptr, false);
  }
  // The file names held in the store, and those attached to the first
  // knowledge base.
  std::vector<std::string> StoreNames() const {
    std::vector<std::string> out;
    nlohmann::json st = State();
    for (const auto& f : st["files"]) out.push_back(f["filename"]);
    return out;
  }
  std::vector<std::string> KnowledgeNames() const {
    nlohmann::json st = State();
    std::map<std::string, std::string> names;
    for (const auto& f : st["files"]) names[f["id"]] = f["filename"];
    std::vector<std::string> out;
    std::string kb = st["knowledge_bases"][0]["id"];
    for (const auto& id : st["knowledge"][kb]) out.push_back(names[id.get<std::string>()]);
    return out;
  }
  int Requests() const { return State().value("requests", 0); }

 private:
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

}  // namespace lorvane::testing
