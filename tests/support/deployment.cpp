#include "support/deployment.h"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "integration/git_index.h"
#include "integration/service_login.h"
#include "support/free_port.h"
#include "support/http_test_client.h"

namespace lorvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr char kEmail[] = "ops@example.com";
constexpr char kPassword[] = "deployment-test-password";
constexpr char kOWUIKey[] = "sk-deployment-owui-key";
constexpr char kLRKey[] = "deployment-lr-key";
constexpr char kGitUser[] = "lorvane-bot";
constexpr char kGitPassword[] = "git-pass-for-tests";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Relative path -> content of every file below root, Syncthing's and git's
// own entries left out.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Files come and go while Syncthing works: nothing here may throw for
    // an entry that vanished since the listing.
    std::error_code entry_ec;
    const std::string name = it->path().filename().string();
    if (it->is_directory(entry_ec) && (name == ".git" || name == ".stfolder" || name == ".stversions")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(entry_ec) || name == ".stignore" || name.starts_with(".syncthing.")) continue;
    out[it->path().lexically_relative(root).generic_string()] = ReadAll(it->path());
  }
  return out;
}

}  // namespace

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

size_t TreeFiles(const fs::path& git_dir, const std::string& rev) {
  auto out = RunGit({"--git-dir", git_dir.string(), "ls-tree", "-r", "--name-only", rev});
  if (!out) return 0;
  return static_cast<size_t>(std::count(out->begin(), out->end(), '\n'));
}

void KeepLogs(Deployment& d, const std::string& name) {
  std::ofstream(name + ".log", std::ios::binary) << d.AllOutput();
  fmt::print("the binary's output is in {}.log\n", name);
  std::fflush(stdout);
}

Deployment::Deployment(DeploymentOptions options) : options_(std::move(options)), pair_(options_.tag) {}

Deployment::~Deployment() {
  proc_.reset();
  git_.reset();
}

std::string Deployment::StartPeers() {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  if (std::string err = pair_.Start(); !err.empty()) return err;
  owui_ = std::make_unique<OWUIDouble>(kOWUIKey, root());
  lr_ = std::make_unique<LightRAGDouble>((root() / "lightrag.log").string(), kLRKey);
  if (!owui_->Ready() || lr_->port() <= 0) return "an engine double did not start";
  if (!RunGit({"init", "-q", "--bare", "-b", "master", bare_repo().string()})) return "git init --bare failed";
  if (!RemoteUp()) return "the git remote did not start";
  return "";
}

void Deployment::RemoteDown() {
  if (git_) git_->Stop();
  git_.reset();
}

bool Deployment::RemoteUp() {
  git_ = std::make_unique<GitServer>((root() / "repos").string(),
                                     (root() / fmt::format("git-{}.log", ++git_starts_)).string(),
                                     kGitUser, kGitPassword, 0, git_port_);
  if (git_->port() <= 0) return false;
  git_port_ = git_->port();
  return true;
}

std::string Deployment::LogPath(int run) const { return (root() / fmt::format("lorvane-{}.log", run)).string(); }

void Deployment::WriteFirstRunFiles(const std::map<std::string, std::string>& first_run) {
  std::ofstream(root() / "lorvane.env") << "RECORDBASE_ADMIN_EMAIL=" << kEmail << "\n"
                                        << "RECORDBASE_ADMIN_PASSWORD=" << kPassword << "\n";
  const std::string remote = "http://127.0.0.1:" + std::to_string(git_port_);
  std::map<std::string, std::string> seed = {
      {"recordbase_admin_email", kEmail},
      {"raw_docs_path", library().string()},
      {"server_port", std::to_string(server_port_)},
      {"syncthing_api_url", pair_.library().url()},
      {"syncthing_api_key", pair_.library().api_key()},
      {"gitea_remote_url", remote + "/team/lib.git"},
      {"gitea_username", kGitUser},
      {"gitea_password", kGitPassword},
      {"owui_api_url", owui_->URL()},
      {"owui_api_key", kOWUIKey},
      {"lightrag_api_url", lr_->URL()},
      {"lightrag_api_key", kLRKey},
      {"owui_debounce_sec", "1"},
      {"sync_urgent_stable_sec", "1"},
      {"lr_poll_interval_sec", "1"},
  };
  if (options_.probe_remote) seed["gitea_api_url"] = remote + "/api/v1/version";
  for (const auto& [k, v] : options_.settings) seed[k] = v;
  for (const auto& [k, v] : first_run) seed[k] = v;
  std::ofstream out(root() / "settings.seed");
  for (const auto& [k, v] : seed) out << k << "=" << v << "\n";
}

