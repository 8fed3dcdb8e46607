// A compressed day: timers shortened, changes of every kind made on the
// member's side of the real Syncthing pair in seeded random order, the
// engine doubles failing a share of their calls, the git remote down for a
// while and two SIGKILLs at random moments. Then settled and compared, and
// no alert may be left that the faults do not explain; after a tail of
// further changes warms the last run up, a second tail, settled again, must
// leave its RSS and open files within 10 %.
//
// LV_DAY_CHANGES (default 300), LV_DAY_SEED (default: the clock),
// LV_DAY_OUTAGE_SEC (default 20) and LV_DAY_PACE_MS (default 100) shape the
// day; figures are printed as "name: value unit" lines.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "faults/fault_deployment.h"
#include "faults/end_state.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoll(v, nullptr, 10) : fallback;
}

// Resident set size of pid in KiB, and its open files.
int64_t RssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}
int64_t OpenFiles(pid_t pid) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The member's library as the day sees it: Markdown documents with their
// content, and the names the day may pick from.
class Day {
 public:
  Day(fs::path member, uint64_t seed) : member_(std::move(member)), rng_(seed) {}

  // Seed documents, a folder of 100 among them.
  void Seed(int documents) {
    for (int i = 0; i < documents; ++i) {
      std::string path = i < 100 ? fmt::format("{}/b{:03}.md", bulk_, i) : NewName();
      Put(path, Text(path));
    }
  }

  // One random change; returns its kind.
  std::string Change() {
    std::uniform_int_distribution<int> pick(0, 99);
    const int roll = pick(rng_);
    if (docs_.size() < 20 || roll < 12) {
      std::string path = NewName();
      Put(path, Text(path));
      return "add";
    }
    if (roll < 45) {
      std::string path = Any();
      Put(path, Text(path));
      return "edit";
    }
    if (roll < 55) {
      std::string from = Any(), to = NewName();
      Move(from, to);
      return "rename";
    }
    if (roll < 62) {
      std::string from = Any();
      std::string to = fmt::format("{}/{}", Folder(), fs::path(from).filename().string());
      if (docs_.count(to) || fs::exists(member_ / to)) to = NewName();
      Move(from, to);
      return "move";
    }
    if (roll < 64 && folder_renames_ < max_folder_renames_) {
      ++folder_renames_;
      std::string to = fmt::format("bulk-{}", folder_renames_);
      fs::rename(member_ / bulk_, member_ / to);
      std::map<std::string, std::string> moved;
      for (auto it = docs_.begin(); it != docs_.end();) {
        if (it->first.starts_with(bulk_ + "/")) {
          moved[to + it->first.substr(bulk_.size())] = it->second;
          it = docs_.erase(it);
        } else {
          ++it;
        }
      }
      docs_.merge(moved);
      bulk_ = to;
      return "folder-rename";
    }
    if (roll < 70) {
      // A copy the member then touches up, so its text is its own.
      std::string from = Any(), to = NewName();
      fs::create_directories((member_ / to).parent_path());
      fs::copy_file(member_ / from, member_ / to);
      Put(to, docs_[from] + fmt::format("copied as {}\n", ++counter_));
      return "copy";
    }
    if (roll < 80) {
      std::string path = Any();
      fs::remove(member_ / path);
      docs_.erase(path);
      return "delete";
    }
    if (roll < 85) {
      std::string path = Any();
      std::ofstream(member_ / path, std::ios::trunc);
      docs_.erase(path);
      return "empty";
    }
    std::string other = fmt::format("{}/attachment {}.{}", Folder(), ++counter_, roll % 2 ? "pdf" : "txt");
    WriteFile(member_ / other, fmt::format("not a document {}\n", counter_));
    return "non-markdown";
  }

  void set_max_folder_renames(int n) { max_folder_renames_ = n; }

