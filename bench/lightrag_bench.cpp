// LightRAG nightly batch benchmark: 5,000 pending documents sent through
// the batch to the LightRAG double with instant processing. Prints the
// documents per second, the peak number of threads of this process (read
// from /proc while the batch runs), the peak RSS, and the ledger's LightRAG
// status query times before and after the batch.
//
// Output: one "name: value unit" line per figure.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "lightrag/client.h"
#include "logger/logger.h"
#include "recordbase/app.h"
#include "store/store.h"
#include "support/lightrag_double.h"
#include "util/crypto.h"
#include "worker/lr_sync.h"

namespace {

using namespace lorvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kDocuments = 5000;
// Written to the lr_max_inflight setting and printed again as lr_slots, so a reader can hold it
// against the peak_in_work figure that the double reports.
constexpr int kSlots = 3;

void Figure(std::string_view name, double value, std::string_view unit) {
  fmt::print("{}: {:.2f} {}\n", name, value, unit);
  // Flushing per figure keeps the lines already printed when stdout is a pipe and a later step
  // aborts.
  std::fflush(stdout);
}

// A field of /proc/self/status ("Threads", "VmHWM"), as a number.
long ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The added colon stops a field from matching a longer name that starts the same way.
    // std::stol skips the blanks after it and stops at the unit, so "VmHWM:   51200 kB" gives
    // 51200.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  // No line matched, or the file could not be opened.
  return -1;
}

template <class F>
double MillisOf(F f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Times one run of each query, including building the returned records. The suffix keeps the two
// calls apart, as in lr_pending_query_before and lr_pending_query_after.
void QueryTimes(store::Store& st, std::string_view when) {
  Figure(fmt::format("lr_pending_query_{}", when), MillisOf([&] { (void)st.Ledger().GetLRPendingSyncRecords(); }), "ms");
  Figure(fmt::format("lr_updating_query_{}", when), MillisOf([&] { (void)st.Ledger().GetLRUpdatingRecords(); }), "ms");
  Figure(fmt::format("lr_verify_query_{}", when), MillisOf([&] { (void)st.Ledger().GetLRDocVerifyRecords(200); }), "ms");
}

}  // namespace

int main() {
  logger::Init("warn");
  const fs::path root = fs::temp_directory_path() / ("lv_lightrag_bench_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "docs");
  fs::create_directories(root / "data");
  int rc = 0;
  {
    testing::LightRAGDouble lr((root / "double.log").string(), "bench-key");
    if (lr.port() <= 0) {
      fmt::print(stderr, "the LightRAG double did not start\n");
      return 1;
    }
    auto app = recordbase::App::Open((root / "data").string());
    if (!app) {
      fmt::print(stderr, "open store: {}\n", app.error().text());
      return 1;
    }
    store::Store st(std::move(*app));
    st.EnsureSchema();
    (void)st.Settings().SetSettingValue("lightrag_api_url", lr.URL());
    (void)st.Settings().SetSettingValue("lightrag_api_key", "bench-key");
    (void)st.Settings().SetSettingValue("raw_docs_path", (root / "docs").string());
    (void)st.Settings().SetSettingValue("lr_max_inflight", std::to_string(kSlots));
    (void)st.Settings().SetSettingValue("lr_poll_interval_sec", "1");
    for (int i = 0; i < kDocuments; ++i) {
      // Spreads the documents over 40 directories, 125 in each: i = 41 gives team01/doc-00041.md.
      const std::string rel = fmt::format("team{:02d}/doc-{:05d}.md", i % 40, i);
      // The filler letter repeats every 26 documents, so the number in the heading is what makes
      // each content, and its hash, different.
      const std::string content = fmt::format("# Document {}\n\n{}\n", i, std::string(2000, 'a' + i % 26));
      fs::create_directories((root / "docs" / rel).parent_path());
      // The temporary stream closes at the end of this statement, so the file is complete before
      // its record is registered.
      std::ofstream(root / "docs" / rel, std::ios::binary) << content;
      (void)st.Ledger().RegisterFileChange(rel, util::Sha256Hex(content), ".md",
                                  static_cast<int64_t>(content.size()), "", "bench", "added", std::nullopt);
      (void)st.Ledger().MarkGitCommitted(rel, "c1", "bench", "added", std::nullopt);
    }
    QueryTimes(st, "before");

    lightrag::Client client;
    // Takes pointers to the store and the client. Both are declared earlier and therefore outlive
    // it.
    worker::LRSync sync(&st, nullptr, &client, (root / "docs").string());
    std::atomic<bool> done{false};
    std::atomic<long> peak_threads{0};
    std::thread sampler([&] {
      while (!done) {
        long n = ProcStatus("Threads");
        // Only this thread writes the peak, so the separate compare and store cannot lose an
        // update. A spike shorter than the 20 ms pause can go unseen.
        if (n > peak_threads) peak_threads = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    // Read once the sampler exists, so this figure and the peak both count that extra thread.
    const long threads_before = ProcStatus("Threads");
    const auto t0 = Clock::now();
    auto batch = sync.RunLRDailyBatch((root / "docs").string());
    // The measured time runs until the sync is idle, not just until the batch call returns.
    const bool idle = sync.WaitIdle(std::chrono::minutes(30));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Must be set before the join, or the sampler would loop forever.
    done = true;
    sampler.join();
    if (!batch || !idle) {
      fmt::print(stderr, "batch: {}\n", batch ? "did not finish" : batch.error().text());
      rc = 1;
    }
    auto synced = st.Ledger().ListAllSyncMapRecords("lr_status = 'synced'", {}, 10000);
    // A failed query counts as zero synced, which makes the run fail below.
    const size_t ok = synced ? synced->size() : 0;
    Figure("lr_batch_documents", static_cast<double>(kDocuments), "docs");
    Figure("lr_batch_synced", static_cast<double>(ok), "docs");
    // Uses the synced count, so documents that did not finish lower the rate.
    Figure("lr_batch_docs_per_sec", ok / secs, "docs/s");
    Figure("lr_batch_seconds", secs, "s");
    Figure("lr_threads_before", static_cast<double>(threads_before), "threads");
    Figure("lr_peak_threads", static_cast<double>(peak_threads.load()), "threads");
    Figure("lr_slots", kSlots, "slots");
    Figure("lr_double_peak_in_work", lr.State()["peak_in_work"].get<double>(), "docs");
    // VmHWM is in kB and covers the whole process life, including the setup: 51200 becomes 50 MiB.
    Figure("peak_rss", ProcStatus("VmHWM") / 1024.0, "MiB");
    QueryTimes(st, "after");
    sync.Stop();
    if (ok != static_cast<size_t>(kDocuments)) rc = 1;
  }
  // The block above has ended, so the store and the double are destroyed before their directory is
  // deleted.
  fs::remove_all(root);
  return rc;
}
