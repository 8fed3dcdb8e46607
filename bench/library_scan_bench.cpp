// Library scan benchmark: a library of 100,000 Markdown files of 4 KiB, of
// which 10 % changed since the last scan, scanned by the worker against
// `find <dir> -type f | xargs sha256sum > /dev/null` over the same tree in the
// same run (both with a warm page cache), and the ledger registrations per
// second on the scan path: the first scan's 100,000 new records, and the
// changed records' batches against the full ledger.
//
// Usage: bench_library_scan_bench [files]. Output: "name: value unit" lines.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "logger/logger.h"
#include "recordbase/app.h"
#include "store/store.h"
#include "worker/worker.h"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 4096;
constexpr int kRuns = 3;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Figure(std::string_view name, double value, std::string_view unit) {
  fmt::print("{}: {:.3f} {}\n", name, value, unit);
  std::fflush(stdout);
}

std::string RelOf(int i) { return fmt::format("team{:02d}/notes{:02d}/doc-{:06d}.md", i % 40, (i / 40) % 25, i); }

void WriteDoc(const fs::path& lib, int i, int version) {
  fs::path p = lib / RelOf(i);
  fs::create_directories(p.parent_path());
  std::string body = fmt::format("# Document {} version {}\n\n", i, version);
  while (body.size() < kFileSize) body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n";
  body.resize(kFileSize - 1);
  body += '\n';
  std::ofstream(p, std::ios::binary) << body;
}

// Seconds for the shell baseline over lib; negative when it failed.
double Baseline(const fs::path& lib) {
  const std::string cmd = fmt::format("find '{}' -type f | xargs sha256sum > /dev/null", lib.string());
  auto start = Clock::now();
  int rc = std::system(cmd.c_str());
  double s = Seconds(Clock::now() - start);
  return rc == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000;
  if (argc > 1) files = std::max(1, std::atoi(argv[1]));
  logger::Init("warn");
  std::string tmpl = (fs::temp_directory_path() / "lv-scan-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  const fs::path lib = root / "library";
  int rc = 0;
  {
    for (int i = 0; i < files; ++i) WriteDoc(lib, i, 1);
    fs::create_directories(root / "data");
    auto app = recordbase::App::Open((root / "data").string());
    if (!app) {
      std::fprintf(stderr, "store: %s\n", app.error().text().c_str());
      return 1;
    }
    store::Store st(std::move(*app));
    st.EnsureSchema();
    (void)st.Settings().SetSettingValue("raw_docs_path", lib.string());
    worker::Worker w(&st, nullptr);
    w.SetRawDocsPath(lib.string());

    auto start = Clock::now();
    auto first = w.RunLibraryScan(lib.string());
    const double first_s = Seconds(Clock::now() - start);
    if (!first || first->ledger_created != files) {
      std::fprintf(stderr, "first scan: %s\n", first ? first->message.c_str() : first.error().text().c_str());
      rc = 1;
    } else {
      Figure("scan_first_registrations_per_sec", files / first_s, "records/s");

      // 10 % of the files change; each run below scans them once as
      // changed (the first run) or unchanged.
      for (int i = 0; i < files; i += 10) WriteDoc(lib, i, 2);
      double baseline = 1e9, scan = 1e9;
      for (int run = 0; run < kRuns; ++run) {
        if (double b = Baseline(lib); b > 0) baseline = std::min(baseline, b);
        if (run > 0) {
          for (int i = 0; i < files; i += 10) WriteDoc(lib, i, 2 + run);
        }
        start = Clock::now();
        auto r = w.RunLibraryScan(lib.string());
        scan = std::min(scan, Seconds(Clock::now() - start));
        if (!r || r->hash_changed != (files + 9) / 10) {
          std::fprintf(stderr, "scan: %s\n", r ? r->message.c_str() : r.error().text().c_str());
          rc = 1;
          break;
        }
      }
      Figure("sha256sum_baseline_sec", baseline, "s");
      Figure("library_scan_10pct_changed_sec", scan, "s");
      Figure("library_scan_vs_sha256sum", scan / baseline, "x");

      // The changed records alone, registered in the scan's transactions of
      // 512 records against the full ledger.
      std::vector<store::LibraryScanEntry> batch;
      int registered = 0;
      start = Clock::now();
      for (int i = 0; i < files; i += 10) {
        batch.push_back({RelOf(i), fmt::format("{:064x}", i + 1), ".md", static_cast<int64_t>(kFileSize), std::nullopt});
        if (batch.size() == 512 || i + 10 >= files) {
          auto out = st.Ledger().ApplyLibraryScanBatch(batch);
          if (out) registered += static_cast<int>(batch.size());
          batch.clear();
        }
      }
      const double batch_s = Seconds(Clock::now() - start);
      Figure("scan_changed_registrations_per_sec", registered / batch_s, "records/s");
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
