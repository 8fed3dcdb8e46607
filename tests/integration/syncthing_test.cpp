// The watcher against two real Syncthing instances: changes made on the
// member device arrive in the service's ledger through the library device.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recordbase/app.h"
#include "stats/collector.h"
#include "store/store.h"
#include "syncthing_pair.h"
#include "watcher/watcher.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the watcher hands to the git manager and the worker (both
// are called from the watcher's thread and read from the test's).
class Recorder : public watcher::GitStager, public watcher::SyncWorker {
 public:
  watcher::Identity ResolveAuthor(std::string_view device_id) override {
    return {"device " + std::string(device_id), ""};
  }
  void HandleFileHandoffBeforeLedger(std::string_view, std::string_view, std::string_view,
                                     const recordbase::Record&) override {}
  void StageFileAfterLedger(std::string_view rel_path, std::string_view) override { Add(staged_, rel_path); }
  void CancelScheduledCommit(std::string_view) override {}
  bool EnqueueFromWatcher(const watcher::SyncTask& t) override {
    Add(tasks_, t.rel_path);
    return true;
  }
  void CancelOWUIDebounced(std::string_view, std::string_view) override {}
  bool EnqueueUrgentOWUIFromWatcher(std::chrono::seconds, const watcher::SyncTask& t) override {
    Add(urgent_, t.rel_path);
    return true;
  }

  bool Staged(const std::string& p) const { return Has(staged_, p); }
  bool Queued(const std::string& p) const { return Has(tasks_, p); }
  bool Urgent(const std::string& p) const { return Has(urgent_, p); }
  size_t StagedCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return staged_.size();
  }

 private:
  void Add(std::vector<std::string>& v, std::string_view p) {
    std::lock_guard<std::mutex> lock(mu_);
    v.emplace_back(p);
  }
  bool Has(const std::vector<std::string>& v, const std::string& p) const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(v.begin(), v.end(), p) != v.end();
  }
  mutable std::mutex mu_;
  std::vector<std::string> staged_, tasks_, urgent_;
};

// The service side: a store, the watcher on its own thread, the recorder.
class Service {
 public:
  Service(const fs::path& data_dir, const SyncthingInstance& library)
      : store_(Open(data_dir)),
        collector_([](const store::HourlyStat&) { return util::Ok(); }, [] { return util::Now(); }),
        watcher_(*store_, watcher::Watcher::kDefaultHTTPTimeout, &recorder_, &recorder_, &collector_) {
    Set("syncthing_api_url", library.url());
    Set("syncthing_api_key", library.api_key());
    Set("raw_docs_path", library.folder().string());
  }
  ~Service() { Stop(); }

  void Set(const std::string& key, const std::string& value) { EXPECT_TRUE(store_->SetSettingValue(key, value)); }
  void Start() {
    thread_ = std::thread([this] { (void)watcher_.Start(ctx_); });
  }
  void Stop() {
    ctx_.Raise();
    if (thread_.joinable()) thread_.join();
  }

  std::string GitStatus(const std::string& rel) {
    auto r = store_->GetSyncMapByPath(rel);
    return r ? r->GetString("git_status") : "";
  }
  std::string Field(const std::string& rel, const std::string& field) {
    auto r = store_->GetSyncMapByPath(rel);
    return r ? r->GetString(field) : "";
  }
  int64_t HashBlocks() {
    int64_t n = 0;
    for (const auto& [_, s] : collector_.Pending()) n += s.hash_blocks;
    return n;
  }
  // Waits until the watcher has read every event the library device has
  // logged so far.
  bool CaughtUpWith(const SyncthingInstance& library) {
    int64_t newest = library.NewestEventID();
    return WaitUntil([&] { return watcher_.Metrics().last_event_id >= newest; }, 30s);
  }

  store::Store& store() { return *store_; }
  const Recorder& recorder() const { return recorder_; }
  watcher::WatcherMetrics Metrics() const { return watcher_.Metrics(); }

 private:
  static std::unique_ptr<store::Store> Open(const fs::path& dir) {
    fs::create_directories(dir);
    auto app = recordbase::App::Open(dir.string());
    if (!app) {
      ADD_FAILURE() << app.error().text();
      std::abort();
    }
    auto st = std::make_unique<store::Store>(std::move(*app));
    st->EnsureSchema();
    return st;
  }

  std::unique_ptr<store::Store> store_;
  Recorder recorder_;
  stats::Collector collector_;
  watcher::Watcher watcher_;
  util::StopSignal ctx_;
  std::thread thread_;
};

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string CapturedSoFar() {
  std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  return out;
}

