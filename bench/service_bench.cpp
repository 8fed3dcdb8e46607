// The running service binary on a large ledger, each figure beside its floor
// in the same run:
//   - resident memory 3 s after start, after 100 GET /api/v1/ops/git/status,
//     and 5 s after 10 calls each of the big answers (the all-modules queue,
//     the sync-map tree, the file flow), each with its anonymous and its
//     file-backed part (`_anon`, `_file`);
//   - p50 of each queue view (git, owui, lightrag, all) beside the raw SQL of
//     its ledger query run on the same database file;
//   - p99 of the sync-map tree with 16 clients at once;
//   - wrk on GET /api/v1/devices and GET /api/v1/ops/git/status (on a small
//     ledger of its own) beside a bare server replaying the same bytes.
//
//   bench_service_bench [records=100000] [small_records=100] [binary]
// records 0 leaves out the large-ledger figures, small_records 0 the wrk ones.
// BENCH_SECONDS sets each wrk run's length (default 3). The service runs in a
// temporary folder on free loopback ports; every outside service points at a
// closed loopback port.
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bare_server.h"
#include "logger/logger.h"
#include "process.h"
#include "recordbase/app.h"
#include "store/ledger_sql.h"
#include "store/store.h"
#include "support/free_port.h"
#include "support/http_test_client.h"

using namespace lorvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kEmail[] = "ops@example.com";
constexpr char kPassword[] = "bench-password-1";

void Figure(const std::string& name, double value, const char* unit) {
  std::printf("%s: %.2f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = v.size() * static_cast<size_t>(pct) / 100;
  return v[std::min(at, v.size() - 1)];
}

double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Resident KiB of a process by kind from /proc/<pid>/smaps_rollup: the
// anonymous pages (heap, arenas, stacks) and the rest (code and libraries).
struct RssParts {
  double anon_mib = -1;
  double file_mib = -1;
};

RssParts RssBreakdown(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  double rss = -1, anon = -1;
  while (std::getline(in, line)) {
    if (line.starts_with("Rss:")) rss = std::stod(line.substr(4));
    if (line.starts_with("Anonymous:")) anon = std::stod(line.substr(10));
  }
  if (rss < 0 || anon < 0) return {};
  return {anon / 1024.0, (rss - anon) / 1024.0};
}

// The resident size of the service as name, and its two parts beside it.
void MemoryFigures(const std::string& name, pid_t pid) {
  Figure(name, RssMiB(pid), "MiB");
  const RssParts parts = RssBreakdown(pid);
  Figure(name + "_anon", parts.anon_mib, "MiB");
  Figure(name + "_file", parts.file_mib, "MiB");
}

// The ledger: 10 % git open, 20 % Open WebUI open, 10 % LightRAG pending,
// the rest settled everywhere.
util::Status Fill(store::Store& st, int records) {
  return st.App().RunInTransaction([&]() -> util::Status {
    for (int i = 0; i < records; i++) {
      auto r = st.App().NewRecord("file_sync_map");
      if (!r) return util::Fail(r.error());
      const std::string hash = fmt::format("{:064x}", static_cast<uint64_t>(i) * 2654435761u);
      const int k = i % 10;
      r->Set("rel_path", fmt::format("team{:02d}/dir{:02d}/doc-{:06d}.md", i % 50, (i / 50) % 20, i));
      r->Set("file_hash", hash);
      r->Set("sync_hash", hash);
      r->Set("git_hash", hash);
      r->SetInt("file_size", 4096);
      r->Set("git_status", k == 0 ? "pending" : "committed");
      r->Set("owui_status", k == 1 || k == 2 ? "pending" : "synced");
      r->Set("lr_status", k == 3 ? "failed" : "synced");
      r->Set("last_commit_by", "bench");
      if (auto s = st.App().Save(*r); !s) return s;
    }
    return util::Ok();
  });
}

// A service on its own data folder with `records` ledger records.
class Service {
 public:
  Service(const fs::path& root, int records, const std::string& binary) : root_(root) {
    fs::create_directories(root / "data");
    fs::create_directories(root / "library");
    port_ = testing::FreePort();
    const std::string closed = fmt::format("http://127.0.0.1:{}", testing::FreePort());
    {
      auto app = recordbase::App::Open((root / "data").string());
      if (!app) {
        std::fprintf(stderr, "open: %s\n", app.error().text().c_str());
        return;
      }
      store::Store st(std::move(*app));
      st.EnsureSchema();
      const std::pair<const char*, std::string> settings[] = {
          {"server_port", std::to_string(port_)},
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
          return;
        }
      }
      if (auto s = Fill(st, records); !s) {
        std::fprintf(stderr, "fill: %s\n", s.error().text().c_str());
        return;
      }
    }
    proc_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{binary},
        std::map<std::string, std::string>{
            {"RECORDBASE_DATA_DIR", (root / "data").string()},
            {"LORVANE_ENV_FILE", ""},
            {"LORVANE_SETTINGS_SEED", ""},
            {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())}},
        (root / "service.log").string());
    if (!proc_->WaitForOutput("启动完成", std::chrono::seconds(120))) {
      std::fprintf(stderr, "not started:\n%s\n", proc_->Output().c_str());
      return;
    }
    started_ = Clock::now();
    for (int attempt = 0; attempt < 100 && token_.empty(); attempt++) {
      testing::TestClient c("127.0.0.1", port_);
      auto r = c.Post("/api/v1/auth/login", nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump(),
                      "application/json");
      if (r && r->status == 200) {
        auto j = nlohmann::json::parse(r->body, nullptr, false);
        if (j.is_object()) token_ = j["data"].value("token", "");
      }
      if (token_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (token_.empty()) std::fprintf(stderr, "login failed:\n%s\n", proc_->Output().c_str());
  }
  ~Service() {
    if (proc_) proc_->Stop(SIGTERM, std::chrono::seconds(20));
  }
  bool ok() const { return !token_.empty(); }
  int port() const { return port_; }
  pid_t pid() const { return proc_->pid(); }
  Clock::time_point started() const { return started_; }
  const std::string& token() const { return token_; }
  std::string db() const { return (root_ / "data" / "data.db").string(); }
  testing::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  // A kept-alive client of the service.
  testing::TestClient Client() const {
    testing::TestClient c("127.0.0.1", port_);
    c.set_keep_alive(true);
    c.set_read_timeout(120);
    return c;
  }

 private:
  fs::path root_;
  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> proc_;
  Clock::time_point started_;
  std::string token_;
};

