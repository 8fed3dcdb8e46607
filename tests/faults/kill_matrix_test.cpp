// The kill -9 matrix: the real binary is killed with SIGKILL at each point
// of the table, found by a log line of the binary or by a double holding
// its answer, then restarted on the same data folder and settled through
// the API; the end state must then hold. The points of a group share one
// deployment, in table order: the git points a library of a few thousand
// documents, the engine points a smaller settled one (the groups run as two
// ctest entries, side by side).
#include <gtest/gtest.h>

#include <future>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "faults/fault_deployment.h"
#include "faults/end_state.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Library sizes of the groups.
constexpr int kCommitsDocuments = 2000;
constexpr int kEnginesDocuments = 400;

std::string DocPath(int i) {
  if (i < 100) return fmt::format("rename-me/r{:03}.md", i);
  return i % 4 == 0 ? fmt::format("team/t{:04}.md", i) : fmt::format("d{:04}.md", i);
}
std::string DocText(int i, int version) { return fmt::format("# doc {}\nversion {} of document {}\n", i, version, i); }

// What a point needs while the service runs: the deployment and a request
// sent in the background whose answer the kill is to cut off.
struct Point {
  std::string group;  // "Commits" or "Engines"
  std::string name;
  // Brings the service to the point; "" when it got there.
  std::function<std::string(Deployment&)> reach;
  // Lets go of what the doubles hold, after the kill.
  std::function<void(Deployment&)> release = [](Deployment&) {};
  // What the operator does after the restart, before settling.
  std::function<void(Deployment&)> after_restart = [](Deployment&) {};
};

void PrintTo(const Point& p, std::ostream* os) { *os << p.group << "/" << p.name; }

int64_t N(const json& j, const char* key, int64_t fallback) {
  return j.is_object() && j.contains(key) && j[key].is_number() ? j[key].get<int64_t>() : fallback;
}

class KillMatrix : public ::testing::TestWithParam<Point> {
 protected:
  static void TearDownTestSuite() {
    for (auto& [group, d] : deployments) {
      if (d->Running()) EXPECT_EQ(d->Stop(), std::optional<int>(0)) << group;
    }
    deployments.clear();
  }

  // The group's deployment, made on first use: "" or why it could not be.
  static std::string DeploymentFor(const std::string& group, Deployment** out) {
    auto it = deployments.find(group);
    if (it == deployments.end()) {
      auto d = std::make_unique<Deployment>(FaultDeployment("km" + group));
      std::string err = d->StartPeers();
      const int documents = group == "Commits" ? kCommitsDocuments : kEnginesDocuments;
      if (err.empty()) {
        for (int i = 0; i < documents; ++i) WriteFile(d->library() / DocPath(i), DocText(i, 0));
        err = d->StartService();
      }
      // The engine points start from a settled library; the git points from
      // one nothing has seen yet (the first is the baseline commit).
      if (err.empty() && group != "Commits") {
        EndState start = Settle(*d);
        if (!start.clean()) err = "the library did not settle: " + start.Report();
      }
      it = deployments.emplace(group, std::move(d)).first;
      setup_errors[group] = err;
    }
    *out = it->second.get();
    return setup_errors[group];
  }

  static std::map<std::string, std::unique_ptr<Deployment>> deployments;
  static std::map<std::string, std::string> setup_errors;
};

std::map<std::string, std::unique_ptr<Deployment>> KillMatrix::deployments;
std::map<std::string, std::string> KillMatrix::setup_errors;

// Edits count documents from first on the member's side and waits until the
// watcher has read them.
void EditOnMember(Deployment& d, int first, int count, int version) {
  for (int i = first; i < first + count; ++i) WriteFile(d.member() / DocPath(i), DocText(i, version));
  d.WaitForSyncthing(120s);
}

// Sends a request in the background; its answer is null when the kill cut it.
std::shared_future<json> Background(Deployment& d, std::string path, std::string body = "") {
  return std::async(std::launch::async, [&d, path, body] { return d.Api("POST", path, body); }).share();
}