 private:
  void Put(const std::string& path, const std::string& text) {
    WriteFile(member_ / path, text);
    docs_[path] = text;
  }
  void Move(const std::string& from, const std::string& to) {
    fs::create_directories((member_ / to).parent_path());
    fs::rename(member_ / from, member_ / to);
    docs_[to] = docs_[from];
    docs_.erase(from);
  }
  std::string Any() {
    std::vector<std::string> paths;
    for (const auto& [p, t] : docs_) {
      if (!p.starts_with(bulk_ + "/")) paths.push_back(p);
    }
    if (paths.empty()) return docs_.begin()->first;
    return paths[std::uniform_int_distribution<size_t>(0, paths.size() - 1)(rng_)];
  }
  std::string Folder() {
    static const std::vector<std::string> kFolders = {"notes", "团队 文档", "projects/2026 plans", "🚀 launch",
                                                      "会议纪要"};
    return kFolders[std::uniform_int_distribution<size_t>(0, kFolders.size() - 1)(rng_)];
  }
  std::string NewName() {
    static const std::vector<std::string> kStems = {"note", "设计 说明", "weekly report", "emoji 😀 idea",
                                                    "计划", "a b c", "résumé"};
    const std::string& stem = kStems[std::uniform_int_distribution<size_t>(0, kStems.size() - 1)(rng_)];
    const int where = std::uniform_int_distribution<int>(0, 2)(rng_);
    std::string path = fmt::format("{}{} {}.md", where == 0 ? "" : Folder() + "/", stem, ++counter_);
    return path;
  }
  std::string Text(const std::string& path) { return fmt::format("# {}\nrevision {}\n", path, ++counter_); }

  fs::path member_;
  std::mt19937_64 rng_;
  std::map<std::string, std::string> docs_;
  std::string bulk_ = "bulk";
  int counter_ = 0;
  int folder_renames_ = 0;
  int max_folder_renames_ = 2;
};

// Alerts nobody can explain by the day's faults: the engines' failures
// explain engine alerts, the outage explains push alerts.
std::vector<json> UnexplainedAlerts(Deployment& d) {
  std::vector<json> out;
  for (const json& a : d.Records("audit_alerts", "is_resolved=false")) {
    const std::string target = a.value("target_engine", "");
    const std::string detail = a.value("error_detail", "");
    const bool engine = target == "owui" || target == "lightrag";
    const bool outage = detail.find("push") != std::string::npos || detail.find("Push") != std::string::npos;
    if (!engine && !outage) out.push_back(a);
  }
  return out;
}