// Milliseconds of each of n calls of GET path; empty when one fails.
std::vector<double> Times(const Service& svc, const std::string& path, int n, size_t* bytes = nullptr) {
  auto c = svc.Client();
  std::vector<double> out;
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    auto r = c.Get(path, svc.auth());
    out.push_back(Millis(Clock::now() - t0));
    if (!r || r->status != 200) {
      std::fprintf(stderr, "GET %s: %d\n", path.c_str(), r ? r->status : -1);
      return {};
    }
    if (bytes != nullptr) *bytes = r->body.size();
  }
  return out;
}

// Milliseconds of the raw ledger query behind a queue view: every column of
// every row of SELECT * ... WHERE where ORDER BY rel_path, id, read as text.
double RawQueryMillis(const std::string& db, std::string_view where) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  const std::string sql = fmt::format(R"(SELECT * FROM "file_sync_map" WHERE {} ORDER BY "rel_path", "id")", where);
  std::vector<double> runs;
  for (int run = 0; run < 5; run++) {
    auto t0 = Clock::now();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) break;
    size_t sum = 0;
    const int cols = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < cols; c++) {
        sqlite3_column_text(st, c);
        sum += static_cast<size_t>(sqlite3_column_bytes(st, c));
      }
    }
    sqlite3_finalize(st);
    if (sum == 0) break;
    runs.push_back(Millis(Clock::now() - t0));
  }
  sqlite3_close(h);
  return runs.empty() ? -1 : Percentile(runs, 50);
}

struct WrkResult {
  double rps = 0;
  bool ok = false;
};

WrkResult RunWrk(int port, const std::string& path, int connections, int seconds, const std::string& header) {
  const int threads = std::min(connections, 4);
  std::string cmd = fmt::format("wrk -t{} -c{} -d{}s -H '{}' http://127.0.0.1:{}{} 2>&1", threads, connections,
                                seconds, header, port, path);
  WrkResult out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  ::pclose(pipe);
  if (size_t at = text.find("Requests/sec:"); at != std::string::npos) {
    out.rps = std::strtod(text.c_str() + at + 13, nullptr);
    out.ok = out.rps > 0 && text.find("Non-2xx") == std::string::npos;
  }
  if (!out.ok) std::fprintf(stderr, "wrk on %s:\n%s\n", path.c_str(), text.c_str());
  return out;
}

// wrk on each path of the service beside the bare server answering the
// bytes the service answered (body and headers); two alternating rounds,
// the better counts.
int CompareWithBare(const Service& svc, const std::vector<std::pair<std::string, std::string>>& routes,
                    int seconds) {
  std::map<std::string, bench::BareServer::Answer> answers;
  auto c = svc.Client();
  for (const auto& [name, path] : routes) {
    auto r = c.Get(path, svc.auth());
    if (!r || r->status != 200) return 1;
    bench::BareServer::Answer& a = answers[path];
    a.body = r->body;
    a.type = r->get_header_value("Content-Type");
    // The same bytes: every header but the ones libmicrohttpd writes itself.
    for (const auto& [name, value] : r->headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (lower != "content-type" && lower != "content-length" && lower != "date" && lower != "connection") {
        a.headers.emplace_back(name, value);
      }
    }
  }
  bench::BareServer bare(answers);
  if (bare.port() == 0) return 1;
  const std::string header = "Authorization: Bearer " + svc.token();
  int rc = 0;
  for (const auto& [name, path] : routes) {
    for (int connections : {16, 64}) {
      WrkResult ours, floor;
      for (int round = 0; round < 2; round++) {
        WrkResult o = RunWrk(svc.port(), path, connections, seconds, header);
        WrkResult b = RunWrk(bare.port(), path, connections, seconds, header);
        if (o.rps > ours.rps) ours = o;
        if (b.rps > floor.rps) floor = b;
      }
      if (!ours.ok || !floor.ok) rc = 1;
      const std::string suffix = fmt::format("{}_c{}", name, connections);
      Figure("wrk_" + suffix + "_rps", ours.rps, "req/s");
      Figure("wrk_bare_" + suffix + "_rps", floor.rps, "req/s");
      Figure("wrk_ratio_" + suffix, floor.rps > 0 ? ours.rps / floor.rps : 0, "x");
    }
  }
  return rc;
}