// Polls the doubles' state until a call is held (the wait routes of the
// doubles answer later than a test client waits).
bool OWUIHolds(Deployment& d, const std::string& route, std::chrono::milliseconds timeout) {
  return WaitUntil([&] {
    json held = d.owui().State()["held"];
    return held.is_object() && held.value(route, 0) > 0;
  }, timeout);
}
bool LightRAGHolds(Deployment& d, const std::string& prefix, std::chrono::milliseconds timeout) {
  return WaitUntil([&] {
    json held = d.lr().State()["held"];
    if (!held.is_array()) return false;
    for (const json& p : held) {
      if (p.is_string() && p.get<std::string>().starts_with(prefix)) return true;
    }
    return false;
  }, timeout);
}

std::string CutOff(const std::shared_future<json>& request) {
  if (request.wait_for(0s) == std::future_status::ready && !request.get().is_null()) {
    return "the request was answered before the kill: " + request.get().dump().substr(0, 300);
  }
  return "";
}

std::vector<Point> Points() {
  std::vector<Point> points;
  // Kept alive across reach() and the kill.
  static std::shared_future<json> request;

  points.push_back({"Commits", "BaselineCommit", [](Deployment& d) {
    request = Background(d, "/ops/git/commit-full");
    if (!d.WaitForLog("[gitman] 全量提交扫描完成", 120s)) return std::string("no baseline scan line");
    return CutOff(request);
  }});

  points.push_back({"Commits", "InsidePendingCommit", [](Deployment& d) {
    EditOnMember(d, 200, 200, 1);
    size_t from = d.OutputSize();
    request = Background(d, "/ops/git/commit-pending");
    if (!d.WaitForLog("[gitman] 提交成功", 120s, from)) return std::string("no commit line");
    return CutOff(request);
  }});

  points.push_back({"Commits", "BetweenCommitAndPush", [](Deployment& d) {
    d.RemoteDown();
    EditOnMember(d, 400, 5, 1);
    size_t from = d.OutputSize();
    request = Background(d, "/ops/git/commit-pending");
    if (!d.WaitForLog("[gitman] 提交成功", 120s, from)) return std::string("no commit line");
    return std::string();
  }, [](Deployment& d) { d.RemoteUp(); }});

  points.push_back({"Engines", "OWUIUploadBeforeAttach", [](Deployment& d) {
    d.owui().Fault("attach", {{"count", 1}, {"hold", true}, {"status", 500}});
    // A new document: an edit of a known one is updated in place, with no
    // upload and attach.
    WriteFile(d.member() / "new/attach-me.md", "# a new document\nto upload and attach\n");
    d.WaitForSyncthing(120s);
    if (!OWUIHolds(d, "attach", 60s)) return std::string("no attach held");
    return std::string();
  }, [](Deployment& d) {
    d.owui().Release("attach");
    d.owui().Post("/_control/fault_clear", json::object());
  }});

  points.push_back({"Engines", "LightRAGTrackPoll", [](Deployment& d) {
    d.lr().Control({{"faults", json::array({{{"method", "GET"}, {"path", "/documents/track_status"},
                                              {"hold", true}, {"status", 500}, {"count", 1}}})}});
    EditOnMember(d, 200, 3, 1);
    d.Api("POST", "/ops/git/commit-pending");
    // The next batch (every minute) inserts them and polls their tracks.
    if (!LightRAGHolds(d, "/documents/track_status", 90s)) return std::string("no track poll held");
    return std::string();
  }, [](Deployment& d) {
    d.lr().Release("/documents/track_status");
    d.lr().Control({{"faults", json::array()}});
  }});

  points.push_back({"Commits", "LibraryScan", [](Deployment& d) {
    // Changes the watcher does not see (written beside Syncthing) give the
    // scan work to do. A fast machine may finish the scan before its start
    // line is seen: then the point was not reached, and it is tried again
    // with the next version of the same files.
    for (int attempt = 0; attempt < 5; ++attempt) {
      for (int i = 700; i < 1200; ++i) WriteFile(d.library() / DocPath(i), DocText(i, 2 + attempt));
      size_t from = d.OutputSize();
      request = Background(d, "/ops/library/scan");
      if (!d.WaitForLog("[library-scan] 开始扫描", 60s, from)) return std::string("no scan start line");
      std::string cut = CutOff(request);
      if (cut.empty()) return cut;
      fmt::print("library scan answered before the kill (attempt {}), trying again\n", attempt + 1);
    }
    return std::string("the library scan was answered before the kill in 5 attempts");
  }});

  points.push_back({"Engines", "NightlyLightRAGBatch", [](Deployment& d) {
    EditOnMember(d, 250, 5, 1);
    d.Api("POST", "/ops/git/commit-pending");
    // The batch runs every minute here; its first insert is held.
    d.lr().Control({{"faults", json::array({{{"method", "POST"}, {"path", "/documents/"}, {"hold", true},
                                              {"status", 500}, {"count", 1}}})}});
    size_t from = d.OutputSize();
    if (!d.WaitForLog("[reconcile] LightRAG 夜间文档更新启动", 75s, from)) return std::string("no batch start line");
    if (!LightRAGHolds(d, "/documents/", 60s)) return std::string("no insert held");
    return std::string();
  }, [](Deployment& d) {
    d.lr().Release("/documents/");
    d.lr().Control({{"faults", json::array()}});
  }});

  points.push_back({"Engines", "MaintenanceJob", [](Deployment& d) {
    EditOnMember(d, 300, 3, 1);
    // The audit rebuilds the knowledge base; its first upload is held.
    d.owui().Fault("upload", {{"count", 1}, {"hold", true}, {"status", 500}});
    json t = d.Api("POST", "/maintenance/trigger", R"({"job_type": "daily_audit"})");
    if (t["code"] != 200) return "trigger: " + t.dump();
    if (!OWUIHolds(d, "upload", 120s)) return std::string("no upload by the audit held");
    return std::string();
  }, [](Deployment& d) {
    d.owui().Release("upload");
    d.owui().Post("/_control/fault_clear", json::object());
  }});

  points.push_back({"Engines", "FolderRenameOf100Files", [](Deployment& d) {
    size_t from = d.OutputSize();
    fs::rename(d.member() / "rename-me", d.member() / "renamed");
    d.pair().member().Scan();
    if (!d.WaitForLog("[watcher] 检测到重命名: rename-me/", 120s, from)) return std::string("no rename line");
    return std::string();
  }});
  points.push_back({"Commits", "HeldDeletionsRestore", [](Deployment& d) {
    // A burst of deletions on the member's side is held by the guard; the
    // restore writes them back from HEAD and is cut off half way.
    const int first = 1400, count = 500;
    for (int i = first; i < first + count; ++i) fs::remove(d.member() / DocPath(i));
    d.WaitForSyncthing(120s);
    if (!WaitUntil([&] {
          json held = d.Api("GET", "/ops/held-deletions");
          return N(held["data"], "total", 0) >= count;
        }, 60s)) {
      return "deletions not held: " + d.Api("GET", "/ops/held-deletions").dump().substr(0, 300);
    }
    request = Background(d, "/ops/held-deletions/restore", "{}");
    auto restored = [&] {
      int n = 0;
      for (int i = first; i < first + count; ++i) n += fs::exists(d.library() / DocPath(i));
      return n;
    };
    if (!WaitUntil([&] { return restored() > 0; }, 60s)) return std::string("nothing restored");
    return CutOff(request);
  }, [](Deployment&) {}, [](Deployment& d) {
    // The operator restores what is still held.
    json again = d.Api("POST", "/ops/held-deletions/restore", "{}");
    if (again["code"] != 200) fmt::print("second restore: {}\n", again.dump().substr(0, 300));
  }});
  return points;
}

TEST_P(KillMatrix, EndStateHoldsAfterRestart) {
  const Point& point = GetParam();
  Deployment* deployment = nullptr;
  ASSERT_EQ(DeploymentFor(point.group, &deployment), "");
  Deployment& d = *deployment;
  if (!d.Running()) ASSERT_EQ(d.StartService(), "");
  const std::string reached = point.reach(d);
  const pid_t killed = d.pid();
  d.Kill();
  point.release(d);
  ASSERT_EQ(reached, "") << point.name << "\n" << d.Output();
  fmt::print("kill point {}: SIGKILL to pid {}\n", point.name, killed);
  std::fflush(stdout);
  ASSERT_EQ(d.StartService(), "");
  point.after_restart(d);
  const EndState end = Settle(d);
  EXPECT_TRUE(end.clean()) << point.name << ": " << end.Report();
  if (!end.clean()) KeepLogs(d, "kill-" + point.name);
}

INSTANTIATE_TEST_SUITE_P(Points, KillMatrix, ::testing::ValuesIn(Points()),
                         [](const ::testing::TestParamInfo<Point>& info) {
                           return info.param.group + "_" + info.param.name;
                         });

}  // namespace
}  // namespace lorvane::testing
