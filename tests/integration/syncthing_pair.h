// Test helper: real Syncthing instances on loopback sharing one folder "lib".
// The "library" instance sits beside the service; the "member" instance
// stands for a team member's laptop. Discovery, relays, NAT, usage and crash
// reporting and upgrades are off and the instances only know each other's
// static 127.0.0.1 addresses. Every process is stopped by its PID and the
// temporary folder removed when the helper goes away.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "process.h"
#include "support/http_test_client.h"

namespace lorvane::testing {

// The full path of name found on PATH, or "".
inline std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

// Polls pred every 50 ms until it holds (true) or timeout passes (false).
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

class SyncthingInstance {
 public:
  SyncthingInstance(std::string name, std::filesystem::path root)
      : name_(std::move(name)),
        home_(root / (name_ + "-home")),
        folder_(root / name_),
        gui_port_(FreePort()),
        listen_port_(FreePort()),
        api_key_("key-" + name_ + "-" + std::to_string(::getpid()) + "-" + std::to_string(gui_port_)) {}
  ~SyncthingInstance() { Stop(); }

  const std::string& name() const { return name_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path config_xml() const { return home_ / "config.xml"; }
  int listen_port() const { return listen_port_; }
  const std::string& api_key() const { return api_key_; }
  const std::string& device_id() const { return device_id_; }
  std::string short_id() const { return device_id_.substr(0, 7); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(gui_port_); }

  // Makes the key pair and the device ID; "" on success, else the reason.
  std::string Generate(const std::string& binary) {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(folder_ / ".stfolder");
    binary_ = binary;
    ChildProcess gen({binary_, "generate", "--home", home_.string(), "--no-default-folder"}, Env(),
                     (home_ / "generate.log").string());
    if (!gen.WaitForOutput("Device ID: ", std::chrono::seconds(30))) return "generate: " + gen.Output();
    gen.Stop(SIGTERM, std::chrono::seconds(10));
    std::string out = gen.Output();
    size_t at = out.find("Device ID: ");
    device_id_ = out.substr(at + 11, out.find_first_of("\r\n", at) - at - 11);
    return device_id_.size() == 63 ? "" : "bad device id in: " + out;
  }

  // Writes config.xml for sharing "lib" with peer.
  void WriteConfig(const SyncthingInstance& peer, bool watch_folder) const {
    std::ofstream(config_xml()) << R"(<configuration version="36">
    <folder id="lib" label="lib" path=")" << folder_.string()
                                << R"(" type="sendreceive" rescanIntervalS="3600" fsWatcherEnabled=")"
                                << (watch_folder ? "true" : "false") << R"(" fsWatcherDelayS="1" ignorePerms="false" autoNormalize="true">
        <filesystemType>basic</filesystemType>
        <device id=")" << device_id_ << R"(" introducedBy=""></device>
        <device id=")" << peer.device_id_ << R"(" introducedBy=""></device>
        <order>alphabetic</order>
        <markerName>.stfolder</markerName>
    </folder>
    <device id=")" << device_id_ << R"(" name=")" << name_ << R"(" compression="metadata" introducer="false">
        <address>dynamic</address>
    </device>
    <device id=")" << peer.device_id_ << R"(" name=")" << peer.name_ << R"(" compression="metadata" introducer="false">
        <address>tcp://127.0.0.1:)" << peer.listen_port_ << R"(</address>
    </device>
    <gui enabled="true" tls="false" debugging="false">
        <address>127.0.0.1:)" << gui_port_ << R"(</address>
        <apikey>)" << api_key_ << R"(</apikey>
    </gui>
    <options>
        <listenAddress>tcp://127.0.0.1:)" << listen_port_ << R"(</listenAddress>
        <globalAnnounceServer></globalAnnounceServer>
        <globalAnnounceEnabled>false</globalAnnounceEnabled>
        <localAnnounceEnabled>false</localAnnounceEnabled>
        <relaysEnabled>false</relaysEnabled>
        <natEnabled>false</natEnabled>
        <stunServer></stunServer>
        <stunKeepaliveStartS>0</stunKeepaliveStartS>
        <stunKeepaliveMinS>0</stunKeepaliveMinS>
        <startBrowser>false</startBrowser>
        <urAccepted>-1</urAccepted>
        <autoUpgradeIntervalH>0</autoUpgradeIntervalH>
        <crashReportingEnabled>false</crashReportingEnabled>
        <reconnectionIntervalS>1</reconnectionIntervalS>
        <announceLANAddresses>false</announceLANAddresses>
    </options>
</configuration>
)";
  }

