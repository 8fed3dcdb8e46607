// Open WebUI sync through the worker's dispatcher, against the Open WebUI
// double with instant processing.
//   owui_uploads_per_sec: 2,000 new 4 KiB documents queued at once and
//     uploaded, processed, attached and verified one at a time.
//   owui_requests_per_upload_store_10 / _store_10000: HTTP requests the
//     double receives per new document with 10 and with 10,000 other files
//     already in its file store. Target: the same number.
//   owui_cpu_ms_per_doc: this process's CPU time (user + system) per
//     document of the 2,000 run; the double's own time is not counted.
//   owui_peak_rss_mb: this process's peak resident set size.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "filefilter/hashutil.h"
#include "logger/logger.h"
#include "owui/client.h"
#include "recordbase/app.h"
#include "store/store.h"
#include "support/owui_double.h"
#include "support/temp_dir.h"
#include "worker/worker.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "sk-bench-key";
constexpr int kDocs = 2000;
constexpr int kProbeDocs = 20;

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double PeakRSSMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

// One worker with its store, library, client and running dispatcher.
class Rig {
 public:
  Rig(const testing::OWUIDouble& owui, const std::string& tag)
      : data_("lv-owui-bench-" + tag), docs_("lv-owui-bench-docs-" + tag) {
    fs::create_directories(data_.Path("pb"));
    auto app = recordbase::App::Open(data_.Path("pb"));
    if (!app) {
      std::fprintf(stderr, "store: %s\n", app.error().text().c_str());
      std::exit(1);
    }
    store_ = std::make_unique<store::Store>(std::move(*app));
    store_->EnsureSchema();
    for (auto [k, v] : {std::pair<std::string, std::string>{"raw_docs_path", docs_.Path()},
                        {"owui_api_url", owui.URL()},
                        {"owui_api_key", kKey},
                        {"owui_debounce_sec", "1"}}) {
      (void)store_->Settings().SetSettingValue(k, v);
    }
    worker_ = std::make_unique<worker::Worker>(store_.get(), nullptr);
    worker_->SetOWUIClient(&client_);
    worker_->SetRawDocsPath(docs_.Path());
    worker_->RefreshAPIClients();
    dispatcher_ = std::thread([this] { worker_->StartDispatcher(stop_); });
  }
  ~Rig() {
    stop_.Raise();
    dispatcher_.join();
  }

  // Writes and registers n new 4 KiB documents named <prefix><i>.md.
  std::vector<std::string> AddDocs(const std::string& prefix, int n) {
    std::vector<std::string> paths;
    std::string body(4096, 'x');
    for (int i = 0; i < n; ++i) {
      std::string rel = fmt::format("{}/{}{}.md", prefix, prefix, i);
      std::string head = fmt::format("# {} {}\n", prefix, i);
      docs_.Write(rel, head + body.substr(head.size()));
      auto hash = filefilter::FileSHA256(docs_.Path(rel));
      (void)store_->Ledger().RegisterFileChange(rel, hash ? *hash : "", ".md", 4096, "", "", "added", std::nullopt);
      paths.push_back(rel);
    }
    return paths;
  }
  void Queue(const std::vector<std::string>& paths) {
    for (const auto& p : paths) worker_->EnqueueImmediate(worker::Task{p, "", "added", "", true, false});
  }
  // Waits until every path has a final Open WebUI state; the number synced.
  int WaitDone(const std::vector<std::string>& paths, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    size_t next = 0;
    int synced = 0;
    while (next < paths.size() && Clock::now() < deadline) {
      auto rec = store_->Ledger().GetSyncMapByPath(paths[next]);
      std::string s = rec ? rec->GetString("owui_status") : "";
      if (s == "synced" || s == "failed") {
        synced += s == "synced";
        ++next;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return synced;
  }

 private:
  testing::TempDir data_;
  testing::TempDir docs_;
  owui::OWUIClient client_{owui::ClientTiming{}};
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<worker::Worker> worker_;
  util::StopSignal stop_;
  std::thread dispatcher_;
};

// Requests per new document with `others` files already in the store.
double RequestsPerUpload(int others) {
  testing::TempDir logs("lv-owui-bench-logs");
  testing::OWUIDouble owui(kKey, logs.path());
  if (!owui.Ready()) return -1;
  owui.Post("/_control/seed_many", {{"prefix", "other"}, {"count", others}});
  Rig rig(owui, "probe" + std::to_string(others));
  auto paths = rig.AddDocs("p", kProbeDocs);
  owui.ResetStats();
  rig.Queue(paths);
  int synced = rig.WaitDone(paths, 120s);
  if (synced != kProbeDocs) std::fprintf(stderr, "probe: only %d of %d synced\n", synced, kProbeDocs);
  return static_cast<double>(owui.Requests()) / kProbeDocs;
}

int Run() {
  logger::Init("error");
  testing::TempDir logs("lv-owui-bench-logs");
  testing::OWUIDouble owui(kKey, logs.path());
  if (!owui.Ready()) {
    std::fprintf(stderr, "the Open WebUI double did not start\n");
    return 1;
  }
  double uploads_per_sec = 0, cpu_ms = 0;
  {
    Rig rig(owui, "main");
    auto paths = rig.AddDocs("d", kDocs);
    const double cpu0 = CPUSeconds();
    const auto t0 = Clock::now();
    std::thread producer([&] { rig.Queue(paths); });
    int synced = rig.WaitDone(paths, 600s);
    producer.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu_ms = (CPUSeconds() - cpu0) * 1000.0 / kDocs;
    uploads_per_sec = synced / secs;
    if (synced != kDocs) std::fprintf(stderr, "only %d of %d synced\n", synced, kDocs);
  }
  double small = RequestsPerUpload(10);
  double large = RequestsPerUpload(10000);
  std::printf("owui_uploads_per_sec: %.1f docs/s\n", uploads_per_sec);
  std::printf("owui_requests_per_upload_store_10: %.2f requests\n", small);
  std::printf("owui_requests_per_upload_store_10000: %.2f requests\n", large);
  std::printf("owui_cpu_ms_per_doc: %.3f ms\n", cpu_ms);
  std::printf("owui_peak_rss_mb: %.1f MB\n", PeakRSSMB());
  return 0;
}

}  // namespace
}  // namespace lorvane

int main() { return lorvane::Run(); }
