// Latency of the dashboard and ledger-browser routes under wrk on a
// 100,000-record ledger with 30 days of hourly statistics and 100,000 sync
// events: p50 and p99 at 16 connections of "/dashboard/stats" (from the
// auto-audit cache), "/sync-map" (one page), "/sync-map/tree" and
// "/file-flow", plus the time of one statistics computation and the median
// time of single requests without load (needs curl). The server
// runs in this process on a free loopback port over a temporary folder.
// Needs wrk on PATH; BENCH_SECONDS sets each run's length (default 5).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.h"
#include "recordbase/app.h"
#include "server/dashboard.h"
#include "server/server.h"
#include "store/hourly_stats.h"
#include "store/ledger.h"
#include "store/store.h"
#include "util/jwt.h"

namespace {

namespace fs = std::filesystem;
using namespace lorvane;
using namespace std::chrono_literals;

// Main fills a temporary store, times one direct statistics computation, then starts a server on
// that same store with two threads: one serves, the other runs the auto-audit. Load begins only
// once the first audit result has its time stamp, because the statistics route answers from what
// the audit left behind. RunWrk and RunSingle start command line tools through popen and read the
// figures back out of the printed text. At the end the audit is stopped and joined before the
// server, and the folder goes last.
constexpr int kLedgerSize = 100000;
constexpr int kEvents = 100000;
constexpr int kHours = 30 * 24;
// Given to the server as its JWT secret and used to sign the token in main, so both uses must keep
// the same value.
constexpr char kSecret[] = "bench-secret";

void Figure(const std::string& name, double value, const char* unit) {
  std::printf("%s: %.2f %s\n", name.c_str(), value, unit);
  // Flushed at once, so a finished figure shows while the next run is still going, even when
  // stdout is a pipe.
  std::fflush(stdout);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// wrk picks the unit by size, so one percentile may come in us and the next in s: 850 us gives
// 0.85 and 1.2 s gives 1200. Text in any other unit, "ms" included, passes through unchanged.
double ToMillis(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  if (unit == "m") return value * 60000;
  return value;
}

// The value of a latency distribution line ("     99%    5.27ms") in ms.
double Percentile(const std::string& text, const char* label) {
  // The callers put a space on both sides of the label, so " 50% " cannot match inside a figure
  // such as 97.50%. A missing label gives -1, which no real latency can be.
  size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  // strtod skips the padding and leaves end at the first character of the unit: for "    5.27ms"
  // the value is 5.27 and end points at "ms".
  double value = std::strtod(text.c_str() + at + std::strlen(label), &end);
  std::string unit;
  while (end != nullptr && std::isalpha(static_cast<unsigned char>(*end))) unit.push_back(*end++);
  return ToMillis(value, unit);
}

void RunWrk(const std::string& name, int port, const std::string& path, const std::string& token,
            int seconds) {
  // 2>&1 brings wrk's error text into the same pipe, so the failure message below can show it.
  const std::string cmd = fmt::format(
      "wrk -t4 -c16 -d{}s --timeout 10s --latency -H 'Authorization: Bearer {}' "
      "'http://127.0.0.1:{}{}' 2>&1",
      seconds, token, port, path);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) Die("cannot run wrk");
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  ::pclose(pipe);
  // wrk prints the Non-2xx line only when some response had another status, and Requests/sec only
  // in a completed report. Either sign drops this route's figures, but the bench goes on with the
  // next route.
  if (text.find("Non-2xx") != std::string::npos || text.find("Requests/sec:") == std::string::npos) {
    std::fprintf(stderr, "wrk failed for %s:\n%s\n", path.c_str(), text.c_str());
    return;
  }
  Figure(name + "_p50", Percentile(text, " 50% "), "ms");
  Figure(name + "_p99", Percentile(text, " 99% "), "ms");
  if (size_t at = text.find("Requests/sec:"); at != std::string::npos) {
    // 13 is the length of "Requests/sec:"; strtod skips the blanks after it.
    Figure(name + "_rps", std::strtod(text.c_str() + at + 13, nullptr), "req/s");
  }
}

// The median time of 5 requests made one after another, without load.
void RunSingle(const std::string& name, int port, const std::string& path, const std::string& token) {
  std::vector<double> ms;
  for (int i = 0; i < 5; i++) {
    // Each round is a new curl process and so a new connection. time_total is curl's own measure
    // in seconds, which leaves out the start of the process. The doubled braces are fmt's escape
    // for single ones.
    const std::string cmd = fmt::format(
        "curl -s -o /dev/null -w '%{{time_total}}' -H 'Authorization: Bearer {}' 'http://127.0.0.1:{}{}'",
        token, port, path);
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) Die("cannot run curl");
    char buf[64] = {};
    // One byte less than the buffer is read, so the terminator at buf[n] fits even when n is 63.
    const size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
    ::pclose(pipe);
    buf[n] = 0;
    ms.push_back(std::strtod(buf, nullptr) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  // With five sorted values, index 5 / 2 = 2 is the third smallest.
  Figure(name + "_single", ms[ms.size() / 2], "ms");
}

// Puts all rows in through a single RunInTransaction call, so the inserts need no commit each. The
// first failed status leaves the lambda at once and ends the process through Die.
void Fill(store::Store& st) {
  const util::TimePoint now = util::Now();
  auto filled = st.App().RunInTransaction([&]() -> util::Status {
    for (int i = 0; i < kLedgerSize; i++) {
      auto rec = st.NewRecord(store::kFileSyncMap);
      if (!rec) return util::Fail("no file_sync_map");
      // The index padded to 64 hex digits has the shape of a SHA-256 digest and differs for each
      // record. The file, git, owui and lr hashes share it, so every row looks unchanged since its
      // last sync.
      const std::string hash = fmt::format("{:064x}", i);
      rec->Set("rel_path", fmt::format("library/team{:02d}/notes/doc-{:06d}.md", i % 50, i));
      rec->Set("file_hash", hash);
      rec->Set("file_type", i % 10 == 0 ? "txt" : "md");
      rec->SetInt("file_size", 1000 + i);
      // Remainder 5 is pending in git and remainder 1 below is pending in owui: 1,000 records
      // each, and never the same record.
      rec->Set("git_status", i % 100 == 5 ? "pending" : "committed");
      rec->Set("git_hash", hash);
      rec->SetDateTime("git_at", now - std::chrono::minutes(i % 5000));
      rec->Set("last_commit_by", fmt::format("user{}", i % 7));
      rec->Set("owui_status", i % 100 == 1 ? "pending" : "synced");
      rec->Set("owui_hash", hash);
      rec->Set("owui_doc_id", fmt::format("doc-{}", i));
      rec->SetDateTime("owui_sync_at", now - std::chrono::minutes(i % 4000));
      rec->Set("lr_status", "synced");
      rec->Set("lr_hash", hash);
      if (auto saved = st.SaveRecord(*rec); !saved) return saved;
    }
    for (int i = 0; i < kEvents; i++) {
      auto rec = st.NewRecord(store::kKBSyncEvents);
      if (!rec) return util::Fail("no kb_sync_events");
      // Same formula as in the ledger loop, so event i names the path of record i; this holds as
      // long as kEvents is not above kLedgerSize.
      rec->Set("rel_path", fmt::format("library/team{:02d}/notes/doc-{:06d}.md", i % 50, i));
      rec->Set("engine", i % 2 == 0 ? "owui" : "lightrag");
      rec->Set("action", i % 3 == 0 ? "added" : "modified");
      rec->SetBool("success", i % 20 != 0);
      rec->SetInt("duration_ms", i % 900);
      // Events lie 25 seconds apart, so the oldest is 99,999 * 25 = 2,499,975 seconds back, about
      // 28.9 days and within the 30 days of hourly rows.
      rec->SetDateTime("occurred_at", now - std::chrono::seconds(i * 25));
      if (auto saved = st.SaveRecord(*rec); !saved) return saved;
    }
    for (int h = 0; h < kHours; h++) {
      // Each h names an hour of its own, from the current one (0) back to 719, so no upsert meets
      // a row written earlier in this loop.
      store::HourlyStat s{util::TruncateToHour(now) - std::chrono::hours(h), h % 9, h % 13};
      s.owui_success = h % 17;
      s.lr_success = h % 11;
      if (auto saved = st.Statistics().UpsertHourlyStats(s); !saved) return saved;
    }
    return util::Ok();
  });
  if (!filled) Die("fill: " + filled.error().text());
}

}  // namespace

int main() {
  const int seconds = std::getenv("BENCH_SECONDS") ? std::atoi(std::getenv("BENCH_SECONDS")) : 5;
  logger::Init("warn");
  // The process id keeps the folders of benches running at the same time apart.
  const fs::path dir = fs::temp_directory_path() / fmt::format("lv_dashboard_bench_{}", ::getpid());
  fs::create_directories(dir);
  {
    auto app = recordbase::App::Open(dir.string());
    if (!app) Die("open: " + app.error().text());
    store::Store st(std::move(*app));
    st.EnsureSchema();
    const auto fill_start = std::chrono::steady_clock::now();
    Fill(st);
    Figure("fill_seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count(), "s");

    const util::TimePoint now = util::Now();
    const auto compute_start = std::chrono::steady_clock::now();
    // Called directly and before the server exists, so the figure holds no HTTP work and no audit
    // competes with it.
    auto stats = server::ComputeDashboardStats(st, {}, {}, server::LocalDayStart(now), now);
    if (!stats) Die("stats: " + stats.error().text());
    Figure("dashboard_compute",
           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - compute_start).count(),
           "ms");

    server::Server srv(st, server::ServerConfig{"0", "", "127.0.0.1:1", ""});
    srv.SetJWTSecret(kSecret);
    // Binding on the main thread makes the port known and reports a failure before any other
    // thread starts.
    if (auto bound = srv.Bind(); !bound) Die("bind: " + bound.error().text());
    std::thread serving([&] { (void)srv.Serve(); });
    // One auto-audit tick fills the cache the route serves from.
    util::StopSignal stop;
    std::thread audit([&] { srv.RunAutoAudit(stop); });
    while (srv.LastAutoAudit().at == util::TimePoint{}) std::this_thread::sleep_for(100ms);

    nlohmann::ordered_json claims = {
        {"sub", "admin-id"}, {"email", "admin@example.com"}, {"exp", std::time(nullptr) + 3600}};
    // The token expires 3,600 seconds after the claims are built, so the four wrk runs and the
    // single requests have to fit into that hour.
    const std::string token = util::SignJwtHS256(claims, kSecret);
    const int port = srv.bound_port();
    RunWrk("dashboard_stats", port, "/api/v1/dashboard/stats", token, seconds);
    RunWrk("sync_map_page", port, "/api/v1/sync-map?page=3&perPage=50", token, seconds);
    RunWrk("sync_map_tree", port, "/api/v1/sync-map/tree", token, seconds);
    RunWrk("file_flow", port, "/api/v1/file-flow", token, seconds);
    RunSingle("sync_map_page", port, "/api/v1/sync-map?page=3&perPage=50", token);
    RunSingle("sync_map_tree", port, "/api/v1/sync-map/tree", token);
    RunSingle("file_flow", port, "/api/v1/file-flow", token);

    // The audit thread must see the signal before it is joined, or the join could wait without
    // end. Both threads use srv by reference, so they are joined before the block destroys it.
    stop.Raise();
    audit.join();
    srv.Stop();
    serving.join();
  }
  // The block above has ended, so the server and the store are already destroyed when their files
  // are deleted.
  fs::remove_all(dir);
  return 0;
}
