// The ledger's status queries and counts against the record store's filter
// form of the same conditions, on a ledger holding every combination of
// states, empty values, equal sort keys and times on both sides of the
// cutoffs; and the query plans that keep them fast.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "recordbase/filter_compiler.h"
#include "store/ledger_sql.h"
#include "store_fixture.h"
#include "util/timefmt.h"

namespace lorvane::store {
namespace {

using testing::OpenStore;
using testing::TempDir;
using std::chrono::hours;

using Rows = Result<std::vector<Record>>;

// A failed query is reported as a test failure but still returns an empty list, so the caller goes
// on. Two failed queries would therefore compare equal, which is why the tests that compare lists
// also want one that isn't empty.
std::vector<std::string> Ids(const Rows& rows) {
  std::vector<std::string> out;
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text());
  if (rows) {
    for (const Record& r : *rows) out.push_back(r.Id());
  }
  return out;
}

// Every combination of the three states ("" included), with and without a
// track id and a doc id, git_at and updated spread around now - 24 h (and
// empty), rel_path order unlike insertion order, and groups of records
// sharing git_at and updated so that the id tie-break decides.
class LedgerQueriesTest : public ::testing::Test {
 protected:
  // Fills the ledger in one transaction with 5 git states * 6 OWUI states * 6 LR states * 2
  // variants = 360 records. The counter n runs through all four loops, and the other fields are
  // derived from it.
  void SetUp() override {
    st_ = OpenStore(dir_.str());
    ASSERT_TRUE(st_);
    const std::vector<std::string> git = {"", "pending", "committed", "failed", "pending_delete"};
    const std::vector<std::string> engine = {"", "pending", "updating", "synced", "failed", "deleted"};
    const auto now = util::Now();
    // The times nearest the 24-hour cutoff lie a full hour to either side of it, so the moments
    // that pass between this setup and a query can't carry a record across.
    const std::vector<std::string> times = {
        "", util::FormatStoreTime(now - hours(48)), util::FormatStoreTime(now - hours(25)),
        util::FormatStoreTime(now - hours(23)), util::FormatStoreTime(now + hours(1))};
    int n = 0;
    auto status = st_->App().RunInTransaction([&]() -> Status {
      for (const auto& g : git) {
        for (const auto& o : engine) {
          for (const auto& l : engine) {
            for (int variant = 0; variant < 2; variant++, n++) {
              auto r = st_->NewRecord(std::string(kFileSyncMap));
              if (!r) return util::Fail("no collection");
              // The multiplication scatters the paths: n = 0, 1, 2 give p/0-0.md, p/919-1.md and
              // p/838-2.md. The trailing n keeps each path unique whatever the first number is.
              r->Set("rel_path", "p/" + std::to_string((n * 7919) % 1000) + "-" + std::to_string(n) + ".md");
              r->Set("git_status", g);
              r->Set("owui_status", o);
              r->Set("lr_status", l);
              r->Set("lr_track_id", variant == 0 ? "" : "track");
              // Runs of three: n = 0 to 2 have no doc id, 3 to 5 have one, and so on, out of step
              // with the variant that decides the track id.
              r->Set("lr_doc_id", (n / 3) % 2 == 0 ? "" : "doc");
              // Four records in a row share one git_at, and the values repeat after 20 records.
              // Sorting by git_at therefore meets many ties.
              r->Set("git_at", times[(n / 4) % times.size()]);
              // The leading 1 skips the empty entry, so updated is set on each record. Runs of
              // five share a value: n = 0 to 4 take the time 48 hours back, 5 to 9 the one 25
              // hours back.
              const std::string updated = times[1 + (n / 5) % (times.size() - 1)];
              r->Set("created", updated);
              r->Set("updated", updated);
              // The save has to leave created and updated as set here, as the stale cutoff and the
              // -updated sort are tested on them.
              if (auto s = st_->App().SaveKeepingTimestamps(*r); !s) return s;
            }
          }
        }
      }
      return util::Ok();
    });
    ASSERT_TRUE(status.has_value()) << status.error().text();
    total_ = n;
  }

  // The record store's filter form, as the queries were first written.
  Rows ByFilter(std::string_view filter, std::string_view sort, int limit = 0,
                const Params& params = {}) {
    return st_->App().FindRecordsByFilter(kFileSyncMap, filter, sort, limit, 0, params);
  }

