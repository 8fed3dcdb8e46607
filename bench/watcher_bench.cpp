// Watcher throughput and latency.
//   watcher_replay_events_per_sec: recorded ItemFinished events of 4 KiB
//     Markdown files served by a local fake event source (Syncthing's own
//     speed is out of the figure), ledger at 100,000 records, the lookup of
//     the device behind each change included. Target: >= 1000 events/s.
//   watcher_burst_lag_ms: a 2,000-file burst on a member device through two
//     real Syncthing instances; time from the library device's last
//     ItemFinished to the last ledger registration. Target: < 2000 ms.
// Pass --replay-only to skip the real-Syncthing figure.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/server.h"
#include "integration/syncthing_pair.h"
#include "logger/logger.h"
#include "recordbase/app.h"
#include "stats/collector.h"
#include "store/store.h"
#include "watcher/watcher.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Measures how fast watcher::Watcher turns Syncthing events into ledger entries. main fills one
// store and passes it to both figures, each of which first points the Syncthing settings and
// library path at its own event source. ReplayFigure calls PollOnce itself against ReplaySource,
// while BurstLagFigure runs Start in a thread beside an observer thread and compares wall-clock
// times from the two. Sink takes the place of what follows the watcher, and Die ends the process
// at a failed step.
constexpr int kLedgerSize = 100000;
constexpr int kReplayEvents = 2000;
constexpr int kBurstFiles = 2000;
constexpr size_t kFileBytes = 4096;

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "watcher_bench: {}\n", what);
  std::exit(1);
}

void Figure(const char* name, double value, const char* unit) { fmt::print("{}: {:.1f} {}\n", name, value, unit); }

// The number is the seed, so a document has the same bytes in each run. The loop stops one byte
// short to leave room for the closing newline: for i = 7 the heading takes 14 bytes, 4081 letters
// follow, and the newline makes 4096.
std::string Content(int i) {
  std::string s = fmt::format("# Document {}\n\n", i);
  std::mt19937 rng(static_cast<unsigned>(i));
  while (s.size() < kFileBytes - 1) s += static_cast<char>('a' + rng() % 26);
  s += '\n';
  return s;
}

void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Stands in for the git manager and the worker: accepts everything.
class Sink : public watcher::GitStager, public worker::WatcherSink {
 public:
  watcher::Identity ResolveAuthor(std::string_view) override { return {"member", "member@example.com"}; }
  void HandleFileHandoffBeforeLedger(std::string_view, std::string_view, std::string_view,
                                     const recordbase::Record&) override {}
  void StageFileAfterLedger(std::string_view, std::string_view) override {}
  void CancelScheduledCommit(std::string_view) override {}
  void CancelUrgentCommit(std::string_view) override {}
  void StageRenameAfterLedger(std::string_view, std::string_view, std::string_view) override {}
  // True reports the task as taken although nothing runs it, so no downstream work enters the
  // figures.
  bool EnqueueFromWatcher(const worker::Task&) override { return true; }
  void CancelOWUIDebounced(std::string_view, std::string_view) override {}
  bool EnqueueUrgentOWUIFromWatcher(std::chrono::seconds, const worker::Task&) override { return true; }
  void CancelUrgentOWUI(std::string_view) override {}
};

std::unique_ptr<store::Store> OpenStore(const fs::path& dir) {
  fs::create_directories(dir);
  auto app = recordbase::App::Open(dir.string());
  if (!app) Die("open store: " + app.error().text());
  auto st = std::make_unique<store::Store>(std::move(*app));
  st->EnsureSchema();
  return st;
}

