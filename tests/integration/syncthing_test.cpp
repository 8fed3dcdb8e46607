// The watcher against two real Syncthing instances: changes made on the
// member device arrive in the service's ledger and git index through the
// library device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_log.h"
#include "git_index.h"
#include "gitman/gitman.h"
#include "recordbase/app.h"
#include "stats/collector.h"
#include "store/store.h"
#include "syncthing_pair.h"
#include "watcher/gitman_stager.h"
#include "watcher/watcher.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the watcher hands to the sync worker (called from the
// watcher's thread and read from the test's). Debounced tasks are kept as
// "action old->new" ("action path" without an old path).
class WorkerRecorder : public worker::WatcherSink {
 public:
  bool EnqueueFromWatcher(const worker::Task& t) override {
    Add(tasks_, t.action + " " + (t.old_path.empty() ? "" : t.old_path + "->") + t.rel_path);
    Add(task_paths_, t.rel_path);
    return true;
  }
  void CancelOWUIDebounced(std::string_view, std::string_view) override {}
  bool EnqueueUrgentOWUIFromWatcher(std::chrono::seconds, const worker::Task& t) override {
    Add(urgent_, t.rel_path);
    return true;
  }
  void CancelUrgentOWUI(std::string_view p) override { Add(urgent_cancelled_, p); }

  bool Queued(const std::string& p) const { return Has(task_paths_, p); }
  bool Urgent(const std::string& p) const { return Has(urgent_, p); }
  bool UrgentCancelled(const std::string& p) const { return Has(urgent_cancelled_, p); }
  // The debounced tasks whose text ends with path.
  std::vector<std::string> TasksFor(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& t : tasks_) {
      if (t.ends_with(" " + path) || t.ends_with(">" + path)) out.push_back(t);
    }
    return out;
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
  std::vector<std::string> tasks_, task_paths_, urgent_, urgent_cancelled_;
};

// The service side: a store, the git manager on the library folder (no
// remote), the watcher on its own thread and the worker recorder.
class Service {
 public:
  Service(const fs::path& data_dir, const SyncthingInstance& library)
      : store_(Open(data_dir)),
        collector_([](const store::HourlyStat&) { return util::Ok(); }, [] { return util::Now(); }),
        queue_(gitman::kCommitQueueCapacity),
        git_(queue_, store_.get(), &collector_),
        stager_(git_),
        watcher_(*store_, watcher::Watcher::kDefaultHTTPTimeout, &stager_, &worker_, &collector_),
        library_folder_(library.folder()) {
    Set("syncthing_api_url", library.url());
    Set("syncthing_api_key", library.api_key());
    Set("raw_docs_path", library.folder().string());
    Set("gitea_remote_url", "");
    auto opened = git_.InitOrOpen();
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
  }
  ~Service() { Stop(); }

  void Set(const std::string& key, const std::string& value) { EXPECT_TRUE(store_->Settings().SetSettingValue(key, value)); }
  void RegisterDevice(const std::string& device_id, const std::string& name, const std::string& email) {
    auto dev = store_->Devices().CreateDevice(device_id, name, email, true);
    EXPECT_TRUE(dev.has_value()) << dev.error().text();
  }
  void Start() {
    thread_ = std::thread([this] { (void)watcher_.Start(ctx_); });
  }
  void Stop() {
    ctx_.Raise();
    if (thread_.joinable()) thread_.join();
  }