std::string Deployment::StartService(const std::map<std::string, std::string>& first_run) {
  if (runs_ == 0) {
    internal_port_ = FreePort();
    server_port_ = FreePort();
    WriteFirstRunFiles(first_run);
  }
  ++runs_;
  proc_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{LORVANE_BINARY},
      std::map<std::string, std::string>{
          {"LORVANE_ENV_FILE", (root() / "lorvane.env").string()},
          {"RECORDBASE_DATA_DIR", (root() / "data").string()},
          {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(internal_port_)},
          {"LORVANE_SETTINGS_SEED", (root() / "settings.seed").string()},
          {"OWUI_API_URL", ""},
          {"OWUI_API_KEY", ""},
          {"LIGHTRAG_API_URL", ""},
          {"LIGHTRAG_API_KEY", ""}},
      LogPath(runs_));
  if (!proc_->WaitForOutput("启动完成", 60s)) return "the service did not start:\n" + proc_->Output();
  admin_token_ = SuperuserToken(internal_port_, kEmail, kPassword);
  ops_token_ = OperatorToken(server_port_, kEmail, kPassword);
  if (admin_token_.empty() || ops_token_.empty()) return "sign-in failed:\n" + proc_->Output();
  return "";
}

void Deployment::Kill() {
  if (!proc_) return;
  ::kill(proc_->pid(), SIGKILL);
  proc_->Stop(SIGKILL, 30s);
}

std::optional<int> Deployment::Stop() {
  if (!proc_) return std::nullopt;
  return proc_->Stop(SIGTERM, options_.stop_timeout);
}

bool Deployment::Running() { return proc_ && !proc_->HasExited(); }
pid_t Deployment::pid() const { return proc_ ? proc_->pid() : -1; }

json Deployment::Api(const std::string& method, const std::string& path, const std::string& body, int timeout_s) {
  TestClient c("127.0.0.1", server_port_);
  c.set_read_timeout(timeout_s > 0 ? timeout_s : options_.api_timeout_s);
  Headers auth = {{"Authorization", "Bearer " + ops_token_}};
  auto res = method == "GET"    ? c.Get("/api/v1" + path, auth)
             : method == "DELETE" ? c.Delete("/api/v1" + path, auth)
             : method == "PUT"    ? c.Put("/api/v1" + path, auth, body, "application/json")
                                  : c.Post("/api/v1" + path, auth, body, "application/json");
  if (!res) return json();
  return json::parse(res->body, nullptr, false);
}

std::vector<json> Deployment::Records(const std::string& collection, const std::string& filter) {
  std::vector<json> out;
  for (int page = 1;; ++page) {
    TestClient c("127.0.0.1", internal_port_);
    c.set_read_timeout(60);
    Headers params = {{"perPage", "500"}, {"page", std::to_string(page)}, {"sort", "id"}};
    if (!filter.empty()) params.push_back({"filter", filter});
    auto res = c.Get("/api/collections/" + collection + "/records", params,
                     {{"Authorization", "Bearer " + admin_token_}});
    if (!res || res->status != 200) break;
    json doc = json::parse(res->body, nullptr, false);
    if (!doc.is_object() || !doc["items"].is_array() || doc["items"].empty()) break;
    for (auto& item : doc["items"]) out.push_back(std::move(item));
    if (page >= doc.value("totalPages", 1)) break;
  }
  return out;
}

json Deployment::Ledger(const std::string& filter) {
  json out = json::array();
  for (json& r : Records("file_sync_map", filter)) out.push_back(std::move(r));
  return out;
}

size_t Deployment::HeadFiles() { return TreeFiles(library() / ".git", "HEAD"); }
size_t Deployment::RemoteFiles() { return TreeFiles(bare_repo(), "master"); }

std::string Deployment::Output() const { return proc_ ? proc_->Output() : ""; }

std::string Deployment::AllOutput() const {
  std::string all;
  for (int run = 1; run <= runs_; ++run) all += fmt::format("==== run {} ====\n", run) + ReadAll(LogPath(run));
  return all;
}

size_t Deployment::OutputSize() const {
  std::error_code ec;
  auto n = fs::file_size(LogPath(runs_), ec);
  return ec ? 0 : static_cast<size_t>(n);
}

bool Deployment::WaitForLog(const std::string& text, std::chrono::milliseconds timeout, size_t offset) {
  return WaitUntil([&] {
    std::string out = Output();
    return out.size() > offset && out.find(text, offset) != std::string::npos;
  }, timeout);
}

bool Deployment::WaitForSyncthing(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  pair_.member().Scan();
  pair_.library().Scan();
  if (!WaitUntil([&] { return Tree(member()) == Tree(library()); }, left())) return false;
  // The watcher's cursor reaches the newest event of the library instance.
  const int64_t newest = pair_.library().NewestEventID();
  return WaitUntil([&] {
    auto rows = Records("system_settings", "config_key='_watcher_event_cursor'");
    if (rows.empty()) return false;
    json cursor = json::parse(rows[0].value("config_value", ""), nullptr, false);
    return cursor.is_object() && cursor.value("last_event_id", int64_t{0}) >= newest;
  }, left());
}

}  // namespace lorvane::testing
