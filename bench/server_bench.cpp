// Throughput and p99 latency of the operations server under wrk, beside a bare
// libmicrohttpd server (epoll polling threads answering from memory) that
// answers the same bytes, on 127.0.0.1, at 16 and 64 connections, for three
// routes:
//   auth_json  an authenticated JSON route answering fixed bytes: the cost of
//              our middleware chain and the token check alone;
//   auth_json_inline  the same route marked as never blocking, answered on
//              the polling thread without the hop to the handler pool;
//   viewer     the document viewer, GET /api/v1/viewer/bench.md (token check,
//              confined file read, JSON envelope);
//   asset      GET /assets/app.js.
// Then the same with 1,000 idle connections open on each server (from
// 127.0.0.2 and up, 50 per address), the "_idle" figures.
// Each pair runs twice, alternating, and the better run of each side counts,
// which damps the noise of a shared machine. Needs wrk on PATH. BENCH_SECONDS
// sets each run's length (default 4); BENCH_LOG the server's log level
// (default info).
//
// The server's access log stays on and goes to /dev/null, so its cost is
// measured; the figures go to the original standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_server.h"
#include "logger/logger.h"
#include "recordbase/app.h"
#include "server/auth_token.h"
#include "server/middleware.h"
#include "server/server.h"
#include "store/store.h"
#include "support/http_test_client.h"

