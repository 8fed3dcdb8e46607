// Status counts and light reads on a 100,000-record ledger.
//   status_counts   the four counts the git status route answers
//                   (ledger_total and the three pending counts), p50 and p99
//                   over 100 calls, with the process's resident memory
//                   before and after them;
//   light reads     a path lookup and a one-record list, p50 and p99, while
//                   six threads keep listing 10,000 records: the lookup
//                   takes a short-read connection, the one-record list a
//                   list connection (as every read did before the split).
//
// The ledger is written once through the store in one transaction, the
// store is closed, and the figures come from a freshly opened one.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.h"
#include "recordbase/app.h"
#include "store/store.h"

namespace {

using namespace lorvane;
using Clock = std::chrono::steady_clock;

// The expected counts in main (2000, 3000 and 1000) follow from this size and the pattern in Fill,
// so change them together.
constexpr int kLedgerSize = 100000;
constexpr int kCalls = 100;
constexpr int kListThreads = 6;
// Lookups use record i * 37, at most 199 * 37 = 7363, which stays below kLedgerSize, so each path
// looked up is one that Fill wrote.
constexpr int kLightReads = 200;

void Figure(std::string_view name, double value, std::string_view unit) {
  fmt::print("{}: {:.2f} {}\n", name, value, unit);
  std::fflush(stdout);
}

// Used only while the ledger is built and reopened, so no figure is printed from a ledger that
// failed to fill or open.
[[noreturn]] void Die(std::string_view what, const util::Error& e) {
  fmt::print(stderr, "{}: {}\n", what, e.text());
  std::exit(1);
}

// A line of /proc/self/status in MiB ("VmRSS", "RssAnon", "RssFile").
double StatusMiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the key directly, so a key matches a whole field name: "Rss" would not
    // match "RssAnon:". The size test comes first to keep the index inside the line.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
  }
  return -1;
}

// Fill and the timed lookups both build paths here, so they agree on the format. For i = 7363 it
// gives library/team13/notes/doc-007363.md.
std::string PathOf(int i) { return fmt::format("library/team{:02d}/notes/doc-{:06d}.md", i % 50, i); }

// About one record in a hundred in each waiting state, the rest done.
void Fill(store::Store& st) {
  // An error returned from the lambda comes back as the status of the transaction, and the check
  // below ends the program on it.
  auto status = st.App().RunInTransaction([&]() -> util::Status {
    for (int i = 0; i < kLedgerSize; i++) {
      auto r = st.App().NewRecord("file_sync_map");
      if (!r) return util::Fail(r.error());
      // The product is taken in 64 bits, where it can't overflow at this size, so each i gets its
      // own value, padded to 64 hex digits.
      const std::string hash = fmt::format("{:064x}", static_cast<uint64_t>(i) * 2654435761u);
      r->Set("rel_path", PathOf(i));
      r->Set("file_hash", hash);
      r->Set("sync_hash", hash);
      r->SetInt("file_size", 1000 + i);
      r->Set("file_type", ".md");
      r->Set("git_hash", hash);
      r->Set("git_at", "2025-01-01 00:00:00.000Z");
      r->Set("lr_doc_id", fmt::format("doc-{}", i));
      // Each value of k covers 1000 of the 100000 records. k = 5 waits in all three states at
      // once, k = 6 is on its way to deletion, and k = 0 and 7 to 99 are settled.
      const int k = i % 100;
      r->Set("git_status", k == 5 ? "pending" : k == 6 ? "pending_delete" : "committed");
      r->Set("owui_status", k == 1 || k == 5 ? "pending" : k == 2 ? "failed" : k == 6 ? "deleted" : "synced");
      r->Set("lr_status", k == 3 ? "failed" : k == 4 ? "updating" : k == 5 ? "pending" : k == 6 ? "deleted" : "synced");
      if (auto s = st.App().Save(*r); !s) return s;
    }
    return util::Ok();
  });
  if (!status) Die("fill", status.error());
}

struct Latency {
  double p50 = 0;
  double p99 = 0;
};