TEST(SyncthingLive, MemberChangesReachTheLedger) {
  SyncthingPair pair("live");
  ASSERT_EQ(pair.Start(), "");
  SyncthingInstance& member = pair.member();
  SyncthingInstance& library = pair.library();
  Service svc(pair.root() / "data", library);
  svc.Set("file_ignore_list", "private/\n");
  svc.Start();
  const fs::path m = member.folder();
  auto synced = [&](const std::string& rel, const std::string& status) {
    return WaitUntil([&] { return svc.GitStatus(rel) == status; }, 30s);
  };

  // Added: registered under the member's short device ID, staged, queued.
  Write(m / "docs/a.md", "# A\nfirst\n");
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(synced("docs/a.md", "pending"));
  EXPECT_EQ(svc.Field("docs/a.md", "syncthing_device_id"), member.short_id());
  EXPECT_EQ(svc.Field("docs/a.md", "last_commit_by"), "device " + member.short_id());
  EXPECT_TRUE(WaitUntil([&] { return svc.recorder().Staged("docs/a.md"); }, 5s));
  EXPECT_TRUE(svc.recorder().Queued("docs/a.md"));
  std::string first_hash = svc.Field("docs/a.md", "file_hash");

  // Same content written again: only the hash-block counter moves.
  std::this_thread::sleep_for(1100ms);
  size_t staged_before = svc.recorder().StagedCount();
  Write(m / "docs/a.md", "# A\nfirst\n");
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(WaitUntil([&] { return svc.HashBlocks() == 1; }, 30s));
  EXPECT_EQ(svc.recorder().StagedCount(), staged_before);

  // Modified.
  Write(m / "docs/a.md", "# A\nsecond\n");
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(WaitUntil([&] { return svc.Field("docs/a.md", "file_hash") != first_hash; }, 30s));
  std::string moved_hash = svc.Field("docs/a.md", "file_hash");

  // Renamed: the old path awaits deletion, the new one holds the content.
  fs::rename(m / "docs/a.md", m / "docs/b.md");
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(synced("docs/b.md", "pending"));
  ASSERT_TRUE(synced("docs/a.md", "pending_delete"));
  EXPECT_EQ(svc.Field("docs/b.md", "file_hash"), moved_hash);
  EXPECT_TRUE(WaitUntil([&] { return svc.recorder().Urgent("docs/a.md"); }, 5s));

  // Deleted: fast track with the urgent sync.
  fs::remove(m / "docs/b.md");
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(synced("docs/b.md", "pending_delete"));
  EXPECT_EQ(svc.Field("docs/b.md", "syncthing_device_id"), member.short_id());
  EXPECT_TRUE(WaitUntil([&] { return svc.recorder().Urgent("docs/b.md"); }, 5s));

  // Skipped: non-Markdown, empty, ignored, conflict copy; a new folder's
  // file still arrives.
  const std::string conflict = "notes.sync-conflict-20260101-101010-ABCDEFG.md";
  Write(m / "img/pic.png", "not markdown");
  Write(m / "empty.md", "  \n");
  Write(m / "private/secret.md", "secret");
  Write(m / conflict, "conflict");
  Write(m / "new/sub/n.md", "nested");
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(synced("new/sub/n.md", "pending"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const char* p : {"img/pic.png", "empty.md", "private/secret.md"}) {
          if (!fs::exists(library.folder() / p)) return false;
        }
        return fs::exists(library.folder() / conflict);
      },
      30s));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(svc.CaughtUpWith(library));
  for (const std::string& p : {std::string("img/pic.png"), std::string("empty.md"),
                               std::string("private/secret.md"), conflict}) {
    EXPECT_EQ(svc.GitStatus(p), "") << p;
    EXPECT_FALSE(svc.recorder().Staged(p)) << p;
  }
  EXPECT_EQ(svc.Metrics().refused_paths, 0);
}

TEST(SyncthingLive, WrongKeyWarnsThreeTimesThenTheConfigXMLKeyIsAdopted) {
  SyncthingPair pair("auth");
  ASSERT_EQ(pair.Start(), "");
  SyncthingInstance& library = pair.library();
  Service svc(pair.root() / "data", library);
  svc.Set("syncthing_api_key", "not-the-key");

  ::testing::internal::CaptureStdout();
  svc.Start();
  bool quiet = WaitUntil([&] { return svc.Metrics().auth_warn_count >= 5; }, 20s);
  std::string log = CapturedSoFar();
  ASSERT_TRUE(quiet) << log;
  size_t warnings = 0;
  for (size_t p = log.find("[watcher] Syncthing 认证失败 ("); p != std::string::npos;
       p = log.find("[watcher] Syncthing 认证失败 (", p + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 3u) << log;
  EXPECT_NE(log.find("[watcher] Syncthing 认证仍失败，后续同类错误将降为 Debug 日志"), std::string::npos);
  EXPECT_EQ(log.find(library.api_key()), std::string::npos);

  // The key found only in the library device's own config.xml is proved,
  // copied into the settings and used.
  svc.Set("syncthing_config_xml", library.config_xml().string());
  bool adopted = WaitUntil([&] { return *svc.store().GetSetting("syncthing_api_key") == library.api_key(); }, 20s);
  bool polling = WaitUntil([&] { return svc.Metrics().auth_warn_count == 0; }, 20s);
  log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(adopted) << log;
  EXPECT_TRUE(polling);
  EXPECT_NE(log.find("[syncthing] 已将 config.xml 中的 API Key 写入 system_settings"), std::string::npos) << log;
  EXPECT_EQ(log.find(library.api_key()), std::string::npos);
  svc.Stop();
}

TEST(SyncthingLive, WatcherReconnectsAfterSyncthingRestarts) {
  SyncthingPair pair("restart");
  ASSERT_EQ(pair.Start(), "");
  SyncthingInstance& member = pair.member();
  SyncthingInstance& library = pair.library();
  Service svc(pair.root() / "data", library);
  svc.Start();

  Write(member.folder() / "before.md", "before");
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(WaitUntil([&] { return svc.GitStatus("before.md") == "pending"; }, 30s));

  library.Stop();
  std::this_thread::sleep_for(1500ms);  // a few failed polls and back-offs
  ASSERT_TRUE(library.Start()) << library.Log();
  ASSERT_TRUE(WaitUntil([&] { return library.ConnectedTo(member); }, 30s));

  Write(member.folder() / "after.md", "after");
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(WaitUntil([&] { return svc.GitStatus("after.md") == "pending"; }, 30s)) << library.Log();
  EXPECT_EQ(svc.Metrics().cursor_resets, 1);
}

}  // namespace
}  // namespace lorvane::testing