TEST(CompressedDay, EndStateHoldsAfterADayOfChangesAndFaults) {
  const int changes = static_cast<int>(EnvInt("LV_DAY_CHANGES", 300));
  const uint64_t seed = static_cast<uint64_t>(EnvInt("LV_DAY_SEED", static_cast<int64_t>(std::time(nullptr))));
  const auto outage = std::chrono::seconds(EnvInt("LV_DAY_OUTAGE_SEC", 20));
  const auto pace = std::chrono::milliseconds(EnvInt("LV_DAY_PACE_MS", 100));
  fmt::print("compressed day: {} changes, seed {} (LV_DAY_SEED={} repeats it)\n", changes, seed, seed);
  std::fflush(stdout);

  // The deletion guard counts deletions within ten minutes, which here hold
  // a whole day's: its threshold is scaled with the day, above the day's
  // deletions, so that only a burst would trip it.
  Deployment d(FaultDeployment("day", {{"owui_pending_flush_sec", "60"},
                                       {"daily_graph_cron", "*/5 * * * *"},
                                       {"deletion_guard_min_files", std::to_string(changes + 1)}}));
  std::string err = d.StartPeers();
  if (err.find("not installed") != std::string::npos) GTEST_SKIP() << err;
  ASSERT_EQ(err, "");
  Day day(d.member(), seed);
  day.set_max_folder_renames(std::max(1, changes / 150));
  day.Seed(std::max(200, changes / 2));
  ASSERT_EQ(d.StartService(), "");
  // The member's device is registered, so its changes have an author.
  json dev = d.Api("POST", "/devices", json{{"device_id", d.pair().member().device_id()}, {"user_name", "Member"},
                                             {"user_email", "member@example.com"}}.dump());
  ASSERT_EQ(dev["code"], 200) << dev.dump();

  // Warm-up: the seed documents reach every consumer.
  EndState warm = Settle(d);
  if (!warm.clean()) KeepLogs(d, fmt::format("day-{}-warm-up", seed));
  ASSERT_TRUE(warm.clean()) << warm.Report();

  // The day, with the engines failing 5 % of their calls.
  d.owui().Fault("*", {{"share", 0.05}, {"status", 500}});
  d.lr().Control({{"seed", seed}, {"faults", json::array({{{"path", "/documents"}, {"share", 0.05}, {"status", 500}}})}});
  std::mt19937_64 rng(seed ^ 0x5eed);
  std::set<int> kill_at;
  while (kill_at.size() < 2) kill_at.insert(std::uniform_int_distribution<int>(changes / 10, changes / 2)(rng));
  const int outage_at = std::uniform_int_distribution<int>(changes / 4, changes * 3 / 4)(rng);
  std::chrono::steady_clock::time_point outage_end{};
  std::map<std::string, int> kinds;
  const auto day_start = std::chrono::steady_clock::now();
  for (int i = 0; i < changes; ++i) {
    kinds[day.Change()]++;
    if (kill_at.count(i)) {
      d.Kill();
      fmt::print("change {}: SIGKILL, restart\n", i);
      ASSERT_EQ(d.StartService(), "");
    }
    if (i == outage_at) {
      d.RemoteDown();
      outage_end = std::chrono::steady_clock::now() + outage;
      fmt::print("change {}: git remote down for {} s\n", i, outage.count());
    }
    if (outage_end != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() >= outage_end) {
      ASSERT_TRUE(d.RemoteUp());
      outage_end = {};
      fmt::print("change {}: git remote up\n", i);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(pace);
  }
  if (outage_end != std::chrono::steady_clock::time_point{}) {
    std::this_thread::sleep_until(outage_end);
    ASSERT_TRUE(d.RemoteUp());
  }
  const auto day_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - day_start).count();

  // The engines heal; the operator settles.
  d.owui().Post("/_control/fault_clear", json::object());
  d.lr().Control({{"faults", json::array()}});
  EndState end = Settle(d);
  std::vector<json> alerts = UnexplainedAlerts(d);

  // The last run started during the day (after a SIGKILL). A tail of the
  // day's changes, settled, warms it up: every kind of work has then run in
  // this process and its caches and connections are open. A second tail
  // like it, settled again, must leave memory and open files where they were.
  auto run_tail = [&] {
    for (int i = 0; i < std::max(30, changes / 10); ++i) {
      kinds[day.Change()]++;
      std::this_thread::sleep_for(pace);
    }
    return Settle(d);
  };
  const int64_t day_rss = RssKiB(d.pid());
  EndState warm_tail = run_tail();
  const int64_t warm_rss = RssKiB(d.pid()), warm_fds = OpenFiles(d.pid());
  EndState tail = run_tail();
  const int64_t rss = RssKiB(d.pid()), fds = OpenFiles(d.pid());

  for (const auto& [kind, n] : kinds) fmt::print("changes {}: {}\n", kind, n);
  fmt::print("changes: {} count\n", changes);
  fmt::print("day_duration: {} s\n", day_seconds);
  for (const auto& [consumer, n] : end.Counts()) fmt::print("differences_{}: {} count\n", consumer, n);
  fmt::print("rss_after_day: {} KiB\nrss_warm: {} KiB\nrss_end: {} KiB\n", day_rss, warm_rss, rss);
  fmt::print("rss_drift: {:.1f} %\n", warm_rss > 0 ? 100.0 * (rss - warm_rss) / warm_rss : 0.0);
  fmt::print("fds_warm: {} count\nfds_end: {} count\n", warm_fds, fds);
  fmt::print("fd_drift: {:.1f} %\n", warm_fds > 0 ? 100.0 * (fds - warm_fds) / warm_fds : 0.0);
  fmt::print("unexplained_alerts: {} count\n", alerts.size());
  std::fflush(stdout);

  EXPECT_TRUE(end.clean()) << "seed " << seed << ": " << end.Report();
  EXPECT_TRUE(warm_tail.clean()) << "seed " << seed << ", after the first tail: " << warm_tail.Report();
  EXPECT_TRUE(tail.clean()) << "seed " << seed << ", after the second tail: " << tail.Report();
  EXPECT_LE(rss, warm_rss * 11 / 10) << "RSS grew from " << warm_rss << " KiB to " << rss << " KiB";
  EXPECT_LE(fds, warm_fds * 11 / 10) << "open files grew from " << warm_fds << " to " << fds;
  for (const json& a : alerts) ADD_FAILURE() << "unexplained alert: " << a.dump();
  if (!end.clean() || !alerts.empty()) KeepLogs(d, fmt::format("day-{}", seed));
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace lorvane::testing