// BENCH_HOLD_SECONDS keeps the service up for a look from outside (a
// profiler, wrk by hand), its port, pid and token on standard error.
void HoldForALook(const Service& svc) {
  const char* hold = std::getenv("BENCH_HOLD_SECONDS");
  if (hold == nullptr) return;
  std::fprintf(stderr, "holding: port %d pid %d token %s\n", svc.port(), static_cast<int>(svc.pid()),
               svc.token().c_str());
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
}

int LargeLedger(const fs::path& root, int records, const std::string& binary) {
  Service svc(root, records, binary);
  if (!svc.ok()) return 1;
  std::this_thread::sleep_until(svc.started() + std::chrono::seconds(3));
  MemoryFigures("rss_idle_3s", svc.pid());
  if (Times(svc, "/api/v1/ops/git/status", 100).empty()) return 1;
  MemoryFigures("rss_after_100_git_status", svc.pid());

  // Each queue view beside the raw SQL of its query.
  struct Queue {
    const char* name;
    std::vector<std::string_view> wheres;
  };
  namespace q = store::ledger_sql;
  const Queue queues[] = {{"git", {q::kGitOpen}},
                          {"owui", {q::kOWUIOpen}},
                          {"lightrag", {q::kLRPendingWhere}},
                          {"all", {q::kGitOpen, q::kOWUIOpen, q::kLRPendingWhere}}};
  for (const Queue& queue : queues) {
    size_t bytes = 0;
    auto ms = Times(svc, fmt::format("/api/v1/ops/{}/queue", queue.name), 7, &bytes);
    if (ms.empty()) return 1;
    double sql = 0;
    for (auto where : queue.wheres) sql += RawQueryMillis(svc.db(), where);
    const double p50 = Percentile(ms, 50);
    Figure(fmt::format("queue_{}_bytes", queue.name), static_cast<double>(bytes) / 1e6, "MB");
    Figure(fmt::format("queue_{}_p50", queue.name), p50, "ms");
    Figure(fmt::format("queue_{}_raw_sql", queue.name), sql, "ms");
    Figure(fmt::format("queue_{}_ratio_vs_sql", queue.name), sql > 0 ? p50 / sql : 0, "x");
  }

  // The tree with 16 clients at once, 5 calls each.
  {
    std::vector<std::vector<double>> per(16);
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; i++) {
      clients.emplace_back([&, i] { per[static_cast<size_t>(i)] = Times(svc, "/api/v1/sync-map/tree", 5); });
    }
    for (auto& t : clients) t.join();
    std::vector<double> all;
    for (auto& v : per) {
      if (v.empty()) return 1;
      all.insert(all.end(), v.begin(), v.end());
    }
    Figure("tree_c16_p50", Percentile(all, 50), "ms");
    Figure("tree_c16_p99", Percentile(all, 99), "ms");
  }

  // The big answers, then memory 5 s later.
  for (const char* path : {"/api/v1/ops/all/queue", "/api/v1/sync-map/tree", "/api/v1/file-flow"}) {
    if (Times(svc, path, 10).empty()) return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  MemoryFigures("rss_5s_after_big_answers", svc.pid());
  HoldForALook(svc);
  return 0;
}

int SmallLedger(const fs::path& root, int records, const std::string& binary, int seconds) {
  Service svc(root, records, binary);
  if (!svc.ok()) return 1;
  HoldForALook(svc);
  return CompareWithBare(svc, {{"devices", "/api/v1/devices"}, {"git_status", "/api/v1/ops/git/status"}},
                         seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int small = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::string binary = argc > 3 ? argv[3] : LORVANE_BINARY;
  int seconds = 3;
  if (const char* s = std::getenv("BENCH_SECONDS"); s && std::atoi(s) > 0) seconds = std::atoi(s);
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "service_bench: wrk is not installed\n");
    return 1;
  }
  logger::Init("warn");
  const fs::path root = fs::temp_directory_path() / ("lv_service_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  int rc = records > 0 ? LargeLedger(root / "large", records, binary) : 0;
  if (small > 0) rc |= SmallLedger(root / "small", small, binary, seconds);
  fs::remove_all(root);
  return rc;
}