namespace {

namespace fs = std::filesystem;
using namespace lorvane;

FILE* results = stdout;

void Figure(const std::string& name, double value, const char* unit) {
  std::fprintf(results, "%s: %.2f %s\n", name.c_str(), value, unit);
  std::fflush(results);
}

struct WrkResult {
  double rps = 0;
  double p99_ms = 0;
  bool ok = false;
};

double ToMillis(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  if (unit == "m") return value * 60000;
  return value;  // ms
}

WrkResult RunWrk(int port, const std::string& path, int connections, int seconds,
                 const std::string& header) {
  int threads = connections < 4 ? connections : 4;
  std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                    " -d" + std::to_string(seconds) + "s --latency";
  if (!header.empty()) cmd += " -H '" + header + "'";
  cmd += " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  WrkResult out;
  if (pipe == nullptr) return out;
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  ::pclose(pipe);
  if (size_t at = text.find("Requests/sec:"); at != std::string::npos) {
    out.rps = std::strtod(text.c_str() + at + 13, nullptr);
    out.ok = out.rps > 0;
  }
  // A latency distribution line: "     99%    5.27ms".
  if (size_t at = text.find(" 99% "); at != std::string::npos) {
    char* end = nullptr;
    double value = std::strtod(text.c_str() + at + 5, &end);
    std::string unit;
    while (end != nullptr && std::isalpha(static_cast<unsigned char>(*end))) unit.push_back(*end++);
    if (!unit.empty()) out.p99_ms = ToMillis(value, unit);
  }
  if (!out.ok) std::fprintf(stderr, "wrk failed:\n%s\n", text.c_str());
  if (text.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk saw error answers for %s:\n%s\n", path.c_str(), text.c_str());
  }
  return out;
}

WrkResult Better(const WrkResult& a, const WrkResult& b) {
  if (!a.ok) return b;
  if (!b.ok) return a;
  return b.rps > a.rps ? b : a;
}

// Connections that connect and send nothing, from 127.0.0.2 and up.
class IdleConnections {
 public:
  IdleConnections(int port, int count) {
    for (int i = 0; i < count; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(i / 50));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
    // Let the server take them all in.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~IdleConnections() {
    for (int fd : fds_) ::close(fd);
  }
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

}  // namespace

int main() {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "server_bench: wrk is not installed\n");
    return 1;
  }
  int seconds = 4;
  if (const char* s = std::getenv("BENCH_SECONDS"); s && std::atoi(s) > 0) seconds = std::atoi(s);

  // Figures to the original stdout; the logger's lines to /dev/null.
  int saved_stdout = ::dup(STDOUT_FILENO);
  results = ::fdopen(saved_stdout, "w");
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  ::close(devnull);
  logger::Init(std::getenv("BENCH_LOG") ? std::getenv("BENCH_LOG") : "info");

  fs::path base = fs::temp_directory_path() / ("lv_server_bench_" + std::to_string(::getpid()));
  fs::create_directories(base / "rb_data");
  fs::create_directories(base / "raw_docs");
  {
    std::ofstream doc(base / "raw_docs" / "bench.md");
    for (int i = 0; i < 20; i++) doc << "## Section " << i << "\n\nSome text of the document, line " << i << ".\n\n";
  }

  auto app = recordbase::App::Open((base / "rb_data").string());
  if (!app) {
    std::fprintf(stderr, "open record store: %s\n", app.error().text().c_str());
    return 1;
  }
  store::Store store(std::move(*app));
  server::Server ours(store, server::ServerConfig{"0", (base / "raw_docs").string(), "127.0.0.1:1", ""});
  ours.SetJWTSecret("bench-secret");
  // An authenticated route on our router that answers the viewer's bytes
  // without reading the file (filled in before the first run).
  const std::string auth_json_path = "/api/v1/bench-json";
  std::string fixed_body, fixed_type;
  ours.RouteGroup().Get("/bench-json", [&](const http::Request&, http::Response& res) {
    res.SetContent(fixed_body, fixed_type);
  });
  // The same route marked as never blocking: answered on the polling thread.
  const std::string auth_inline_path = "/api/v1/bench-json-inline";
  ours.RouteGroup().Get(
      "/bench-json-inline",
      [&](const http::Request&, http::Response& res) { res.SetContent(fixed_body, fixed_type); },
      {.answer_inline = true});
  if (!ours.Bind()) return 1;
  std::thread ours_thread([&] { (void)ours.Serve(); });

  auto token = server::IssueAdminToken(ours.token_secret(), "bench", "bench@example.com", util::Now());
  std::string auth = "Authorization: Bearer " + token->token;
  const std::string json_path = "/api/v1/viewer/bench.md";
  const std::string asset_path = "/assets/app.js";

  testing::TestClient probe("127.0.0.1", ours.bound_port());
  auto json_answer = probe.Get(json_path, {{"Authorization", "Bearer " + token->token}});
  auto asset_answer = probe.Get(asset_path);
  if (!json_answer || json_answer->status != 200 || !asset_answer || asset_answer->status != 200) {
    std::fprintf(stderr, "server_bench: our server did not answer\n");
    return 1;
  }

  fixed_body = json_answer->body;
  fixed_type = json_answer->get_header_value("Content-Type");

  // The bare server answers the same bytes with the same content types.
  std::string json_type = json_answer->get_header_value("Content-Type");
  std::string asset_type = asset_answer->get_header_value("Content-Type");
  bench::BareServer bare({{json_path, {json_answer->body, json_type}},
                   {auth_json_path, {json_answer->body, json_type}},
                   {auth_inline_path, {json_answer->body, json_type}},
                   {asset_path, {asset_answer->body, asset_type}}});
  int bare_port = bare.port();
  if (bare_port == 0) {
    std::fprintf(stderr, "server_bench: the bare server did not start\n");
    return 1;
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  struct Route {
    const char* name;
    std::string path;
    bool needs_token;
  };
  const Route routes[] = {
      {"auth_json", auth_json_path, true},
      {"auth_json_inline", auth_inline_path, true},
      {"viewer", json_path, true},
      {"asset", asset_path, false}};
  int status = 0;
  for (bool idle : {false, true}) {
    for (const Route& route : routes) {
      for (int connections : {16, 64}) {
        std::string suffix = std::string(route.name) + "_c" + std::to_string(connections) + (idle ? "_idle" : "");
        const std::string& header = route.needs_token ? auth : std::string();
        WrkResult o, b;
        for (int round = 0; round < 2; round++) {
          {
            std::optional<IdleConnections> held;
            if (idle) held.emplace(ours.bound_port(), 1000);
            o = Better(o, RunWrk(ours.bound_port(), route.path, connections, seconds, header));
          }
          {
            std::optional<IdleConnections> held;
            if (idle) held.emplace(bare_port, 1000);
            b = Better(b, RunWrk(bare_port, route.path, connections, seconds, header));
          }
        }
        if (!o.ok || !b.ok) status = 1;
        Figure("server_" + suffix + "_rps", o.rps, "req/s");
        Figure("server_" + suffix + "_p99", o.p99_ms, "ms");
        Figure("bare_" + suffix + "_rps", b.rps, "req/s");
        Figure("bare_" + suffix + "_p99", b.p99_ms, "ms");
        Figure("ratio_" + suffix, b.rps > 0 ? o.rps / b.rps : 0, "x");
      }
    }
  }

  ours.Stop();
  ours_thread.join();
  fs::remove_all(base);
  return status;
}
