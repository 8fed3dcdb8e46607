// The git status route of the running service over HTTP on a 100,000-record
// ledger: latency of GET /api/v1/ops/git/status (p50, p99 of 100 calls) and
// the service's resident memory before and after them.
//   bench_status_route_bench [records] [binary]
// The service runs in a temporary folder on free loopback ports; every
// outside service points at a closed loopback port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "process.h"
#include "recordbase/app.h"
#include "store/store.h"

using namespace lorvane;

namespace {

// Seeds a data folder in this process, then starts the service binary on it and measures it from
// outside. main writes the settings, lets Fill add the records, and gives up that store at the end
// of its block, before the child process is started on the same folder. Exchange then carries the
// login, whose token the timed GET calls send, while RssMiB samples the child through /proc. The
// exit code is 1 when a checked step fails or the route's ledger_total differs from the records
// asked for.
constexpr int kCalls = 100;
constexpr char kEmail[] = "ops@example.com";
constexpr char kPassword[] = "bench-password-1";

// The kernel gives the figure in kB: stod skips the blanks before the number and stops at the
// unit, so "VmRSS:  51200 kB" becomes 50.0. Without such a line, as when the process has ended,
// the result is -1.
double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

struct Reply {
  // Stays 0 when no connection was made or the answer was too short for a status line, so callers
  // can test for 200 alone.
  int status = 0;
  std::string body;
};

// One HTTP/1.0 exchange with 127.0.0.1:port (the answer ends with the
// connection).
Reply Exchange(int port, const std::string& method, const std::string& path, const std::string& token,
               const std::string& body = "") {
  Reply out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = fmt::format("{} {} HTTP/1.0\r\nHost: 127.0.0.1\r\n", method, path);
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty()) req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  req += "\r\n" + body;
  // send may take just a part of the request, so the loop goes on from the first unsent byte.
  // MSG_NOSIGNAL makes a connection closed by the service an error return instead of a SIGPIPE
  // that would end the bench.
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The code follows the nine characters of "HTTP/1.1 ", and atoi stops at the blank after it:
  // "HTTP/1.1 200 OK" gives 200.
  if (raw.size() > 12) out.status = std::atoi(raw.c_str() + 9);
  if (auto at = raw.find("\r\n\r\n"); at != std::string::npos) out.body = raw.substr(at + 4);
  return out;
}

