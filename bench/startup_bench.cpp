// Start-up time to the record store's readiness on a 100,000-record ledger,
// and the resident memory of the idle process.
//   bench_startup_bench [records] [binary]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "process.h"
#include "recordbase/app.h"
#include "store/store.h"
#include "util/crypto.h"

using namespace lorvane;

namespace {

// Resident memory of another process, read from its VmRSS line in /proc. std::stol skips the
// blanks after the colon and stops at the unit, so "VmRSS:   2048 kB" gives 2048. The result is -1
// when the file can't be opened or has no such line, as once the process has gone.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int records = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string binary = argc > 2 ? argv[2] : LORVANE_BINARY;
  auto root = std::filesystem::temp_directory_path() / ("lv_startup_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "library");
  // The seed file applies only to settings that do not exist yet, and the
  // fill below creates the catalog; so the same values go in before it.
  const std::string library = (root / "library").string();
  // Picked once, because the seed overrides, the seed file and the log check below must all name
  // the same port.
  const std::string server_port = std::to_string(testing::FreePort());
  {
    auto app = recordbase::App::Open((root / "data").string());
    if (!app) {
      std::fprintf(stderr, "open: %s\n", app.error().text().c_str());
      return 1;
    }
    // The store takes over the app and lives only in this block, so it is closed before the first
    // child process opens the same data folder.
    store::Store st(std::move(*app));
    st.Settings().SetSeedOverrides({{"raw_docs_path", library}, {"server_port", server_port}});
    st.EnsureSchema();
    // The clock starts after the schema is in place, so the rate covers only the record saves.
    // Each record is saved on its own here, with no transaction around the loop.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < records; i++) {
      auto r = st.App().NewRecord("file_sync_map");
      // The file number keeps each path unique while the folders repeat: i = 257 gives
      // docs/dir57/file257.md.
      r->Set("rel_path", "docs/dir" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".md");
      r->Set("file_hash", util::RandomHex(32));
      r->Set("git_status", "committed");
      r->Set("owui_status", i % 10 == 0 ? "pending" : "synced");
      r->Set("lr_status", "synced");
      r->SetInt("file_size", 4096);
      if (auto s = st.App().Save(*r); !s) {
        std::fprintf(stderr, "save: %s\n", s.error().text().c_str());
        return 1;
      }
    }
    double fill = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("fill_ledger_records: %d records\n", records);
    std::printf("fill_ledger_rate: %.0f records/s\n", records / fill);
  }
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before a child reads it.
  std::ofstream(root / "seed") << "raw_docs_path=" << library << "\n"
                               << "server_port=" << server_port << "\n";
  std::ofstream(root / "env") << "RECORDBASE_ADMIN_PASSWORD=bench-password-1\n";

  double best_ms = 1e9;
  long rss = -1;
  for (int run = 0; run < 3; run++) {
    // Taken before the child is created, so the figure includes launching the process as well as
    // its own start-up work.
    auto t0 = std::chrono::steady_clock::now();
    testing::ChildProcess proc({binary},
                               {{"RECORDBASE_DATA_DIR", (root / "data").string()},
                                {"LORVANE_ENV_FILE", (root / "env").string()},
                                {"LORVANE_SETTINGS_SEED", (root / "seed").string()},
                                {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())}},
                               (root / ("log" + std::to_string(run))).string());
    if (!proc.WaitForOutput("RecordBase 内部服务就绪", std::chrono::seconds(30))) {
      std::fprintf(stderr, "not ready:\n%s\n", proc.Output().c_str());
      return 1;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The fastest of the three runs is reported; 1e9 is only a starting value for the first run to
    // beat.
    best_ms = std::min(best_ms, ms);
    // The service must work inside the bench's folder, never on the host's.
    if (!proc.WaitForOutput("[main] 文档根目录: " + library, std::chrono::seconds(10)) ||
        !proc.WaitForOutput("HTTP 服务启动，端口: " + server_port, std::chrono::seconds(10))) {
      std::fprintf(stderr, "service left the bench folder or port:\n%s\n", proc.Output().c_str());
      proc.Stop(SIGTERM, std::chrono::seconds(10));
      std::filesystem::remove_all(root);
      return 1;
    }
    // Memory is read in the last run only, after the start-up message and three more seconds of
    // idling. It has to happen before Stop, while the process still has its /proc entry.
    if (run == 2) {
      proc.WaitForOutput("启动完成", std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::seconds(3));
      rss = RssKiB(proc.pid());
    }
    // The runs share one data folder and one server port, so each child is stopped before the next
    // is launched.
    proc.Stop(SIGTERM, std::chrono::seconds(10));
  }
  // Whole-number division makes the label: 100000 records print as startup_to_ready_100k, and 1500
  // would print as 1k.
  std::printf("startup_to_ready_%dk: %.1f ms\n", records / 1000, best_ms);
  std::printf("idle_rss: %.1f MiB\n", rss / 1024.0);
  std::filesystem::remove_all(root);
  return 0;
}