void FillLedger(store::Store& st) {
  // Must divide kLedgerSize, as the inner loop adds a full batch each time: 100000 records make 20
  // transactions.
  constexpr int kBatch = 5000;
  for (int from = 0; from < kLedgerSize; from += kBatch) {
    auto done = st.App().RunInTransaction([&]() -> util::Status {
      for (int i = from; i < from + kBatch; i++) {
        std::string hash = fmt::format("{:064x}", static_cast<uint64_t>(i) * 2654435761u + 1);
        // The seed/ prefix keeps these paths apart from the docs/ and burst/ files, which are
        // therefore new to the ledger when the figures run.
        auto r = st.Ledger().RegisterFileChange(fmt::format("seed/{:06d}.md", i), hash, ".md", 4096, "SEEDDEV", "seed",
                                       "added", std::nullopt);
        if (!r) return util::Fail(r.error());
      }
      return {};
    });
    if (!done) Die("fill ledger: " + done.error().text());
  }
}

// A local event source: answers /rest/events with the recorded events after
// the cursor and /rest/db/file with the member's short ID.
class ReplaySource {
 public:
  explicit ReplaySource(std::vector<nlohmann::json> events)
      : events_(std::move(events)), server_(Options(), [this](http::Request& req, http::Response& res) {
          Answer(req, res);
        }) {
    (void)server_.Start();
    port_ = server_.port();
  }
  ~ReplaySource() { server_.Stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static http::ServerOptions Options() {
    http::ServerOptions o;
    o.host = "127.0.0.1";
    return o;
  }
  void Answer(const http::Request& req, http::Response& res) {
    if (req.path == "/rest/system/status") {
      res.SetContent(R"({"myID":"LIBRARY-ID","startTime":"2026-01-01T00:00:00Z"})", "application/json");
    } else if (req.path == "/rest/db/file") {
      // Each file gets the same modifier; ReplayFigure later looks for MEMBER1 in the ledger to
      // confirm that this answer was used.
      res.SetContent(R"({"global":{"modifiedBy":"MEMBER1","deleted":false},"local":{}})", "application/json");
    } else if (req.path == "/rest/events") {
      int64_t since = std::stoll(req.Query("since"));
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : events_) {
        // Strictly greater: since=10 begins with event 11, and since=0 returns the whole recording
        // in one answer, as no limit or type filter applies.
        if (e["id"].get<int64_t>() > since) out.push_back(e);
      }
      // Takes the place of a long poll: without the pause, a client that has read everything could
      // ask again at once and spin.
      if (out.empty()) std::this_thread::sleep_for(50ms);
      res.SetContent(out.dump(), "application/json");
    } else {
      res.status = 404;
    }
  }

  // Declared before server_, so it is built before the server can call Answer and destroyed after
  // it. It does not change after construction, so Answer reads it without a lock.
  std::vector<nlohmann::json> events_;
  http::Server server_;
  int port_ = 0;
};

