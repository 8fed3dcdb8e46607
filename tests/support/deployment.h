// Test harness of the tests that run the whole service: the real binary on
// one data folder beside a real Syncthing pair, the smart-HTTP git remote
// and both engine doubles, with the operator's moves (calls through the
// operations API, the record store's records, SIGTERM, SIGKILL and restart,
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
  // Names the temporary folder of the run.
  std::string tag = "deployment";
  // First-run settings on top of the harness's own (peers' addresses and
  // credentials, one-second debounce, urgent and LightRAG poll windows).
  std::map<std::string, std::string> settings;
  // Also seeds gitea_api_url with the remote's version route, so that the
  // prober reaches the remote instead of the catalog's default host.
  bool probe_remote = false;
  // Read time-out of an API call, and how long Stop() waits for the exit.
  int api_timeout_s = 600;
  std::chrono::seconds stop_timeout{120};
};

class Deployment {
 public:
  explicit Deployment(DeploymentOptions options);
  ~Deployment();
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  // Starts Syncthing, the doubles and the remote (an empty bare repository
  // team/lib.git); "" on success, else why (Syncthing's reason holds "not
  // installed" when it is missing).
  std::string StartPeers();
  // Starts the binary on the data folder and signs in; "" on success, else
  // why with the run's output. The first start writes the first-run seed
  // (with first_run on top of the options' settings) and picks the ports,
  // which every later start keeps.
  std::string StartService(const std::map<std::string, std::string>& first_run = {});
  // SIGKILL of the binary and a wait for its end.
  void Kill();
  // SIGTERM; the exit code, or nullopt when nothing was started or it did
  // not stop in time.
  std::optional<int> Stop();
  bool Running();
  pid_t pid() const;

  // The git remote down (connections refused) and up again on its port.
  void RemoteDown();
  bool RemoteUp();

  // One API call with the operator's token; the answer's JSON, or null when
  // the call got no answer (connection closed, time-out).
  nlohmann::json Api(const std::string& method, const std::string& path, const std::string& body = "",
                     int timeout_s = 0);
  // Every record of a collection of the record store, through its API.
  std::vector<nlohmann::json> Records(const std::string& collection, const std::string& filter = "");
  // The ledger records matching filter, as one JSON array.
  nlohmann::json Ledger(const std::string& filter);

  // The binary's output of the current run, and of every run before it.
  std::string Output() const;
  std::string AllOutput() const;
  // Waits until the current run's output holds text after offset.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout, size_t offset = 0);
  size_t OutputSize() const;

  // Waits until the member's and the library's folders hold the same files
  // and the watcher has read Syncthing's events up to now.
  bool WaitForSyncthing(std::chrono::milliseconds timeout);

  // Files in the tree of rev of the library's repository (HEAD) and of the
  // remote (master); 0 when git cannot read it.
  size_t HeadFiles();
  size_t RemoteFiles();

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
  void WriteFirstRunFiles(const std::map<std::string, std::string>& first_run);

  DeploymentOptions options_;
  SyncthingPair pair_;
  std::unique_ptr<OWUIDouble> owui_;
  std::unique_ptr<LightRAGDouble> lr_;
  std::unique_ptr<GitServer> git_;
  int git_port_ = 0;
  int git_starts_ = 0;
  int internal_port_ = 0;
  int server_port_ = 0;
  int runs_ = 0;
  std::string ops_token_, admin_token_;
  std::unique_ptr<ChildProcess> proc_;
};

// Files in the tree of rev of the repository at git_dir; 0 when git cannot
// read it.
size_t TreeFiles(const std::filesystem::path& git_dir, const std::string& rev);

// Writes every run's output of the binary to <name>.log in the working
// folder, for a look after a failed case.
void KeepLogs(Deployment& d, const std::string& name);

// Writes content to path, making its folders.
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace lorvane::testing