  // Starts the instance and waits until its REST API answers.
  bool Start() {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{binary_, "serve", "--home", home_.string(), "--no-browser", "--no-restart",
                                 "--no-upgrade", "--no-default-folder"},
        Env(), (home_ / ("serve-" + std::to_string(++runs_) + ".log")).string());
    return WaitUntil([&] { return Get("/rest/system/status").has_value(); }, std::chrono::seconds(30));
  }

  void Stop() {
    if (process_) process_->Stop(SIGTERM, std::chrono::seconds(15));
    process_.reset();
  }

  std::string Log() const { return process_ ? process_->Output() : ""; }

  // The body of a 200 answer to GET path, or nullopt.
  std::optional<std::string> Get(const std::string& path) const {
    lorvane::testing::TestClient c("127.0.0.1", gui_port_);
    c.set_read_timeout(10);
    auto res = c.Get(path, {{"X-API-Key", api_key_}});
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
  }
  bool Post(const std::string& path) const {
    lorvane::testing::TestClient c("127.0.0.1", gui_port_);
    c.set_read_timeout(10);
    auto res = c.Post(path, {{"X-API-Key", api_key_}}, "", "text/plain");
    return res && res->status == 200;
  }

  // Asks for an immediate scan of "lib" instead of waiting for the watcher.
  bool Scan() const { return Post("/rest/db/scan?folder=lib"); }

  bool ConnectedTo(const SyncthingInstance& peer) const {
    auto body = Get("/rest/system/connections");
    if (!body) return false;
    auto doc = nlohmann::json::parse(*body, nullptr, false);
    if (!doc.is_object() || !doc["connections"].contains(peer.device_id_)) return false;
    return doc["connections"][peer.device_id_].value("connected", false);
  }

  // The id of the newest event, or 0.
  int64_t NewestEventID() const {
    auto body = Get("/rest/events?since=0&limit=1&timeout=1");
    if (!body) return 0;
    auto doc = nlohmann::json::parse(*body, nullptr, false);
    if (!doc.is_array() || doc.empty()) return 0;
    return doc.back().value("id", int64_t{0});
  }

 private:
  std::map<std::string, std::string> Env() const {
    return {{"STNOUPGRADE", "1"}, {"STNODEFAULTFOLDER", "1"}, {"HOME", home_.string()}};
  }

  std::string name_;
  std::filesystem::path home_, folder_;
  int gui_port_, listen_port_;
  std::string api_key_;
  std::string device_id_;
  std::string binary_;
  int runs_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

class SyncthingPair {
 public:
  explicit SyncthingPair(const std::string& tag)
      : root_(MakeRoot(tag)), library_("library", root_), member_("member", root_) {}
  ~SyncthingPair() {
    library_.Stop();
    member_.Stop();
    std::filesystem::remove_all(root_);
  }

  SyncthingInstance& library() { return library_; }
  SyncthingInstance& member() { return member_; }
  const std::filesystem::path& root() const { return root_; }

  // Generates both, starts both and waits until they are connected; "" on
  // success, else what went wrong.
  std::string Start() {
    std::string binary = FindOnPath("syncthing");
    if (binary.empty()) return "syncthing is not installed (Debian package syncthing)";
    for (auto* inst : {&library_, &member_}) {
      if (auto err = inst->Generate(binary); !err.empty()) return err;
    }
    library_.WriteConfig(member_, false);
    member_.WriteConfig(library_, true);
    // The library folder is also a git working tree; its repository stays
    // local, as in a real deployment.
    std::ofstream(library_.folder() / ".stignore") << "/.git\n";
    for (auto* inst : {&library_, &member_}) {
      if (!inst->Start()) return inst->name() + " did not start: " + inst->Log();
    }
    if (!WaitUntil([&] { return library_.ConnectedTo(member_); }, std::chrono::seconds(30))) {
      return "instances did not connect: " + library_.Log();
    }
    return "";
  }

 private:
  static std::filesystem::path MakeRoot(const std::string& tag) {
    auto root = std::filesystem::temp_directory_path() / ("lv_st_" + tag + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root;
  }

  std::filesystem::path root_;
  SyncthingInstance library_;
  SyncthingInstance member_;
};

}  // namespace lorvane::testing