void ReplayFigure(const fs::path& root, store::Store& st) {
  fs::path library = root / "replay-library";
  std::vector<nlohmann::json> events;
  int64_t id = 0;
  // File i takes the ids 2i+1 and 2i+2, which leaves id at 4000. Braced lists are evaluated left
  // to right, so globalID holds the value just raised.
  for (int i = 0; i < kReplayEvents; i++) {
    std::string item = fmt::format("docs/{:02d}/note-{:05d}.md", i % 50, i);
    WriteFile(library / item, Content(i));
    // The shape Syncthing 1.19 sends, with the ItemStarted before it.
    events.push_back({{"id", ++id}, {"globalID", id}, {"time", "2026-01-01T00:00:00.000000000Z"},
                      {"type", "ItemStarted"},
                      {"data", {{"action", "update"}, {"folder", "lib"}, {"item", item}, {"type", "file"}}}});
    events.push_back({{"id", ++id}, {"globalID", id}, {"time", "2026-01-01T00:00:00.000000000Z"},
                      {"type", "ItemFinished"},
                      {"data", {{"action", "update"}, {"error", nullptr}, {"folder", "lib"}, {"item", item}, {"type", "file"}}}});
  }
  // Has to exist before the settings are written, since its URL holds the port, and to outlive the
  // polling.
  ReplaySource source(events);
  if (!st.Settings().SetSettingValue("syncthing_api_url", source.url()) || !st.Settings().SetSettingValue("syncthing_api_key", "bench") ||
      !st.Settings().SetSettingValue("raw_docs_path", library.string())) {
    Die("settings");
  }
  Sink sink;
  stats::Collector collector([](const store::HourlyStat&) { return util::Ok(); }, [] { return util::Now(); });
  watcher::Watcher w(st, watcher::Watcher::kDefaultHTTPTimeout, &sink, &sink, &collector);
  auto t0 = Clock::now();
  // The run ends when the cursor reaches the last recorded id. The files were written before the
  // clock started, so that cost is not in the figure.
  while (w.Metrics().last_event_id < id) {
    if (auto polled = w.PollOnce(); !polled) Die("poll: " + polled.error().text());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Samples 21 files, i = 0, 97 and so on up to 1940, after the time has been taken.
  for (int i = 0; i < kReplayEvents; i += 97) {
    auto r = st.Ledger().GetSyncMapByPath(fmt::format("docs/{:02d}/note-{:05d}.md", i % 50, i));
    if (!r || r->GetString("syncthing_device_id") != "MEMBER1") Die("replayed change not registered");
  }
  // Counts the 2000 ItemFinished events, though 4000 events are delivered with the ItemStarted
  // ones: 1.6 seconds would give 1250 events/s and 0.8 ms each.
  Figure("watcher_replay_events_per_sec", kReplayEvents / seconds, "events/s");
  Figure("watcher_replay_ms_per_event", seconds * 1000.0 / kReplayEvents, "ms");
}

// Wall-clock time of a Syncthing event ("2026-01-01T10:00:00.123456789Z" or
// with a "+08:00" offset), in microseconds since the epoch.
int64_t ParseEventTime(const std::string& t) {
  std::tm tm{};
  // The first 19 characters are the date and time down to the second. Shorter or unreadable text
  // gives 0, which cannot raise the observer's maximum.
  if (t.size() < 19 || !strptime(t.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
  int64_t us = static_cast<int64_t>(timegm(&tm)) * 1000000;
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    int64_t frac = 0;
    int digits = 0;
    for (++i; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) {
      // Keeps six digits and steps over the rest, so that i ends at the zone: .123456789 gives
      // 123456, and .5 is padded to 500000.
      if (digits < 6) {
        frac = frac * 10 + (t[i] - '0');
        digits++;
      }
    }
    while (digits++ < 6) frac *= 10;
    us += frac;
  }
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int sign = t[i] == '+' ? 1 : -1;
    int hh = std::stoi(t.substr(i + 1, 2)), mm = std::stoi(t.substr(i + 4, 2));
    // The fields were read as UTC, so a zone ahead of it is subtracted: 10:00 with +08:00 loses
    // 28800 seconds and becomes 02:00 UTC.
    us -= sign * (hh * 3600 + mm * 60) * int64_t{1000000};
  }
  return us;
}

void BurstLagFigure(store::Store& st) {
  testing::SyncthingPair pair("bench");
  if (auto err = pair.Start(); !err.empty()) Die(err);
  testing::SyncthingInstance& library = pair.library();
  testing::SyncthingInstance& member = pair.member();
  if (!st.Settings().SetSettingValue("syncthing_api_url", library.url()) ||
      !st.Settings().SetSettingValue("syncthing_api_key", library.api_key()) ||
      !st.Settings().SetSettingValue("raw_docs_path", library.folder().string())) {
    Die("settings");
  }

  // The bench's own view of the library's ItemFinished events.
  std::atomic<bool> watching{true};
  // The observer alone writes it, so its separate read, comparison and store need no lock; the lag
  // is computed after that thread is joined.
  std::atomic<int64_t> last_finished_us{0};
  std::atomic<int> finished{0};
  std::thread observer([&] {
    int64_t since = library.NewestEventID();
    lorvane::testing::TestClient c("127.0.0.1", std::stoi(library.url().substr(library.url().rfind(':') + 1)));
    // Longer than the one second the request asks the server to hold an empty answer, so a quiet
    // spell does not become a client timeout. The short hold also lets the loop look at watching
    // often.
    c.set_read_timeout(10);
    while (watching) {
      auto res = c.Get(fmt::format("/rest/events?events=ItemFinished&since={}&timeout=1", since),
                       {{"X-API-Key", library.api_key()}});
      if (!res || res->status != 200) continue;
      auto doc = nlohmann::json::parse(res->body, nullptr, false);
      if (!doc.is_array()) continue;
      for (const auto& e : doc) {
        // Moves on for events outside burst/ too, so that they are not fetched again; an event
        // without an id leaves the cursor where it was.
        since = e.value("id", since);
        if (e["data"].value("item", "").starts_with("burst/")) {
          finished++;
          last_finished_us = std::max<int64_t>(last_finished_us, ParseEventTime(e.value("time", "")));
        }
      }
    }
  });

  Sink sink;
  stats::Collector collector([](const store::HourlyStat&) { return util::Ok(); }, [] { return util::Now(); });
  watcher::Watcher w(st, watcher::Watcher::kDefaultHTTPTimeout, &sink, &sink, &collector);
  util::StopSignal ctx;
  std::thread loop([&] { (void)w.Start(ctx); });

  std::vector<std::string> paths;
  for (int i = 0; i < kBurstFiles; i++) {
    paths.push_back(fmt::format("burst/{:02d}/b-{:05d}.md", i % 40, i));
    // The offset gives document numbers from 100000 up, so no burst file repeats the content of a
    // replay file.
    WriteFile(member.folder() / paths.back(), Content(kLedgerSize + i));
  }
  if (!member.Scan()) Die("scan");

  std::vector<bool> seen(paths.size(), false);
  size_t registered = 0;
  int64_t last_registered_us = 0;
  auto deadline = Clock::now() + 300s;
  while (registered < paths.size() && Clock::now() < deadline) {
    for (size_t i = 0; i < paths.size(); i++) {
      if (seen[i]) continue;
      auto r = st.Ledger().GetSyncMapByPath(paths[i]);
      if (!r) continue;
      seen[i] = true;
      registered++;
      // Takes the time stored in the record, not the moment it was found, so this loop's 100 ms
      // pause does not add to the lag. The count has to be in microseconds to match
      // ParseEventTime.
      if (auto at = r->GetDateTime("git_at")) {
        last_registered_us = std::max<int64_t>(last_registered_us, at->time_since_epoch().count());
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1500ms);  // the observer's last poll
  watching = false;
  // Both threads use locals of this function by reference, so each is told to stop and joined
  // before those go out of scope. Destroying a std::thread that is still joinable would terminate
  // the process.
  observer.join();
  ctx.Raise();
  loop.join();
  if (registered < paths.size()) {
    Die(fmt::format("only {} of {} burst files registered (missed events: {})", registered, paths.size(),
                    w.Metrics().missed_events));
  }
  // Both times are microseconds since the epoch, so a difference of 1250000 prints as 1250 ms.
  Figure("watcher_burst_lag_ms", (last_registered_us - last_finished_us) / 1000.0, "ms");
  Figure("watcher_burst_missed_events", static_cast<double>(w.Metrics().missed_events), "events");
}

}  // namespace
}  // namespace lorvane

int main(int argc, char** argv) {
  using namespace lorvane;
  bool replay_only = argc > 1 && std::string(argv[1]) == "--replay-only";
  logger::Init("warn");
  fs::path root = fs::temp_directory_path() / fmt::format("lv_watcher_bench_{}", ::getpid());
  fs::remove_all(root);
  {
    // Owned by this block, so the store is destroyed before remove_all deletes the files under it.
    auto st = OpenStore(root / "data");
    auto t0 = Clock::now();
    FillLedger(*st);
    Figure("watcher_bench_ledger_fill_s", std::chrono::duration<double>(Clock::now() - t0).count(), "s");
    ReplayFigure(root, *st);
    if (!replay_only) BurstLagFigure(*st);
  }
  fs::remove_all(root);
  return 0;
}
