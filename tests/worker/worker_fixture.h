// A worker on a fresh store and library folder, talking to the Open WebUI
// double, with its dispatcher running for the length of the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "filefilter/hashutil.h"
#include "owui/client.h"
#include "store/store_fixture.h"
#include "support/owui_double.h"
#include "support/temp_dir.h"
#include "worker/worker.h"

namespace lorvane::worker::testing {

using namespace std::chrono_literals;

inline constexpr char kKey[] = "sk-worker-secret-4711";

// Short limits, so that a test in which processing or verification never finishes gives up within
// a second rather than holding up the suite.
inline owui::ClientTiming FastTiming() {
  owui::ClientTiming t;
  t.http_timeout = 5s;
  t.processing_timeout = 800ms;
  t.processing_poll = 20ms;
  t.verify_timeout = 300ms;
  t.verify_poll = 20ms;
  return t;
}

// Waits up to timeout for cond.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(owui.Ready());
    st = store::testing::OpenStore(data.Path("pb"));
    ASSERT_TRUE(st);
    Set("raw_docs_path", docs.Path());
    Set("owui_api_url", owui.URL());
    Set("owui_api_key", kKey);
    Set("owui_debounce_sec", "1");
    Set("sync_urgent_stable_sec", "1");
    worker = std::make_unique<Worker>(st.get(), nullptr);
    worker->SetOWUIClient(&client);
    worker->SetRawDocsPath(docs.Path());
    // Comes last, once the settings, the client and the library path are in place.
    worker->RefreshAPIClients();
  }
  // A std::thread destroyed while still joinable terminates the process, so the dispatcher is
  // joined even if the test did not stop it.
  void TearDown() override { StopDispatcher(); }

  void StartDispatcher() {
    dispatcher = std::thread([this] { worker->StartDispatcher(stop); });
  }
  // May be called again, as TearDown does after a test's own call: the second time there is
  // nothing to join. The fixture never lowers the signal again.
  void StopDispatcher() {
    stop.Raise();
    if (dispatcher.joinable()) dispatcher.join();
  }
  // A failed assertion here leaves only this function; the test is marked failed but goes on.
  void Set(const std::string& key, const std::string& value) { ASSERT_TRUE(st->Settings().SetSettingValue(key, value)); }

  // Writes a library file and registers it in the ledger as the watcher does.
  std::string AddDoc(const std::string& rel, const std::string& content, const std::string& action = "added") {
    docs.Write(rel, content);
    auto hash = filefilter::FileSHA256(docs.Path(rel));
    EXPECT_TRUE(hash);
    auto reg = st->Ledger().RegisterFileChange(rel, *hash, ".md", static_cast<int64_t>(content.size()), "", "", action,
                                      std::nullopt);
    EXPECT_TRUE(reg) << (reg ? "" : reg.error().text());
    return *hash;
  }
  std::string Field(const std::string& rel, const std::string& field) {
    auto rec = st->Ledger().GetSyncMapByPath(rel);
    return rec ? rec->GetString(field) : "<none>";
  }
  // Waits until the path's Open WebUI state is one of the final ones.
  std::string WaitOWUIDone(const std::string& rel, std::chrono::milliseconds timeout = 8s) {
    std::string s;
    WaitFor([&] {
      s = Field(rel, "owui_status");
      return s == "synced" || s == "failed" || s == "deleted";
    }, timeout);
    return s;
  }
  // A failed read looks like an empty list.
  std::vector<store::Record> Events(const std::string& rel) {
    auto ev = st->Statistics().ListKBSyncEventsByPath(rel, "", "", std::nullopt, std::nullopt, 0);
    return ev ? *ev : std::vector<store::Record>{};
  }
  std::vector<store::Record> Alerts() {
    auto a = st->Alerts().GetAlerts(true, 100, 0);
    return a ? *a : std::vector<store::Record>{};
  }

  // Members are destroyed in reverse order: the worker goes before the store and client it was
  // given pointers to, and the folders go last.
  lorvane::testing::TempDir data{"lv-worker-data"};
  lorvane::testing::TempDir docs{"lv-worker-docs"};
  lorvane::testing::OWUIDouble owui{kKey, data.path()};
  owui::OWUIClient client{FastTiming()};
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Worker> worker;
  util::StopSignal stop;
  std::thread dispatcher;
};

}  // namespace lorvane::worker::testing
