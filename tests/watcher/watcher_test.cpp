#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_log.h"
#include "filefilter/hashutil.h"
#include "stats/collector.h"
#include "store/store_fixture.h"
#include "syncthing/fake_syncthing.h"
#include "watcher/watcher.h"

namespace lorvane::watcher {
namespace {

namespace fs = std::filesystem;
using lorvane::testing::FakeSyncthing;
using nlohmann::json;

constexpr char kLaptop[] = "LAPTOP1";  // short ID, as Syncthing reports it

// A fresh temporary folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    // The process ID keeps parallel test processes apart and the counter keeps folders within one
    // process apart. A folder left behind under a reused process ID is cleared before use.
    path_ = fs::temp_directory_path() / ("lv_watcher_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// A failed lookup also yields "", so an expected "" means that no record could be read, not that a
// record has been checked for an empty status.
std::string GitStatusOf(store::Store& st, const std::string& rel) {
  auto r = st.Ledger().GetSyncMapByPath(rel);
  return r ? r->GetString("git_status") : "";
}

// Stores each call it records as one short string, so a test can compare whole vectors and thereby
// check order, arguments and the absence of extra calls at once. Renames go into the same list as
// ordinary stagings, which makes their relative order visible.
class RecordingGit : public GitStager {
 public:
  Identity ResolveAuthor(std::string_view device_id) override {
    // Two different authors let a test tell whether the device was resolved: "Alice" in the ledger
    // proves that LAPTOP1 was passed here.
    return device_id == kLaptop ? Identity{"Alice", "alice@example.com"} : Identity{"Fallback", "fb@example.com"};
  }
  void HandleFileHandoffBeforeLedger(std::string_view rel_path, std::string_view device_id, std::string_view,
                                     const recordbase::Record& existing) override {
    // The old device is read from the record passed in, which still describes the former change.
    // For a file last changed by OTHERDV and now by LAPTOP1 this gives "a.md OTHERDV->LAPTOP1".
    handoffs.push_back(std::string(rel_path) + " " + existing.GetString("syncthing_device_id") + "->" +
                       std::string(device_id));
  }
  void StageFileAfterLedger(std::string_view rel_path, std::string_view action) override {
    staged.push_back(std::string(rel_path) + ":" + std::string(action));
  }
  void CancelScheduledCommit(std::string_view rel_path) override { cancelled.emplace_back(rel_path); }
  void CancelUrgentCommit(std::string_view rel_path) override { urgent_cancelled.emplace_back(rel_path); }
  void StageRenameAfterLedger(std::string_view old_path, std::string_view new_path, std::string_view) override {
    staged.push_back(std::string(old_path) + "->" + std::string(new_path) + ":renamed");
  }

  std::vector<std::string> handoffs, staged, cancelled, urgent_cancelled;
};

// The worker's counterpart of RecordingGit. Both enqueue methods return true, so the watcher sees
// every task as accepted.
class RecordingWorker : public worker::WatcherSink {
 public:
  bool EnqueueFromWatcher(const worker::Task& t) override {
    // Checked on each queued task, so any test that leads to an ordinary task also verifies these
    // two flags without naming them.
    EXPECT_TRUE(t.owui_only);
    EXPECT_FALSE(t.lr_only);
    // The old path appears just when it is set: a rename reads "old/a.md->new/a.md:renamed", an
    // edit "docs/a.md:modified".
    tasks.push_back((t.old_path.empty() ? "" : t.old_path + "->") + t.rel_path + ":" + t.action);
    return true;
  }
  void CancelOWUIDebounced(std::string_view rel_path, std::string_view) override {
    debounce_cancelled.emplace_back(rel_path);
  }
  bool EnqueueUrgentOWUIFromWatcher(std::chrono::seconds delay, const worker::Task& t) override {
    // The delay is part of the text, so "a.md:deleted:60s" checks the waiting time along with the
    // path and action.
    urgent.push_back(t.rel_path + ":" + t.action + ":" + std::to_string(delay.count()) + "s");
    return true;
  }
  void CancelUrgentOWUI(std::string_view rel_path) override { urgent_cancelled.emplace_back(rel_path); }
  std::vector<std::string> tasks, urgent, debounce_cancelled, urgent_cancelled;
};

// A store, a library folder, a fake Syncthing and a watcher wired to
// recording doubles.
class WatcherEnv {
 public:
  WatcherEnv()
      : store_(store::testing::OpenStore(dir_.str())),
        collector_([](const store::HourlyStat&) { return util::Ok(); }, [] { return util::Now(); }),
        watcher_(*store_, std::chrono::seconds(5), &git_, &worker_, &collector_) {
    library_ = dir_.path() / "library";
    fs::create_directories(library_);
    // URL, key and folder reach the watcher through the stored settings, as the tests that change
    // them later rely on. The fake must be given the same key, or its requests would be refused.
    Set("syncthing_api_url", st_.url());
    Set("syncthing_api_key", "test-key");
    Set("raw_docs_path", library_.string());
    st_.SetAPIKey("test-key");
  }

  void Set(const std::string& key, const std::string& value) {
    // A fatal assertion in a helper leaves just the helper, so the calling test goes on after a
    // failed write and may report further failures.
    ASSERT_TRUE(store_->Settings().SetSettingValue(key, value)) << key;
  }
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories((library_ / rel).parent_path());
    std::ofstream(library_ / rel, std::ios::binary) << content;
  }
  std::string Hash(const std::string& content) {
    // The scratch file lies beside the library, not in it, and is overwritten by each call. The
    // stream is a temporary that closes at the end of its statement, so the content is on disk
    // before it is hashed.
    fs::path tmp = dir_.path() / "hash.tmp";
    std::ofstream(tmp, std::ios::binary) << content;
    return *filefilter::FileSHA256(tmp.string());
  }
  // A ledger entry as an earlier change left it.
  void Register(const std::string& rel, const std::string& content, const std::string& device, bool committed) {
    // The hash is computed from the given text, so writing the same text with Write makes the file
    // count as unchanged. The type passed is ".md" whatever the extension of rel.
    auto r = store_->Ledger().RegisterFileChange(rel, Hash(content), ".md", content.size(), device, "Someone", "modified",
                                        std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    if (committed) {
      // Turns the registered change into a committed one. Without this step the record keeps the
      // pending state of a change that git has not taken yet.
      ASSERT_TRUE(store_->Ledger().MarkGitCommitted(rel, "c0ffee", "Someone", "modified", std::nullopt));
    }
  }
  // git_status of the path, "" when it has no record.
  std::string GitStatus(const std::string& rel) { return GitStatusOf(*store_, rel); }
  int64_t HashBlocks() {
    int64_t n = 0;
    // Sums over all pending entries, so the result does not depend on how the collector groups its
    // counts.
    for (const auto& [_, s] : collector_.Pending()) n += s.hash_blocks;
    return n;
  }

  // The order of these members matters. The store opens inside dir_, and the watcher holds
  // references to the store and pointers to the doubles, so they must be built before it.
  // Destruction runs in reverse: the watcher goes first and the folder is deleted last, after the
  // store has closed.
  TempDir dir_;
  std::unique_ptr<store::Store> store_;
  fs::path library_;
  FakeSyncthing st_;
  RecordingGit git_;
  RecordingWorker worker_;
  stats::Collector collector_;
  Watcher watcher_;
};

// Whatever f logs is returned as one string. An ASSERT inside f ends f alone, so the caller still
// gets the log and carries on.
std::string CaptureLog(const std::function<void()>& f) {
  lorvane::testing::StartCapturingLog();
  f();
  return lorvane::testing::CapturedLog();
}

// ---- The table of event scenarios ----

struct PriorEntry {
  std::string path, content, device;
  // The default lets a three-value entry such as {"a.md", "same", kLaptop} stand for a committed
  // file; a fourth value of false leaves the change registered but uncommitted.
  bool committed = true;
  bool deleted = false;  // its deletion registered afterwards (not committed)
};

// Fields left out stay empty, and the recorded lists are compared as a whole, so an omitted list
// means that no such call may happen. git_status differs: just the paths named there are looked
// up.
struct Scenario {
  std::string name{};
  std::map<std::string, std::string> files{};  // on disk before the events
  std::vector<PriorEntry> ledger{};            // ledger before the events
  std::map<std::string, std::string> settings{};
  std::vector<json> events{};
  std::map<std::string, std::string> git_status{};  // expected; "" = no record
  std::vector<std::string> staged{}, tasks{}, urgent{}, handoffs{};
  std::vector<std::string> urgent_cancelled{};  // at the worker and at git alike
  int64_t hash_blocks = 0;
};

// GoogleTest finds this by argument-dependent lookup and prints the scenario's name in failures
// instead of a dump of the struct's bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

json Item(const std::string& item, const std::string& action, const std::string& type = "file") {
  return FakeSyncthing::ItemFinished(item, action, type);
}

// Builds the parameters of EventScenario. The two events changed by hand come first: one carries
// an error text, the other names its device in the event itself. The file behind the failed event
// does exist on disk, so its missing record has to come from the error.
std::vector<Scenario> Scenarios() {
  json failed = Item("docs/fail.md", "update");
  failed["data"]["error"] = "permission denied";
  json with_device = Item("docs/b.md", "update");
  with_device["data"]["modifiedBy"] = "OTHERDV";
  // Order of events decides between a move and a new file. With "delete old/a.md" first, the
  // record becomes pending_delete and an urgent task is set for 60 seconds; the following update
  // of new/a.md has the same hash, so it becomes one rename and the urgent work is cancelled at
  // the worker and at git. The same content without a deletion event is staged as a plain new
  // file, as is a copy whose source is still on disk.
  return {
      {.name = "NewMarkdownIsRegisteredStagedAndQueued",
       .files = {{"docs/a.md", "# A\n"}},
       .events = {Item("docs/a.md", "update")},
       .git_status = {{"docs/a.md", "pending"}},
       .staged = {"docs/a.md:modified"},
       .tasks = {"docs/a.md:modified"}},
      {.name = "BurstOfThreeIsHandledInOrder",
       .files = {{"a.md", "1"}, {"b.md", "2"}, {"c.md", "3"}},
       .events = {Item("a.md", "update"), Item("b.md", "update"), Item("c.md", "update")},
       .git_status = {{"a.md", "pending"}, {"b.md", "pending"}, {"c.md", "pending"}},
       .staged = {"a.md:modified", "b.md:modified", "c.md:modified"},
       .tasks = {"a.md:modified", "b.md:modified", "c.md:modified"}},
      {.name = "FolderAndFailedItemChangeNothing",
       .files = {{"docs/fail.md", "x"}},
       .events = {Item("docs", "update", "dir"), failed},
       .git_status = {{"docs/fail.md", ""}}},
      {.name = "SameContentOnlyCountsAHashBlock",
       .files = {{"a.md", "same"}},
       .ledger = {{"a.md", "same", kLaptop}},
       .events = {Item("a.md", "update")},
       .git_status = {{"a.md", "committed"}},
       .hash_blocks = 1},
      {.name = "ChangedContentHandsOffThenRegisters",
       .files = {{"a.md", "new text"}},
       .ledger = {{"a.md", "old text", "OTHERDV", false}},
       .events = {Item("a.md", "update")},
       .git_status = {{"a.md", "pending"}},
       .staged = {"a.md:modified"},
       .tasks = {"a.md:modified"},
       .handoffs = {"a.md OTHERDV->LAPTOP1"}},
      {.name = "MoveIsOneRenameInsteadOfTheDeletion",
       .files = {{"new/a.md", "moved"}},
       .ledger = {{"old/a.md", "moved", kLaptop}},
       .events = {Item("old/a.md", "delete"), Item("new/a.md", "update")},
       .git_status = {{"new/a.md", "pending"}, {"old/a.md", "pending_delete"}},
       .staged = {"old/a.md->new/a.md:renamed"},
       .tasks = {"old/a.md->new/a.md:renamed"},
       .urgent = {"old/a.md:deleted:60s"},
       .urgent_cancelled = {"old/a.md"}},
      {.name = "ContentOfACommittedRecordThatIsGoneIsANewFile",
       .files = {{"new/a.md", "moved"}},
       .ledger = {{"old/a.md", "moved", kLaptop}},
       .events = {Item("new/a.md", "update")},
       .git_status = {{"new/a.md", "pending"}, {"old/a.md", "committed"}},
       .staged = {"new/a.md:modified"},
       .tasks = {"new/a.md:modified"}},
      {.name = "DeletionOfAFileBackOnDiskIsStale",
       .files = {{"a.md", "back"}},
       .ledger = {{"a.md", "back", kLaptop}},
       .events = {Item("a.md", "delete")},
       .git_status = {{"a.md", "committed"}}},
      {.name = "EditOfAVanishedFileIsItsDeletion",
       .ledger = {{"a.md", "was here", kLaptop}},
       .events = {Item("a.md", "update")},
       .git_status = {{"a.md", "pending_delete"}},
       .urgent = {"a.md:deleted:60s"}},
      {.name = "EditOfAVanishedUnknownFileChangesNothing",
       .events = {Item("ghost.md", "update")},
       .git_status = {{"ghost.md", ""}}},
      {.name = "FileBackWithItsContentAfterItsDeletionIsPendingAgain",
       .files = {{"a.md", "same"}},
       .ledger = {{.path = "a.md", .content = "same", .device = kLaptop, .deleted = true}},
       .events = {Item("a.md", "update")},
       .git_status = {{"a.md", "pending"}},
       .staged = {"a.md:modified"},
       .tasks = {"a.md:modified"},
       .handoffs = {"a.md LAPTOP1->LAPTOP1"}},
      {.name = "CopyIsNotARename",
       .files = {{"a.md", "twin"}, {"b.md", "twin"}},
       .ledger = {{"a.md", "twin", kLaptop}},
       .events = {Item("b.md", "update")},
       .git_status = {{"a.md", "committed"}, {"b.md", "pending"}},
       .staged = {"b.md:modified"},
       .tasks = {"b.md:modified"}},
      {.name = "DeletedNonMarkdownTakesTheFastTrack",
       .ledger = {{"img/x.png", "png", kLaptop}},
       .events = {Item("img/x.png", "delete")},
       .git_status = {{"img/x.png", "pending_delete"}},
       .urgent = {"img/x.png:deleted:60s"}},
      {.name = "DeleteDelayComesFromTheSettings",
       .settings = {{"sync_urgent_stable_sec", "5"}},
       .events = {Item("gone.md", "delete")},
       .git_status = {{"gone.md", "pending_delete"}},
       .urgent = {"gone.md:deleted:5s"}},
      {.name = "NonMarkdownEmptyFilteredAndIgnoredAreSkipped",
       .files = {{"pic.png", "png"},
                 {"empty.md", " \n\t\n"},
                 {".stversions/a.md", "v"},
                 {"x.sync-conflict-20260101-101010-ABCDEFG.md", "c"},
                 {"private/secret.md", "s"},
                 {"draft-1.md", "d"}},
       .settings = {{"file_ignore_list", "# comment\nprivate/\n"}, {"file_filter_regex", "^draft"}},
       .events = {Item("pic.png", "update"), Item("empty.md", "update"), Item(".stversions/a.md", "update"),
                  Item("x.sync-conflict-20260101-101010-ABCDEFG.md", "update"), Item("private/secret.md", "update"),
                  Item("draft-1.md", "update")},
       .git_status = {{"pic.png", ""},
                      {"empty.md", ""},
                      {".stversions/a.md", ""},
                      {"x.sync-conflict-20260101-101010-ABCDEFG.md", ""},
                      {"private/secret.md", ""},
                      {"draft-1.md", ""}}},
      {.name = "FileEmptiedAfterItsCommitIsAChange",
       .files = {{"a.md", " \n"}, {"blank.md", "\n"}},
       .ledger = {{"a.md", "text the team removed", kLaptop}},
       .events = {Item("a.md", "update"), Item("blank.md", "update")},
       .git_status = {{"a.md", "pending"}, {"blank.md", ""}},
       .staged = {"a.md:modified"},
       .tasks = {"a.md:modified"},
       .handoffs = {"a.md LAPTOP1->LAPTOP1"}},
      {.name = "PathsOutsideTheLibraryAreRefused",
       .files = {{"ok.md", "fine"}},
       .events = {Item("../escape.md", "update"), Item("/etc/hostname.md", "update"),
                  Item("a/../../escape.md", "delete"), Item("link/outside.md", "update"), Item("ok.md", "update")},
       .git_status = {{"../escape.md", ""}, {"a/../../escape.md", ""}, {"link/outside.md", ""}, {"ok.md", "pending"}},
       .staged = {"ok.md:modified"},
       .tasks = {"ok.md:modified"}},
      {.name = "ColonsAreOrdinaryFileNameCharacters",
       .files = {{"a:b.md", "colon"}, {"C:/notes.md", "drive-like folder"}},
       .events = {Item("a:b.md", "update"), Item("C:/notes.md", "update")},
       .git_status = {{"a:b.md", "pending"}, {"C:/notes.md", "pending"}},
       .staged = {"a:b.md:modified", "C:/notes.md:modified"},
       .tasks = {"a:b.md:modified", "C:/notes.md:modified"}},
      {.name = "DeviceGivenInTheEventIsUsed",
       .files = {{"docs/b.md", "b"}},
       .events = {with_device},
       .git_status = {{"docs/b.md", "pending"}},
       .staged = {"docs/b.md:modified"},
       .tasks = {"docs/b.md:modified"}},
  };
}

class EventScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(EventScenario, LeavesLedgerGitAndWorkerAsExpected) {
  const Scenario& sc = GetParam();
  WatcherEnv env;
  // Settings, files and ledger are all in place before the events are queued; the single poll
  // below then handles the whole list.
  for (const auto& [k, v] : sc.settings) env.Set(k, v);
  for (const auto& [path, content] : sc.files) env.Write(path, content);
  for (const auto& e : sc.ledger) {
    env.Register(e.path, e.content, e.device, e.committed);
    if (e.deleted) {
      // A deletion is registered over the existing entry with empty hash and type and size 0,
      // which leaves a tombstone that still waits for its commit.
      ASSERT_TRUE(env.store_->Ledger().RegisterFileChange(e.path, "", "", 0, e.device, "", "deleted", std::nullopt));
    }
  }
  // A folder beside the library that a symbolic link inside points to.
  fs::create_directories(env.dir_.path() / "outside");
  // The target file exists and has content, so the refusal of "link/outside.md" cannot be put down
  // to a missing file. The link is present in each scenario, not just in the one about outside
  // paths.
  std::ofstream(env.dir_.path() / "outside" / "outside.md") << "secret";
  fs::create_directory_symlink(env.dir_.path() / "outside", env.library_ / "link");
  // Reads data.item from each event, so this table can hold item events only. A device lookup for
  // any of these paths answers LAPTOP1.
  for (const auto& ev : sc.events) env.st_.SetModifiedBy(ev["data"]["item"], kLaptop);

  env.st_.AddEvents(sc.events);
  auto polled = env.watcher_.PollOnce();
  ASSERT_TRUE(polled) << polled.error().text();
  // The fake numbers its events from 1, so the last ID equals their count. Skipped, failed and
  // refused events must move the cursor too, or they would be read again.
  EXPECT_EQ(env.watcher_.Metrics().last_event_id, static_cast<int64_t>(sc.events.size()));

  for (const auto& [path, status] : sc.git_status) EXPECT_EQ(env.GitStatus(path), status) << path;
  EXPECT_EQ(env.git_.staged, sc.staged);
  EXPECT_EQ(env.worker_.tasks, sc.tasks);
  EXPECT_EQ(env.worker_.urgent, sc.urgent);
  EXPECT_EQ(env.git_.handoffs, sc.handoffs);
  EXPECT_EQ(env.worker_.urgent_cancelled, sc.urgent_cancelled);
  EXPECT_EQ(env.git_.urgent_cancelled, sc.urgent_cancelled);
  EXPECT_EQ(env.HashBlocks(), sc.hash_blocks);
}

// The scenario's name becomes part of the test name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Watcher, EventScenario, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return info.param.name; });

// ---- Details of single paths ----

TEST(WatcherItems, RegistrationCarriesHashTypeSizeDeviceAndAuthor) {
  WatcherEnv env;
  env.Write("notes/Plan.MD", "plan v1\n");
  env.st_.SetModifiedBy("notes/Plan.MD", kLaptop);
  env.st_.AddEvents({Item("notes/Plan.MD", "update")});
  ASSERT_TRUE(env.watcher_.PollOnce());
  auto r = env.store_->Ledger().GetSyncMapByPath("notes/Plan.MD");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetString("file_hash"), env.Hash("plan v1\n"));
  // The extension is stored as spelled, so ".MD" counts as Markdown but is not lowered to ".md".
  EXPECT_EQ(r->GetString("file_type"), ".MD");
  // "plan v1" is seven bytes and the newline is the eighth.
  EXPECT_EQ(r->GetInt("file_size"), 8);
  EXPECT_EQ(r->GetString("syncthing_device_id"), kLaptop);
  EXPECT_EQ(r->GetString("last_commit_by"), "Alice");
  // The device lookup asked for exactly this folder and file.
  bool asked = false;
  for (const auto& req : env.st_.Requests()) {
    // The fake records requests of all kinds, so the lookup is searched for instead of being
    // expected at a fixed place. The slash in the file name is expected unescaped in the query.
    asked |= req.path == "/rest/db/file" && req.target.find("file=notes/Plan.MD") != std::string::npos &&
             req.target.find("folder=lib") != std::string::npos;
  }
  EXPECT_TRUE(asked);
}

TEST(WatcherItems, DeletionIsAttributedAndCancelsWaitingWork) {
  WatcherEnv env;
  // The earlier change came from another device, so finding LAPTOP1 in the record afterwards shows
  // that the deletion was attributed anew.
  env.Register("a.md", "text", "OTHERDV", true);
  env.st_.SetModifiedBy("a.md", kLaptop);
  env.st_.AddEvents({Item("a.md", "delete")});
  ASSERT_TRUE(env.watcher_.PollOnce());
  auto r = env.store_->Ledger().GetSyncMapByPath("a.md");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetString("git_status"), "pending_delete");
  EXPECT_EQ(r->GetString("syncthing_device_id"), kLaptop);
  EXPECT_EQ(env.git_.cancelled, std::vector<std::string>{"a.md"});
  EXPECT_EQ(env.worker_.debounce_cancelled, std::vector<std::string>{"a.md"});
  // A second deletion of the same path still schedules the urgent sync.
  env.st_.AddEvents({Item("a.md", "delete")});
  ASSERT_TRUE(env.watcher_.PollOnce());
  // The record is already pending_delete at the second event, yet both deletions must reach the
  // worker: one urgent entry from each poll.
  EXPECT_EQ(env.worker_.urgent.size(), 2u);
}

TEST(WatcherItems, EmptyFilterExpressionTurnsTheFilterOffForTheNextEvent) {
  WatcherEnv env;
  env.Set("file_filter_regex", "^draft");
  env.Write("draft.md", "d1");
  env.st_.AddEvents({Item("draft.md", "update")});
  ASSERT_TRUE(env.watcher_.PollOnce());
  EXPECT_EQ(env.GitStatus("draft.md"), "");
  // The same watcher is used before and after, so the changed setting has to take effect without a
  // restart. The first event left no record, which is why the second one is handled as a new file.
  env.Set("file_filter_regex", "");
  env.st_.AddEvents({Item("draft.md", "update")});
  ASSERT_TRUE(env.watcher_.PollOnce());
  EXPECT_EQ(env.GitStatus("draft.md"), "pending");
}

TEST(WatcherItems, WithoutWorkerOrGitTheLedgerIsStillKept) {
  TempDir dir;
  auto st = store::testing::OpenStore(dir.str());
  FakeSyncthing fake;
  fs::create_directories(dir.path() / "lib");
  std::ofstream(dir.path() / "lib" / "a.md") << "a";
  ASSERT_TRUE(st->Settings().SetSettingValue("syncthing_api_url", fake.url()));
  ASSERT_TRUE(st->Settings().SetSettingValue("syncthing_api_key", "k"));
  ASSERT_TRUE(st->Settings().SetSettingValue("raw_docs_path", (dir.path() / "lib").string()));
  // The three null pointers stand for git, the worker and the statistics collector; both an edit
  // and a deletion must get through without them.
  Watcher w(*st, std::chrono::seconds(5), nullptr, nullptr, nullptr);
  fake.AddEvents({Item("a.md", "update"), Item("b.md", "delete")});
  ASSERT_TRUE(w.PollOnce());
  EXPECT_EQ(GitStatusOf(*st, "a.md"), "pending");
  // b.md was never registered or written, but its deletion still creates a record. An edit of an
  // unknown file that is missing creates none.
  EXPECT_EQ(GitStatusOf(*st, "b.md"), "pending_delete");
}

TEST(WatcherEvents, EventTimesAreReadWithTheirOffset) {
  const util::TimePoint base = *util::ParseStoreTime("2026-01-01 00:00:00.000Z");
  // The expected value is the distance from midnight UTC in microseconds, or nullopt for text that
  // must be refused. 08:00:00.5 at +08:00 is 00:00:00.5 UTC, so 500000; 23:30 at -00:30 is
  // midnight of the next day, and its nine fraction digits are cut to 123456. A missing offset, 30
  // February and a dot without digits are refused.
  struct Case {
    const char* text;
    std::optional<int64_t> micros_after_base;
  } cases[] = {
      {"2026-01-01T00:00:00Z", 0},
      {"2026-01-01T08:00:00.5+08:00", 500000},
      {"2025-12-31T23:30:00.123456789-00:30", 123456},
      {"2026-01-01T00:00:00.000000001Z", 0},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = ParseEventTime(c.text);
    // Must be fatal: past this point the expected value is dereferenced whenever parsing
    // succeeded.
    ASSERT_EQ(t.has_value(), c.micros_after_base.has_value()) << c.text;
    if (t) {
      EXPECT_EQ((*t - base).count(), *c.micros_after_base) << c.text;
    }
  }
}

// ---- The poll loop ----

TEST(WatcherPoll, PollsWithoutLimitAndBothKeyHeaders) {
  WatcherEnv env;
  // Neither event concerns a file and one has null data, yet both advance the cursor, so the
  // second poll asks for events since 2.
  env.st_.AddEvents({{{"type", "Starting"}, {"data", {{"home", "/x"}}}}, {{"type", "Ping"}, {"data", nullptr}}});
  ASSERT_TRUE(env.watcher_.PollOnce());
  ASSERT_TRUE(env.watcher_.PollOnce());
  std::vector<std::string> targets;
  for (const auto& r : env.st_.Requests()) {
    // Other requests to the fake, such as status queries, are left out so that the list holds one
    // target per poll.
    if (r.path != "/rest/events") continue;
    targets.push_back(r.target);
    EXPECT_EQ(r.api_key, "test-key");
    EXPECT_EQ(r.authorization, "Bearer test-key");
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/rest/events?since=0", "/rest/events?since=2"}));
}

TEST(WatcherPoll, GapsAfterTheCursorAreLoggedButNotEventsBeforeTheFirstStart) {
  WatcherEnv env;
  // The first two events get IDs 5 and 6. A watcher without a cursor starts at 0, and this jump
  // from 0 to 5 must not be counted as lost events.
  env.st_.ResetEvents(5);  // the buffer began before the service ever ran
  env.st_.AddEvents({{{"type", "Ping"}}, {{"type", "Ping"}}});
  std::string log = CaptureLog([&] { ASSERT_TRUE(env.watcher_.PollOnce()); });
  EXPECT_EQ(log.find("事件未读到"), std::string::npos) << log;
  EXPECT_EQ(env.watcher_.Metrics().event_gaps, 0);

  // The missing count is the new ID less the last one less one: 10 - 6 - 1 = 3. The server's
  // status is left unchanged, so the jump is read as a gap within one run and not as a restart.
  env.st_.ResetEvents(10);  // 7-9 were dropped while the watcher followed
  env.st_.AddEvents({{{"type", "Ping"}}});
  log = CaptureLog([&] { ASSERT_TRUE(env.watcher_.PollOnce()); });
  EXPECT_NE(log.find("3 个事件未读到（6 之后直接是 10）"), std::string::npos) << log;

  // The service restarts while Syncthing drops 11-19: the new watcher
  // resumes from the stored cursor and names exactly those.
  Watcher again(*env.store_, std::chrono::seconds(5), &env.git_, &env.worker_, &env.collector_);
  env.st_.ResetEvents(20);
  env.st_.AddEvents({{{"type", "Ping"}}});
  log = CaptureLog([&] { ASSERT_TRUE(again.PollOnce()); });
  EXPECT_NE(log.find("9 个事件未读到（10 之后直接是 20）"), std::string::npos) << log;
  WatcherMetrics m = again.Metrics();
  // The metrics belong to the watcher object, so the second one reports its own gap of nine events
  // without the three seen before.
  EXPECT_EQ(m.event_gaps, 1);
  EXPECT_EQ(m.missed_events, 9);
  EXPECT_EQ(m.last_event_id, 20);
}

// A restart of the service reads only what came after the last handled
// event while Syncthing runs on; after Syncthing itself restarted, its new
// buffer is read from the start.
TEST(WatcherPoll, RestartOfTheServiceResumesAfterTheStoredCursor) {
  WatcherEnv env;
  env.Write("a.md", "a");
  env.Register("b.md", "b", kLaptop, true);
  env.st_.AddEvents({Item("a.md", "update"), Item("b.md", "delete"), {{"type", "Ping"}}});
  ASSERT_TRUE(env.watcher_.PollOnce());
  ASSERT_EQ(env.GitStatus("b.md"), "pending_delete");
  // Committing the deletion makes a replay visible: reading the old event again would turn the
  // status back to pending_delete.
  ASSERT_TRUE(env.store_->Ledger().MarkGitCommitted("b.md", "c0ffee", "Someone", "deleted", std::nullopt));

  env.st_.ClearRequests();
  // A separate worker starts with empty lists, so an urgent entry in it can only stem from the
  // watchers created below.
  RecordingWorker worker;
  Watcher resumed(*env.store_, std::chrono::seconds(5), &env.git_, &worker, &env.collector_);
  ASSERT_TRUE(resumed.PollOnce());
  std::vector<std::string> targets;
  for (const auto& r : env.st_.Requests()) {
    if (r.path == "/rest/events") targets.push_back(r.target);
  }
  EXPECT_EQ(targets, std::vector<std::string>{"/rest/events?since=3"});
  EXPECT_EQ(env.GitStatus("b.md"), "committed");
  EXPECT_TRUE(worker.urgent.empty());

  // Syncthing restarted while the service was down.
  env.st_.SetStatus("AAAAAAA", "2026-06-01T00:00:00Z");
  env.st_.ResetEvents(1);
  env.Write("c.md", "c");
  env.st_.AddEvents({Item("c.md", "update")});
  env.st_.ClearRequests();
  Watcher after_restart(*env.store_, std::chrono::seconds(5), &env.git_, &worker, &env.collector_);
  ASSERT_TRUE(after_restart.PollOnce());
  EXPECT_EQ(env.GitStatus("c.md"), "pending");
  EXPECT_EQ(after_restart.Metrics().cursor_resets, 1);
  EXPECT_EQ(after_restart.Metrics().event_gaps, 0);
  targets.clear();
  for (const auto& r : env.st_.Requests()) {
    if (r.path == "/rest/events") targets.push_back(r.target);
  }
  // The single entry shows that the restart is noticed before events are requested; the stale
  // since=3 is not tried first.
  EXPECT_EQ(targets, std::vector<std::string>{"/rest/events?since=0"});
}

// Without a cursor (the first start, or one lost), Syncthing's whole buffer
// is read: old deletions of committed tombstones and old edits of files
// deleted since change nothing and log no error.
TEST(WatcherPoll, ReplayedOldEventsChangeNothing) {
  WatcherEnv env;
  std::vector<json> old_events = {Item("gone.md", "update"), Item("gone.md", "delete"), Item("old.md", "delete")};
  // This is midnight UTC on the first day of 2026, earlier than the tombstones registered below
  // with the current time. The events therefore describe a past that the ledger already covers.
  for (json& e : old_events) e["time"] = "2026-01-01T08:00:00.123456789+08:00";
  env.st_.AddEvents(old_events);
  env.Register("gone.md", "gone", kLaptop, true);
  env.Register("old.md", "old", kLaptop, true);
  for (const char* p : {"gone.md", "old.md"}) {
    // Deletion and commit together produce a finished tombstone. A replayed deletion that was
    // taken as new would show as pending_delete and as an urgent task.
    ASSERT_TRUE(env.store_->Ledger().RegisterFileChange(p, "", "", 0, kLaptop, "", "deleted", std::nullopt));
    ASSERT_TRUE(env.store_->Ledger().MarkGitCommitted(p, "c0ffee", "Someone", "deleted", std::nullopt));
  }
  std::string log = CaptureLog([&] { ASSERT_TRUE(env.watcher_.PollOnce()); });
  EXPECT_EQ(env.GitStatus("gone.md"), "committed");
  EXPECT_EQ(env.GitStatus("old.md"), "committed");
  EXPECT_TRUE(env.worker_.urgent.empty());
  EXPECT_TRUE(env.worker_.tasks.empty());
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  // Neither file exists on disk, so this checks that the replayed edit of gone.md does not end in
  // a logged hash failure.
  EXPECT_EQ(log.find("计算 Hash 失败"), std::string::npos) << log;

  // A deletion that happens now is still registered.
  env.st_.AddEvents({Item("old.md", "delete")});
  ASSERT_TRUE(env.watcher_.PollOnce());
  EXPECT_EQ(env.GitStatus("old.md"), "pending_delete");
}

// Only a deletion registered within sync_urgent_stable_sec is the first
// half of a move.
TEST(WatcherItems, OnlyARecentDeletionIsARenameSource) {
  WatcherEnv env;
  env.Register("old.md", "x", kLaptop, true);
  ASSERT_TRUE(env.store_->Ledger().RegisterFileChange("old.md", "", "", 0, kLaptop, "", "deleted", std::nullopt));
  auto rec = env.store_->Ledger().GetSyncMapByPath("old.md");
  ASSERT_TRUE(rec);
  // The deletion's time is set back by hand to 7200 seconds ago, far beyond the default delay of
  // 60 seconds, so new.md with the same content becomes an ordinary new file.
  rec->SetDateTime("git_at", util::Now() - std::chrono::hours(2));
  ASSERT_TRUE(env.store_->SaveRecord(*rec));

  env.Write("new.md", "x");
  env.st_.AddEvents({Item("new.md", "update")});
  ASSERT_TRUE(env.watcher_.PollOnce());
  EXPECT_EQ(env.GitStatus("new.md"), "pending");
  EXPECT_EQ(env.GitStatus("old.md"), "pending_delete");
  EXPECT_EQ(env.worker_.tasks, std::vector<std::string>{"new.md:modified"});

  // With 10800 seconds the same two-hour-old deletion lies inside the window. new.md holds
  // identical content as well, but it is still on disk, so old.md is chosen as the source.
  env.Set("sync_urgent_stable_sec", "10800");
  env.Write("moved.md", "x");
  env.st_.AddEvents({Item("moved.md", "update")});
  ASSERT_TRUE(env.watcher_.PollOnce());
  EXPECT_EQ(env.worker_.tasks, (std::vector<std::string>{"new.md:modified", "old.md->moved.md:renamed"}));
  EXPECT_EQ(env.worker_.urgent_cancelled, std::vector<std::string>{"old.md"});
  auto tomb = env.store_->Ledger().GetSyncMapByPath("old.md");
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->GetString("owui_status"), "deleted");
}

TEST(WatcherPoll, RestartedSyncthingIsReadFromItsFirstEvent) {
  WatcherEnv env;
  env.st_.AddEvents({{{"type", "Ping"}}, {{"type", "Ping"}}, {{"type", "Ping"}}});
  ASSERT_TRUE(env.watcher_.PollOnce());
  env.Write("after.md", "after restart");
  // The cursor stands at 3 while the new run starts at 1. Together with the changed status this
  // must count as one cursor reset and not as a gap, and last_event_id falls back to 1.
  env.st_.ResetEvents(1);
  env.st_.SetStatus("AAAAAAA", "2026-01-01T00:05:00Z");
  env.st_.AddEvents({Item("after.md", "update")});
  ASSERT_TRUE(env.watcher_.PollOnce());
  EXPECT_EQ(env.GitStatus("after.md"), "pending");
  WatcherMetrics m = env.watcher_.Metrics();
  EXPECT_EQ(m.cursor_resets, 1);
  EXPECT_EQ(m.event_gaps, 0);
  EXPECT_EQ(m.last_event_id, 1);
}

TEST(WatcherPoll, StatusAndParseErrors) {
  WatcherEnv env;
  std::string body(300, 'e');
  struct Case {
    int status;
    std::string body, text;
  } cases[] = {
      {500, body, "unexpected status: 500 (" + std::string(120, 'e') + "...)"},
      {502, "  ", "unexpected status: 502"},
      {200, "{not json", "parse events: "},
  };
  for (const auto& c : cases) {
    env.st_.SetRoute("/rest/events", c.status, c.body);
    util::Status polled;
    CaptureLog([&] { polled = env.watcher_.PollOnce(); });
    ASSERT_FALSE(polled);
    EXPECT_TRUE(polled.error().text().starts_with(c.text)) << polled.error().text();
  }
}

TEST(WatcherPoll, AuthenticationWarningsQuietDownAfterThreeAndResetOnSuccess) {
  WatcherEnv env;
  env.Set("syncthing_api_key", "wrong-key");
  std::string log = CaptureLog([&] {
    // Of six failures the first three are warned about in full and one notice announces the drop
    // to debug level, but the metric still counts all six.
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(env.watcher_.PollOnce());
  });
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    // The two messages differ by one character inside the phrase, so counting the first does not
    // also match the second.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(log, "[watcher] Syncthing 认证失败 (unexpected status: 403 (CSRF Error))：请检查 API Key"), 3u)
      << log;
  EXPECT_EQ(count(log, "[watcher] Syncthing 认证仍失败，后续同类错误将降为 Debug 日志"), 1u);
  // The refused key must not appear in what is logged.
  EXPECT_EQ(log.find("wrong-key"), std::string::npos);
  EXPECT_EQ(env.watcher_.Metrics().auth_warn_count, 6);

  EXPECT_EQ(env.watcher_.Metrics().state, WatcherState::kRetrying);

  env.Set("syncthing_api_key", "test-key");
  ASSERT_TRUE(env.watcher_.PollOnce());
  EXPECT_EQ(env.watcher_.Metrics().auth_warn_count, 0);
  EXPECT_EQ(env.watcher_.Metrics().state, WatcherState::kListening);
  // After a success the counter stands at zero again, so the next failure is warned about at once.
  env.Set("syncthing_api_key", "wrong-key");
  log = CaptureLog([&] { EXPECT_FALSE(env.watcher_.PollOnce()); });
  EXPECT_EQ(count(log, "[watcher] Syncthing 认证失败"), 1u) << log;
}

TEST(WatcherLoop, FollowsLiveEventsAndStopsDuringALongPoll) {
  WatcherEnv env;
  // A poll without news may hang for 30 seconds. That makes a prompt stop meaningful, since merely
  // waiting for the poll to end would take far too long.
  env.st_.SetLongPoll(std::chrono::seconds(30));
  util::StopSignal ctx;
  util::Status result;
  std::string log = CaptureLog([&] {
    std::thread loop([&] { result = env.watcher_.Start(ctx); });
    env.Write("live.md", "live");
    // Gives the loop time to enter its long poll, so that the event arrives while a request is
    // already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    env.st_.AddEvents({Item("live.md", "update")});
    // Waits up to 200 times 20 milliseconds, about four seconds, and ends as soon as the ledger
    // has a record.
    for (int i = 0; i < 200 && env.GitStatus("live.md").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // back in the long poll
    auto stop_at = std::chrono::steady_clock::now();
    ctx.Raise();
    // The join must come before result and the log are read, as the loop's thread writes to both.
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(2));
  });
  EXPECT_EQ(env.GitStatus("live.md"), "pending");
  ASSERT_FALSE(result);
  // A requested stop is reported as an error of kind cancelled, not as success, and the loop must
  // not log it as a polling error.
  EXPECT_TRUE(result.error().Is(util::ErrorKind::kCancelled));
  EXPECT_NE(log.find("[watcher] 启动 Syncthing 事件监听: " + env.st_.url()), std::string::npos) << log;
  EXPECT_NE(log.find("[watcher] 停止监听"), std::string::npos);
  EXPECT_EQ(log.find("事件轮询错误"), std::string::npos) << log;
}

TEST(WatcherLoop, WithoutCredentialsItWaitsAndWarns) {
  TempDir dir;
  auto st = store::testing::OpenStore(dir.str());
  ASSERT_TRUE(st->Settings().SetSettingValue("syncthing_api_key", ""));
  Watcher w(*st, std::chrono::seconds(5), nullptr, nullptr, nullptr);
  util::StopSignal ctx;
  EXPECT_EQ(w.Metrics().state, WatcherState::kStopped);
  // Starts out as kStopped so that the later check for kPaused passes only if the running loop has
  // really reached that state.
  WatcherState while_running = WatcherState::kStopped;
  std::string log = CaptureLog([&] {
    std::thread loop([&] { (void)w.Start(ctx); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Read while the loop is still running, since the state returns to kStopped once Start has
    // ended.
    while_running = w.Metrics().state;
    ctx.Raise();
    loop.join();
  });
  EXPECT_EQ(while_running, WatcherState::kPaused) << "no API key: paused, not listening";
  EXPECT_EQ(w.Metrics().state, WatcherState::kStopped);
  EXPECT_NE(log.find("[watcher] 未配置 Syncthing API（SYNCTHING_API_URL / SYNCTHING_API_KEY 或 system_settings），"
                     "事件监听暂停；管理后台仍可正常使用"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace lorvane::watcher