// Sorts its own copy and picks by index, without interpolation. With 100 samples p50 is index 50
// and p99 index 99, the slowest call; with 200 they are 100 and 198. There must be at least one
// sample.
Latency Percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Runs fn one call after another on the calling thread and passes it the call number. Everything
// inside fn counts towards the time, including building a path. calls must be at least 1, as
// Percentiles needs a sample.
template <class Fn>
Latency Time(int calls, Fn&& fn) {
  std::vector<double> ms;
  for (int i = 0; i < calls; i++) {
    auto t0 = Clock::now();
    fn(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return Percentiles(std::move(ms));
}

// A failed count becomes 0, which matches none of the expected counts in main, so it ends in a
// non-zero exit code.
int64_t CountOr0(const util::Result<int64_t>& r) { return r ? *r : 0; }

}  // namespace

int main() {
  logger::Init("warn");
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("lv_status_bench_{}", static_cast<long>(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  int rc = 0;
  {
    auto app = recordbase::App::Open(dir.string());
    if (!app) Die("open", app.error());
    store::Store st(std::move(*app));
    st.EnsureSchema();
    Fill(st);
  }
  // Hands heap memory freed after the fill back to the system, so that the resident size read
  // below reflects the reopened store more than the fill.
  malloc_trim(0);
  {
    auto app = recordbase::App::Open(dir.string());
    if (!app) Die("reopen", app.error());
    store::Store st(std::move(*app));
    st.EnsureSchema();

    const double rss_before = StatusMiB("VmRSS");
    int64_t total = 0, git = 0, owui = 0, lr = 0;
    // One sample is all four counts plus a settings read, not a single query. The totals are
    // overwritten on each call, so those checked below come from the last one.
    const Latency counts = Time(kCalls, [&](int) {
      total = CountOr0(st.Ledger().CountSyncMapRecords());
      git = CountOr0(st.Ledger().CountPendingGitRecords());
      owui = CountOr0(st.Ledger().CountOWUIPendingSyncRecords());
      lr = CountOr0(st.Ledger().CountLRPendingSyncRecords());
      (void)st.Settings().GetSettingEnvFirst("lightrag_api_url", "");
    });
    Figure("status_counts_p50", counts.p50, "ms");
    Figure("status_counts_p99", counts.p99, "ms");
    Figure("status_ledger_total", static_cast<double>(total), "records");
    Figure("status_pending_git_count", static_cast<double>(git), "records");
    Figure("status_pending_owui_count", static_cast<double>(owui), "records");
    Figure("status_pending_lr_count", static_cast<double>(lr), "records");
    Figure("rss_before_status_calls", rss_before, "MiB");
    Figure("rss_after_status_calls", StatusMiB("VmRSS"), "MiB");
    Figure("rss_anon_after_status_calls", StatusMiB("RssAnon"), "MiB");
    Figure("rss_file_after_status_calls", StatusMiB("RssFile"), "MiB");
    // Counts that disagree with the shaped ledger mean a wrong query.
    if (total != kLedgerSize || git != 2000 || owui != 3000 || lr != 1000) rc = 1;

    // The route's former form for comparison: the same numbers by listing
    // the records (the ledger capped at 10,000), from eight handler threads.
    std::vector<double> listing_ms(kCalls);
    size_t listed_total = 0;
    {
      std::vector<std::thread> handlers;
      std::atomic<int> next{0};
      for (int t = 0; t < 8; t++) {
        handlers.emplace_back([&] {
          // The atomic counter gives each index to one thread, which then writes only its own slot
          // of listing_ms, so no lock is needed. A thread ends when it draws an index of kCalls or
          // more.
          for (int i; (i = next++) < kCalls;) {
            auto t0 = Clock::now();
            auto all = st.Ledger().ListAllSyncMapRecords("1=1", {}, 0);
            auto g = st.Ledger().GetPendingGitRecords();
            auto o = st.Ledger().GetOWUIPendingSyncRecords();
            auto l = st.Ledger().GetLRPendingSyncRecords();
            listing_ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            // Only the thread that drew index 0 writes this, and it is read after the joins, so a
            // plain size_t is enough.
            if (i == 0 && all) listed_total = all->size();
          }
        });
      }
      for (auto& th : handlers) th.join();
    }
    const Latency listing = Percentiles(listing_ms);
    Figure("status_by_listing_p50", listing.p50, "ms");
    Figure("status_by_listing_p99", listing.p99, "ms");
    Figure("status_by_listing_ledger_total", static_cast<double>(listed_total), "records");
    Figure("rss_after_status_by_listing", StatusMiB("VmRSS"), "MiB");

    // The baseline, taken before the listers start. It uses the same paths as the busy run, so the
    // two differ only in the load.
    const Latency idle_lookup = Time(kLightReads, [&](int i) { (void)st.Ledger().GetSyncMapByPath(PathOf(i * 37)); });
    std::atomic<bool> stop{false};
    std::atomic<int> lists{0};
    std::vector<std::thread> listers;
    for (int t = 0; t < kListThreads; t++) {
      listers.emplace_back([&] {
        // The flag is tested between lists, so each lister finishes the list it is on before it
        // ends.
        while (!stop) {
          auto rows = st.Ledger().ListAllSyncMapRecords("", {}, 0);
          if (rows) lists++;
        }
      });
    }
    // Gives the listers time to get under way, so that the first busy samples already meet the
    // load.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Latency busy_lookup = Time(kLightReads, [&](int i) { (void)st.Ledger().GetSyncMapByPath(PathOf(i * 37)); });
    const Latency busy_count = Time(kLightReads, [&](int) { (void)st.Ledger().CountPendingGitRecords(); });
    // A quarter of the light reads, 50 calls, so p99 here is index 49, the slowest one.
    const Latency busy_list_one = Time(kLightReads / 4, [&](int i) {
      (void)st.Ledger().ListAllSyncMapRecords("rel_path = {:p}", {{"p", PathOf(i * 37)}}, 1);
    });
    // Must be set before the joins, or the listers would loop on and join would never return.
    stop = true;
    for (auto& th : listers) th.join();
    // Latencies are held in milliseconds, so 0.25 prints as 250.00 us.
    Figure("lookup_idle_p50", idle_lookup.p50 * 1000, "us");
    Figure("lookup_idle_p99", idle_lookup.p99 * 1000, "us");
    Figure("lookup_during_lists_p50", busy_lookup.p50 * 1000, "us");
    Figure("lookup_during_lists_p99", busy_lookup.p99 * 1000, "us");
    Figure("count_during_lists_p50", busy_count.p50 * 1000, "us");
    Figure("count_during_lists_p99", busy_count.p99 * 1000, "us");
    Figure("one_record_list_during_lists_p50", busy_list_one.p50 * 1000, "us");
    Figure("one_record_list_during_lists_p99", busy_list_one.p99 * 1000, "us");
    // Counts successful lists over the listers' whole life, including the 300 ms lead and those
    // finished after stop was set.
    Figure("lists_of_10000_during_light_reads", lists.load(), "lists");
    Figure("rss_after_lists", StatusMiB("VmRSS"), "MiB");
  }
  // Runs after the block above has closed the store, so its files are no longer in use when the
  // folder goes.
  std::filesystem::remove_all(dir);
  return rc;
}