void Fill(store::Store& st, int records) {
  auto status = st.App().RunInTransaction([&]() -> util::Status {
    for (int i = 0; i < records; i++) {
      auto r = st.App().NewRecord("file_sync_map");
      if (!r) return util::Fail(r.error());
      // The product stays below 2^63 for an int from 0 up, so distinct i give distinct hashes; i =
      // 1 gives 56 zeros and 9e3779b1.
      const std::string hash = fmt::format("{:064x}", static_cast<uint64_t>(i) * 2654435761u);
      const int k = i % 100;
      r->Set("rel_path", fmt::format("library/team{:02d}/doc-{:06d}.md", i % 50, i));
      r->Set("file_hash", hash);
      r->Set("sync_hash", hash);
      r->Set("git_hash", hash);
      r->SetInt("file_size", 4096);
      // In each 100 records, k = 5 is pending for git and owui, k = 1 for owui alone, and k = 3
      // failed for lr. The default 100000 records hold 1000, 2000 and 1000 of these.
      r->Set("git_status", k == 5 ? "pending" : "committed");
      r->Set("owui_status", k == 1 || k == 5 ? "pending" : "synced");
      r->Set("lr_status", k == 3 ? "failed" : "synced");
      if (auto s = st.App().Save(*r); !s) return s;
    }
    return util::Ok();
  });
  if (!status) {
    std::fprintf(stderr, "fill: %s\n", status.error().text().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string binary = argc > 2 ? argv[2] : LORVANE_BINARY;
  logger::Init("warn");
  const auto root = std::filesystem::temp_directory_path() / ("lv_status_route_bench_" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "library");
  // Picked this early because it goes into the stored settings, and Exchange needs the same number
  // later.
  const int port = testing::FreePort();
  const std::string closed = fmt::format("http://127.0.0.1:{}", testing::FreePort());
  {
    auto app = recordbase::App::Open((root / "data").string());
    if (!app) {
      std::fprintf(stderr, "open: %s\n", app.error().text().c_str());
      return 1;
    }
    store::Store st(std::move(*app));
    st.EnsureSchema();
    const std::pair<const char*, std::string> settings[] = {
        {"server_port", std::to_string(port)},
        {"raw_docs_path", (root / "library").string()},
        {"recordbase_admin_email", kEmail},
        {"recordbase_admin_password", kPassword},
        {"recordbase_url", closed},
        {"syncthing_api_url", closed},
        {"gitea_remote_url", closed + "/x.git"},
        {"gitea_api_url", closed},
        {"owui_api_url", closed},
        {"lightrag_api_url", closed},
        {"ollama_api_url", closed},
        {"reranker_api_url", closed},
        {"asr_edge_api_url", closed},
    };
    for (const auto& [key, value] : settings) {
      if (auto s = st.Settings().SetSettingValue(key, value); !s) {
        std::fprintf(stderr, "setting %s: %s\n", key, s.error().text().c_str());
        return 1;
      }
    }
    Fill(st, records);
  }

  int rc = 0;
  {
    testing::ChildProcess proc({binary},
                               {{"RECORDBASE_DATA_DIR", (root / "data").string()},
                                {"LORVANE_ENV_FILE", ""},
                                {"LORVANE_SETTINGS_SEED", ""},
                                {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())}},
                               (root / "service.log").string());
    // The text must match what the service prints once it is up, or this wait runs out.
    if (!proc.WaitForOutput("启动完成", std::chrono::seconds(60))) {
      std::fprintf(stderr, "not started:\n%s\n", proc.Output().c_str());
      return 1;
    }
    std::string token;
    // Up to 50 tries, 100 ms apart. A refused connection or a body that is not JSON leaves the
    // token empty and leads to the next try.
    for (int attempt = 0; attempt < 50 && token.empty(); attempt++) {
      Reply login = Exchange(port, "POST", "/api/v1/auth/login", "",
                             nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump());
      auto j = nlohmann::json::parse(login.body, nullptr, false);
      if (login.status == 200 && j.is_object()) token = j["data"].value("token", "");
      if (token.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (token.empty()) {
      std::fprintf(stderr, "login failed:\n%s\n", proc.Output().c_str());
      return 1;
    }
    const double rss_before = RssMiB(proc.pid());
    std::vector<double> ms;
    nlohmann::json last;
    for (int i = 0; i < kCalls; i++) {
      // Each sample spans connecting, sending and reading to the end, since Exchange opens a new
      // socket per call; parsing the JSON stays outside.
      auto t0 = std::chrono::steady_clock::now();
      Reply r = Exchange(port, "GET", "/api/v1/ops/git/status", token);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (r.status != 200) {
        std::fprintf(stderr, "status route: %d %s\n", r.status, r.body.c_str());
        rc = 1;
        break;
      }
      if (i == kCalls - 1) last = nlohmann::json::parse(r.body, nullptr, false);
    }
    // Has to come before Stop, as the /proc entry goes with the process.
    const double rss_after = RssMiB(proc.pid());
    proc.Stop(SIGTERM, std::chrono::seconds(15));
    if (rc == 0) {
      std::sort(ms.begin(), ms.end());
      const int64_t total = last.is_object() ? last["data"].value("ledger_total", int64_t{-1}) : -1;
      std::printf("status_route_p50: %.2f ms\n", ms[ms.size() / 2]);
      // With 100 samples the indexes are 50 and 99, so p99 is the slowest call.
      std::printf("status_route_p99: %.2f ms\n", ms[ms.size() * 99 / 100]);
      std::printf("status_route_ledger_total: %lld records\n", static_cast<long long>(total));
      std::printf("status_route_rss_before: %.1f MiB\n", rss_before);
      std::printf("status_route_rss_after_%d_calls: %.1f MiB\n", kCalls, rss_after);
      if (total != records) rc = 1;
    }
  }
  std::filesystem::remove_all(root);
  return rc;
}
