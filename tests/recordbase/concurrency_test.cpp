/*
 * Puts the record store under load from a child process that gets killed and from competing
 * threads, then checks what can be read back. The first test forks a writer that reports finished
 * saves over a pipe, kills it and reopens the database in the parent. The other two share the
 * fixture's app_ among threads, which count their failures in an atomic that is asserted after the
 * join.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <thread>
#include <vector>

#include "recordbase/app.h"
#include "store_fixture.h"

namespace lorvane::recordbase {
namespace {

using testing::DocsCollection;
using testing::StoreTest;
using testing::TempDir;

// Opens the file directly through SQLite, not through App. SQLite answers with the single row "ok"
// for a sound database and with descriptions of the problems otherwise.
std::string IntegrityCheck(const std::string& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return "cannot open";
  sqlite3_stmt* s = nullptr;
  std::string out;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// A child process writes records (single saves and transactions) until it
// is killed with SIGKILL; the database must stay intact and keep every
// record the child reported as saved.
TEST(DurabilityTest, SigkillWhileWritingLeavesAnIntactDatabase) {
  TempDir dir;
  {
    // This handle goes out of scope before the fork, because an SQLite connection must not be
    // carried into a child process.
    auto app = App::Open(dir.path());
    ASSERT_TRUE(app.has_value());
    Collection docs = DocsCollection();
    ASSERT_TRUE((*app)->SaveCollection(docs).has_value());
  }
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // The child leaves through _exit, which skips exit handlers inherited from the test runner;
    // codes 2 to 4 tell the parent what failed.
    auto app = App::Open(dir.path());
    if (!app) ::_exit(2);
    for (int i = 0;; i++) {
      auto r = (*app)->NewRecord("docs");
      r->Set("rel_path", "file-" + std::to_string(i));
      r->Set("title", std::string(static_cast<size_t>(200 + i % 3000), 'x'));
      if (!(*app)->Save(*r)) ::_exit(3);
      if (i % 50 == 0) {
        (void)(*app)->RunInTransaction([&]() -> util::Status {
          for (int k = 0; k < 20; k++) {
            auto t = (*app)->NewRecord("docs");
            t->Set("rel_path", "tx-" + std::to_string(i) + "-" + std::to_string(k));
            if (auto st = (*app)->Save(*t); !st) return st;
          }
          return util::Ok();
        });
      }
      // Sent after the save and any transaction of this round have returned, so a received n
      // vouches for file-0 to file-n.
      int32_t done = i;
      if (::write(pipefd[1], &done, sizeof done) != sizeof done) ::_exit(4);
    }
  }
  ::close(pipefd[1]);
  // Let the child get going (at least 20 saves), then kill it mid-stream.
  int32_t last = -1, got;
  auto start = std::chrono::steady_clock::now();
  // Set once number 20 has arrived; the child then writes for another 200 ms, with 20 seconds as
  // the overall limit.
  std::optional<std::chrono::steady_clock::time_point> going;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (!going && last >= 20) going = now;
    if (going && now - *going > std::chrono::milliseconds(200)) break;
    if (now - start > std::chrono::seconds(20)) break;
    if (::read(pipefd[0], &got, sizeof got) != sizeof got) break;
    last = got;
  }
  ::kill(pid, SIGKILL);
  // Reaping the child first closes its end of the pipe, so the reads after waitpid collect the
  // remaining numbers and then meet end of file instead of blocking.
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (::read(pipefd[0], &got, sizeof got) == sizeof got) last = got;
  ::close(pipefd[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_GT(last, 10);

  EXPECT_EQ(IntegrityCheck(dir.path() + "/data.db"), "ok");
  auto app = App::Open(dir.path());
  ASSERT_TRUE(app.has_value()) << app.error().text();
  auto count = (*app)->CountRecords("docs", "rel_path ~ 'file-'");
  ASSERT_TRUE(count.has_value());
  // Numbering starts at 0, so last = 57 means at least 58 records. A save can also finish before
  // its number is sent, which allows for more.
  EXPECT_GE(*count, last + 1);
  auto newest = (*app)->FindFirstRecordByFilter("docs", "rel_path = {:p}", {{"p", "file-" + std::to_string(last)}});
  EXPECT_TRUE(newest.has_value());
  // Transactions add 20 records apiece; a remainder would mean that part of one survived the kill.
  EXPECT_EQ(*(*app)->CountRecords("docs", "rel_path ~ 'tx-'") % 20, 0);
}

// Readers on several threads run while a writer saves; each reader only
// looks up records whose save had completed, so every lookup must succeed.
TEST_F(StoreTest, ConcurrentReadersSeeCompletedWrites) {
  constexpr int kWrites = 300;
  // Sized up front so that the writer's assignments do not move elements the readers are using.
  std::vector<std::string> ids(kWrites);
  std::atomic<int> published{0};
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};

  std::thread writer([&] {
    for (int i = 0; i < kWrites; i++) {
      auto r = app_->NewRecord("docs");
      r->Set("rel_path", "c/" + std::to_string(i));
      r->SetInt("size", i);
      if (!app_->Save(*r)) {
        failures++;
        continue;
      }
      ids[i] = r->Id();
      // The release store pairs with the readers' acquire load: whoever reads n also sees the ids
      // written before it.
      published.store(i + 1, std::memory_order_release);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int64_t> lookups{0};
  for (int t = 0; t < 6; t++) {
    readers.emplace_back([&, t] {
      unsigned seed = static_cast<unsigned>(t);
      while (!stop.load() || lookups.load() < 1000) {
        int n = published.load(std::memory_order_acquire);
        if (n == 0) continue;
        int i = static_cast<int>(rand_r(&seed) % static_cast<unsigned>(n));
        auto by_id = app_->FindRecordById("docs", ids[i]);
        auto by_path = app_->FindFirstRecordByFilter("docs", "rel_path = {:p}", {{"p", "c/" + std::to_string(i)}});
        auto count = app_->CountRecords("docs", "size >= 0");
        // n was read before the count and the writer deletes nothing, so the count may exceed n
        // but not fall below it.
        if (!by_id || !by_path || by_path->GetInt("size") != i || !count || *count < n) failures++;
        lookups++;
        if (stop.load() && lookups.load() >= 1000) break;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*app_->CountRecords("docs", ""), kWrites);
}

// Schema changes on one thread while others query: readers keep working and
// pick up the new field.
TEST_F(StoreTest, CollectionUpgradeWhileReading) {
  MustSave("a.md");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto r = app_->FindRecordsByFilter("docs", "rel_path != ''", "-updated", 10, 0);
        if (!r || r->size() != 1) failures++;
      }
    });
  }
  for (int i = 0; i < 20; i++) {
    // Starting from the stored collection keeps the fields of earlier rounds. The record saved
    // before them must still match f19 = ''.
    Collection docs = *app_->FindCollectionByNameOrId("docs");
    docs.fields.push_back(testing::MakeField("f" + std::to_string(i), FieldType::kText));
    auto saved = app_->SaveCollection(docs);
    EXPECT_TRUE(saved.has_value()) << saved.error().text();
    if (!saved) break;
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*app_->CountRecords("docs", "f19 = ''"), 1);
}

}  // namespace
}  // namespace lorvane::recordbase