  std::string GitStatus(const std::string& rel) {
    auto r = store_->Ledger().GetSyncMapByPath(rel);
    return r ? r->GetString("git_status") : "";
  }
  std::string Field(const std::string& rel, const std::string& field) {
    auto r = store_->Ledger().GetSyncMapByPath(rel);
    return r ? r->GetString(field) : "";
  }
  int64_t HashBlocks() {
    int64_t n = 0;
    for (const auto& [_, s] : collector_.Pending()) n += s.hash_blocks;
    return n;
  }
  // The library folder's git index by path (empty when git cannot read it).
  std::map<std::string, IndexEntry> Index() const {
    auto index = ReadIndex(library_folder_);
    EXPECT_TRUE(index.has_value()) << "git ls-files failed in " << library_folder_;
    return index.value_or(std::map<std::string, IndexEntry>{});
  }
  std::optional<IndexEntry> Staged(const std::string& rel) const {
    auto index = Index();
    auto it = index.find(rel);
    if (it == index.end()) return std::nullopt;
    return it->second;
  }
  // The blob staged for rel, or "".
  std::string StagedBlob(const std::string& rel) const {
    auto e = Staged(rel);
    return e ? e->blob : "";
  }
  // Waits until rel is staged with blob.
  bool StagedAs(const std::string& rel, const std::string& blob) const {
    return WaitUntil(
[&] { return StagedBlob(rel) == blob; }, 10s);
  }
  // Waits until the watcher has read every event the library device has
  // logged so far.
  bool CaughtUpWith(const SyncthingInstance& library) {
    int64_t newest = library.NewestEventID();
    return WaitUntil([&] { return watcher_.Metrics().last_event_id >= newest; }, 30s);
  }

  store::Store& store() { return *store_; }
  gitman::GitMan& git() { return git_; }
  const WorkerRecorder& worker() const { return worker_; }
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
  stats::Collector collector_;
  gitman::CommitQueue queue_;
  gitman::GitMan git_;
  watcher::GitManStager stager_;
  WorkerRecorder worker_;
  watcher::Watcher watcher_;
  fs::path library_folder_;
  util::StopSignal ctx_;
  std::thread thread_;
};

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string CapturedSoFar() {
  std::string out = lorvane::testing::CapturedLog();
  lorvane::testing::StartCapturingLog();
  return out;
}