  TempDir dir_;
  std::unique_ptr<Store> st_;
  int total_ = 0;
};

// Runs each query beside a filter that states its condition in full and compares the ids in order.
// A record too many, one missing or a tie broken differently all fail.
TEST_F(LedgerQueriesTest, StatusQueriesReturnWhatTheirFiltersSelectInTheSameOrder) {
  const auto now = util::Now();
  // GetZombieTasks takes its own current time, slightly later than this one. The results still
  // agree because no record lies within an hour of the cutoff.
  const std::string zombie_cutoff = util::FormatStoreTime(now - hours(24));
  const util::TimePoint stale = now - hours(24);
  // query is the call under test; filter, sort, limit and params restate what it should select.
  // When a query's condition changes on purpose, its filter here has to change with it.
  struct Case {
    const char* name;
    std::function<Rows()> query;
    std::string filter;
    std::string sort;
    int limit;
    Params params;
  };
  // GetLRDocVerifyRecords(0) is paired with a limit of 500, the cap used when none is asked for.
  // Only 72 of the 360 records are committed, so that cap cuts nothing here; the case with 3 is
  // the one that shows the limit at work.
  const Case cases[] = {
      {"GetPendingGitRecords", [&] { return st_->Ledger().GetPendingGitRecords(); },
       "git_status = 'pending' || git_status = 'pending_delete' || git_status = 'failed'", "rel_path", 0, {}},
      {"GetPendingSyncMaps", [&] { return st_->Ledger().GetPendingSyncMaps(); },
       "owui_status = 'pending' || lr_status = 'pending'", "-git_at", 0, {}},
      {"GetKBSyncRetryRecords", [&] { return st_->Ledger().GetKBSyncRetryRecords(); },
       "git_status = 'committed' && (owui_status = 'pending' || lr_status = 'pending' || "
       "owui_status = 'failed' || lr_status = 'failed')",
       "rel_path", 0, {}},
      {"GetOWUIPendingSyncRecords", [&] { return st_->Ledger().GetOWUIPendingSyncRecords(); },
       "owui_status = 'pending' || owui_status = 'failed' || owui_status = 'updating'", "rel_path", 0, {}},
      {"GetStaleOWUIPendingSyncRecords", [&] { return st_->Ledger().GetStaleOWUIPendingSyncRecords(stale); },
       "(owui_status = 'pending' || owui_status = 'failed' || owui_status = 'updating') && updated <= {:cutoff}",
       "rel_path", 0, Params{{"cutoff", util::FormatStoreTime(stale)}}},
      {"GetLRPendingSyncRecords", [&] { return st_->Ledger().GetLRPendingSyncRecords(); },
       "git_status = 'committed' && (lr_status = 'pending' || lr_status = 'failed')", "rel_path", 0, {}},
      {"GetLRUpdatingRecords", [&] { return st_->Ledger().GetLRUpdatingRecords(); },
       "lr_status = 'updating' && lr_track_id != ''", "rel_path", 0, {}},
      {"GetLRDocVerifyRecords(0)", [&] { return st_->Ledger().GetLRDocVerifyRecords(0); },
       "git_status = 'committed' && lr_doc_id != '' && (lr_status = 'updating' || lr_status = 'synced')",
       "-updated", 500, {}},
      {"GetLRDocVerifyRecords(3)", [&] { return st_->Ledger().GetLRDocVerifyRecords(3); },
       "git_status = 'committed' && lr_doc_id != '' && (lr_status = 'updating' || lr_status = 'synced')",
       "-updated", 3, {}},
      {"GetZombieTasks", [&] { return st_->Ledger().GetZombieTasks(24); },
       "(owui_status = 'pending' || owui_status = 'updating' || lr_status = 'pending' || "
       "lr_status = 'updating') && git_at <= {:cutoff}",
       "-git_at", 0, Params{{"cutoff", zombie_cutoff}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = Ids(ByFilter(c.filter, c.sort, c.limit, c.params));
    // An empty expectation would let a query that finds nothing pass.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(Ids(c.query()), expected);
  }
}

// The row visits of the queue views read the same records as their
// queries, in the same order; the one pass over all three yields each of
// their records once, and OpenQueuesOf tells every record's queues as the
// queries' SQL does, for every combination of states.
TEST_F(LedgerQueriesTest, RowVisitsAndTheOnePassReadTheQueuesRecords) {
  using Visit = std::function<Status(const std::function<void(const recordbase::RowView&)>&)>;
  // Pairs a queue's record query with its row visit. The name is also the queue label that is
  // collected in members and told below.
  struct Case {
    const char* name;
    std::function<Rows()> query;
    Visit visit;
  };
  LedgerStore& ledger = st_->Ledger();
  const Case cases[] = {
      {"git", [&] { return ledger.GetPendingGitRecords(); }, [&](const auto& v) { return ledger.VisitPendingGitRows(v); }},
      {"owui", [&] { return ledger.GetOWUIPendingSyncRecords(); },
       [&](const auto& v) { return ledger.VisitOWUIPendingSyncRows(v); }},
      {"lr", [&] { return ledger.GetLRPendingSyncRecords(); }, [&](const auto& v) { return ledger.VisitLRPendingSyncRows(v); }},
  };
  // Built from the three separate visits, while told is built from the single pass. Comparing the
  // two maps checks both which records are read and which queues each belongs to.
  std::map<std::string, std::set<std::string>> members;  // id -> queues
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> visited;
    ASSERT_TRUE(c.visit([&](const recordbase::RowView& r) { visited.emplace_back(r.Id()); }));
    EXPECT_EQ(visited, Ids(c.query()));
    for (const auto& id : visited) members[id].insert(c.name);
  }

  std::map<std::string, std::set<std::string>> told;
  // Rows are read by field position, not by name, so the positions of the three status fields are
  // looked up in the collection first.
  const auto collection = st_->App().FindCollectionByNameOrId(kFileSyncMap);
  ASSERT_TRUE(collection.has_value());
  const auto& fields = collection->fields;
  auto field = [&](std::string_view name) {
    for (size_t i = 0; i < fields.size(); i++) {
      if (fields[i].name == name) return static_cast<int>(i);
    }
    return -1;
  };
  const int git = field("git_status"), owui = field("owui_status"), lr = field("lr_status");
  ASSERT_TRUE(ledger.VisitOpenQueueRows([&](const recordbase::RowView& r) {
    const std::string id(r.Id());
    // Must come before told[id] below, which creates the entry and would make the count 1 for a
    // first visit too.
    EXPECT_EQ(told.count(id), 0u) << "each record once: " << id;
    const auto in = ledger_sql::OpenQueuesOf(r.Text(git), r.Text(owui), r.Text(lr));
    // Creates the entry even if no flag is set. A row that the pass yields without any queue thus
    // stays in told with an empty set and fails the comparison with members.
    std::set<std::string>& queues = told[id];
    if (in.git) queues.insert("git");
    if (in.owui) queues.insert("owui");
    if (in.lr) queues.insert("lr");
  }));
  EXPECT_EQ(told, members);
}

// Ties each count to the size of its list, so a condition changed in one but not the other shows
// up. With the fixture's 360 records that is 216 open for git (3 of 5 states), 180 for OWUI (3 of
// 6) and 24 for LR, which also needs a committed git state.
TEST_F(LedgerQueriesTest, CountsEqualTheRecordsOfTheirQueries) {
  EXPECT_EQ(*st_->Ledger().CountSyncMapRecords(), total_);
  EXPECT_EQ(*st_->Ledger().CountPendingGitRecords(), static_cast<int64_t>(st_->Ledger().GetPendingGitRecords()->size()));
  EXPECT_EQ(*st_->Ledger().CountOWUIPendingSyncRecords(),
            static_cast<int64_t>(st_->Ledger().GetOWUIPendingSyncRecords()->size()));
  EXPECT_EQ(*st_->Ledger().CountLRPendingSyncRecords(), static_cast<int64_t>(st_->Ledger().GetLRPendingSyncRecords()->size()));
}

// The plan SQLite picks for a query of the store: each status query reads
// its own partial index in the order of its sort, so it neither scans the
// ledger nor sorts it.
TEST_F(LedgerQueriesTest, EachStatusQueryReadsItsOwnIndexWithoutSorting) {
  namespace sql = ledger_sql;
  // where is the store's own SQL text, not a copy, so a changed condition is planned as it will
  // run. index names the partial index the plan must use.
  struct Case {
    const char* name;
    std::string_view where;
    std::string sort;
    int limit;
    std::string index;
  };
  // Two indexes serve two queries each. SQLite uses a partial index only when the query's
  // condition implies the index's own: a committed record with LR pending or failed is also one to
  // retry, so the LR queue can read the kb_retry index.
  const Case cases[] = {
      {"GetPendingGitRecords", sql::kGitOpen, "rel_path", 0, "qidx_sync_map_git_open"},
      {"GetPendingSyncMaps", sql::kEnginePendingWhere, "-git_at", 0, "qidx_sync_map_engine_busy"},
      {"GetKBSyncRetryRecords", sql::kKBRetry, "rel_path", 0, "qidx_sync_map_kb_retry"},
      {"GetOWUIPendingSyncRecords", sql::kOWUIOpen, "rel_path", 0, "qidx_sync_map_owui_open"},
      {"GetStaleOWUIPendingSyncRecords", sql::kStaleOWUIWhere, "rel_path", 0, "qidx_sync_map_owui_open"},
      {"GetLRPendingSyncRecords", sql::kLRPendingWhere, "rel_path", 0, "qidx_sync_map_kb_retry"},
      {"GetLRUpdatingRecords", sql::kLRUpdatingWhere, "rel_path", 0, "qidx_sync_map_lr_updating"},
      {"GetLRDocVerifyRecords", sql::kLRDocVerifyWhere, "-updated", 500, "qidx_sync_map_lr_verify"},
      {"GetZombieTasks", sql::kZombieWhere, "-git_at", 0, "qidx_sync_map_engine_busy"},
  };
  auto collection = st_->App().FindCollectionByNameOrId(kFileSyncMap);
  ASSERT_TRUE(collection.has_value());
  sqlite3* db = nullptr;
  // A separate read-only connection to the store's database file, used only to ask for plans.
  ASSERT_EQ(sqlite3_open_v2(st_->App().database_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ORDER BY text comes from the record store's sort compiler. An index can replace a sort
    // only if its columns and directions fit the whole clause, so a handwritten one might be
    // planned differently.
    auto order = recordbase::CompileSort(*collection, c.sort);
    ASSERT_TRUE(order.has_value());
    // EXPLAIN QUERY PLAN describes the select without running it, so nothing needs to be bound to
    // the statement.
    std::string query = "EXPLAIN QUERY PLAN SELECT * FROM file_sync_map WHERE " + std::string(c.where) + " " +
                        *order + (c.limit > 0 ? " LIMIT " + std::to_string(c.limit) : "");
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Column 3 of each plan row is its readable detail, such as the index used.
    std::string plan;
    while (sqlite3_step(s) == SQLITE_ROW) plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) + "\n";
    sqlite3_finalize(s);
    EXPECT_NE(plan.find("USING INDEX " + c.index), std::string::npos) << plan;
    // SQLite reports a temporary B-tree when it has to sort rows itself, so its absence shows that
    // the index already delivers the order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
  sqlite3_close(db);
}

// Counts must not be taken from a list: 10050 records exceed the 10000 that a listing returns even
// with limit 0.
TEST(LedgerCountTest, CountsEveryRecordBeyondTheListCap) {
  TempDir dir;
  auto st = OpenStore(dir.str());
  ASSERT_TRUE(st);
  constexpr int kRecords = 10050;
  auto status = st->App().RunInTransaction([&]() -> Status {
    for (int i = 0; i < kRecords; i++) {
      auto r = st->NewRecord(std::string(kFileSyncMap));
      if (!r) return util::Fail("no collection");
      r->Set("rel_path", "d/" + std::to_string(i) + ".md");
      // Even records are pending for git and LR, odd ones are committed with LR failed. The git
      // count of 5025 thus comes from the even half. The LR count is 5025 too, but from the odd
      // half, since LR pending without a commit isn't in its queue.
      r->Set("git_status", i % 2 == 0 ? "pending" : "committed");
      r->Set("owui_status", "failed");
      r->Set("lr_status", i % 2 == 0 ? "pending" : "failed");
      if (auto s = st->App().Save(*r); !s) return s;
    }
    return util::Ok();
  });
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(*st->Ledger().CountSyncMapRecords(), kRecords);
  EXPECT_EQ(*st->Ledger().CountPendingGitRecords(), kRecords / 2);
  EXPECT_EQ(*st->Ledger().CountOWUIPendingSyncRecords(), kRecords);
  EXPECT_EQ(*st->Ledger().CountLRPendingSyncRecords(), kRecords / 2);
  EXPECT_EQ(st->Ledger().ListAllSyncMapRecords("", {}, 0)->size(), 10000u);
}

}  // namespace
}  // namespace lorvane::store
