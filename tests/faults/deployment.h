// Test harness of the fault suite: the real binary on one data folder beside
// a real Syncthing pair, the smart-HTTP git remote and both engine doubles,
// with the operator's moves (settle through the API, SIGKILL and restart,
// the remote taken down and brought back on its port). Not thread-safe: one
// test thread drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/git_server.h"
#include "integration/process.h"
#include "integration/syncthing_pair.h"
#include "support/lightrag_double.h"
#include "support/owui_double.h"

namespace lorvane::testing {

struct DeploymentOptions {
  std::string tag = "faults";
  // Settings written to the first-run seed on top of the harness's own.
  std::map<std::string, std::string> settings;
};

class Deployment {
 public:
  explicit Deployment(DeploymentOptions options);
  ~Deployment();
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  // Starts Syncthing, the remote and the doubles; "" on success, else why.
  std::string StartPeers();
  // Starts the binary on the data folder and signs in; "" on success.
  std::string StartService();
  // SIGKILL of the binary and a wait for its end.
  void Kill();
  // SIGTERM; the exit code, or nullopt when it did not stop in time.
  std::optional<int> Stop();
  bool Running();
  pid_t pid() const;

  // The git remote down (connections refused) and up again on its port.
  void RemoteDown();
  bool RemoteUp();

  // One API call with the operator's token; the answer's JSON, or null when
  // the call got no answer (connection closed, time-out).
  nlohmann::json Api(const std::string& method, const std::string& path, const std::string& body = "",
                     int timeout_s = 600);
  // Every record of a collection of the record store, through its API.
  std::vector<nlohmann::json> Records(const std::string& collection, const std::string& filter = "");

  // The binary's output of the current run, and of every run before it.
  std::string Output() const;
  std::string AllOutput() const;
  // Waits until the current run's output holds text after offset.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout, size_t offset = 0);
  size_t OutputSize() const;

  // Waits until the member's and the library's folders hold the same files
  // and the watcher has read Syncthing's events up to now.
  bool WaitForSyncthing(std::chrono::milliseconds timeout);

  SyncthingPair& pair() { return pair_; }
  OWUIDouble& owui() { return *owui_; }
  LightRAGDouble& lr() { return *lr_; }
  GitServer& git() { return *git_; }
  std::filesystem::path library() { return pair_.library().folder(); }
  std::filesystem::path member() { return pair_.member().folder(); }
  std::filesystem::path root() const { return pair_.root(); }
  std::filesystem::path bare_repo() const { return pair_.root() / "repos" / "team" / "lib.git"; }
  int runs() const { return runs_; }

 private:
  std::string LogPath(int run) const;

  DeploymentOptions options_;
  SyncthingPair pair_;
  std::unique_ptr<OWUIDouble> owui_;
  std::unique_ptr<LightRAGDouble> lr_;
  std::unique_ptr<GitServer> git_;
  int git_port_ = 0;
  int internal_port_ = 0;
  int server_port_ = 0;
  int runs_ = 0;
  std::string ops_token_, admin_token_;
  std::unique_ptr<ChildProcess> proc_;
};

// Writes every run's output of the binary to <name>.log in the working
// folder, for a look after a failed case.
void KeepLogs(Deployment& d, const std::string& name);

// Writes content to path, making its folders.
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace lorvane::testing