TEST(SyncthingLive, MemberChangesReachTheLedgerAndTheGitIndex) {
  SyncthingPair pair("live");
  ASSERT_EQ(pair.Start(), "");
  SyncthingInstance& member = pair.member();
  SyncthingInstance& library = pair.library();
  Service svc(pair.root() / "data", library);
  svc.Set("file_ignore_list", "private/\n");
  svc.RegisterDevice(member.device_id(), "Mira Member", "mira@example.test");
  svc.Start();
  const fs::path m = member.folder();
  auto synced = [&](const std::string& rel, const std::string& status) {
    return WaitUntil([&] { return svc.GitStatus(rel) == status; }, 30s);
  };

  // Added: registered under the member's short device ID and the person
  // registered for it, staged with the file's content, queued.
  Write(m / "docs/a.md", "# A\nfirst\n");
  const std::string first_blob = BlobOf(m / "docs/a.md");
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(synced("docs/a.md", "pending"));
  EXPECT_EQ(svc.Field("docs/a.md", "syncthing_device_id"), member.short_id());
  EXPECT_EQ(svc.Field("docs/a.md", "last_commit_by"), "Mira Member");
  ASSERT_TRUE(svc.StagedAs("docs/a.md", first_blob));
  const IndexEntry added = svc.Staged("docs/a.md").value_or(IndexEntry{});
  EXPECT_EQ(added.mode, "100644");
  EXPECT_EQ(added.stage, "0");
  EXPECT_TRUE(svc.worker().Queued("docs/a.md"));
  const std::string first_hash = svc.Field("docs/a.md", "file_hash");

  // Same content written again: only the hash-block counter moves. The
  // index entry stays as it was; staging again would have recorded the
  // rewritten file's new times.
  std::this_thread::sleep_for(1100ms);
  const IndexEntry entry_before = svc.Staged("docs/a.md").value_or(IndexEntry{});
  Write(m / "docs/a.md", "# A\nfirst\n");
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(WaitUntil([&] { return svc.HashBlocks() == 1; }, 30s));
  EXPECT_EQ(svc.Staged("docs/a.md"), entry_before);

  // Modified: the new content is staged in place of the old.
  Write(m / "docs/a.md", "# A\nsecond\n");
  const std::string second_blob = BlobOf(m / "docs/a.md");
  ASSERT_NE(second_blob, first_blob);
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(WaitUntil([&] { return svc.Field("docs/a.md", "file_hash") != first_hash; }, 30s));
  EXPECT_EQ(svc.GitStatus("docs/a.md"), "pending");
  EXPECT_TRUE(svc.StagedAs("docs/a.md", second_blob));
  const std::string moved_hash = svc.Field("docs/a.md", "file_hash");

  // Renamed: Syncthing reports the old path's deletion first, then the new
  // path with the same content within the rename window, so this is one
  // move: the old path becomes a tombstone and its urgent deletion is
  // cancelled, one renamed task is queued for the new path, and git waits
  // with one commit of the move. The old index entry stays until then.
  fs::rename(m / "docs/a.md", m / "docs/b.md");
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(synced("docs/b.md", "pending"));
  ASSERT_TRUE(synced("docs/a.md", "pending_delete"));
  EXPECT_EQ(svc.Field("docs/b.md", "file_hash"), moved_hash);
  EXPECT_EQ(svc.Field("docs/a.md", "owui_status"), "deleted");
  EXPECT_TRUE(WaitUntil(
      [&] { return svc.worker().TasksFor("docs/b.md") == std::vector<std::string>{"renamed docs/a.md->docs/b.md"}; },
      5s))
      << ::testing::PrintToString(svc.worker().TasksFor("docs/b.md"));
  EXPECT_TRUE(svc.worker().UrgentCancelled("docs/a.md"));
  EXPECT_TRUE(svc.StagedAs("docs/b.md", second_blob));
  EXPECT_EQ(svc.StagedBlob("docs/a.md"), second_blob);
  std::vector<std::string> waiting;
  for (const auto& item : svc.git().QueueSnapshot()) waiting.push_back(item.action + " " + item.old_path + "->" + item.rel_path);
  EXPECT_EQ(waiting, std::vector<std::string>{"renamed docs/a.md->docs/b.md"});

  // Deleted: fast track with the urgent sync; the index keeps the path
  // until that commit.
  const auto index_before = svc.Index();
  fs::remove(m / "docs/b.md");
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(synced("docs/b.md", "pending_delete"));
  EXPECT_EQ(svc.Field("docs/b.md", "syncthing_device_id"), member.short_id());
  EXPECT_TRUE(WaitUntil([&] { return svc.worker().Urgent("docs/b.md"); }, 5s));
  EXPECT_EQ(svc.Index(), index_before);

  // Skipped: non-Markdown, empty, ignored, conflict copy; a new folder's
  // file still arrives and is staged.
  const std::string conflict = "notes.sync-conflict-20260101-101010-ABCDEFG.md";
  Write(m / "img/pic.png", "not markdown");
  Write(m / "empty.md", "  \n");
  Write(m / "private/secret.md", "secret");
  Write(m / conflict, "conflict");
  Write(m / "new/sub/n.md", "nested");
  const std::string nested_blob = BlobOf(m / "new/sub/n.md");
  ASSERT_TRUE(member.Scan());
  ASSERT_TRUE(synced("new/sub/n.md", "pending"));
  EXPECT_TRUE(svc.StagedAs("new/sub/n.md", nested_blob));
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
    EXPECT_FALSE(svc.Staged(p).has_value()) << p;
    EXPECT_FALSE(svc.worker().Queued(p)) << p;
  }
  EXPECT_EQ(svc.Metrics().refused_paths, 0);

  // Everything staged, and nothing else.
  std::map<std::string, std::string> blobs;
  for (const auto& [path, e] : svc.Index()) blobs[path] = e.blob;
  EXPECT_EQ(blobs, (std::map<std::string, std::string>{
                       {"docs/a.md", second_blob}, {"docs/b.md", second_blob}, {"new/sub/n.md", nested_blob}}));

  // The watcher only stages: commits come from the scheduling windows.
  EXPECT_FALSE(HasCommit(library.folder()));
}

TEST(SyncthingLive, WrongKeyWarnsThreeTimesThenTheConfigXMLKeyIsAdopted) {
  SyncthingPair pair("auth");
  ASSERT_EQ(pair.Start(), "");
  SyncthingInstance& library = pair.library();
  Service svc(pair.root() / "data", library);
  svc.Set("syncthing_api_key", "not-the-key");

  lorvane::testing::StartCapturingLog();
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
  bool adopted = WaitUntil([&] { return *svc.store().Settings().GetSetting("syncthing_api_key") == library.api_key(); }, 20s);
  bool polling = WaitUntil([&] { return svc.Metrics().auth_warn_count == 0; }, 20s);
  log = lorvane::testing::CapturedLog();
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
