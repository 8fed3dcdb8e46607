// Ledger benchmark on a 100,000-record file_sync_map: registrations of new
// and changed paths, path lookups against a raw prepared SQLite lookup on the
// same database file, rename-candidate lookups, the status queries with
// their query plans, and eight threads registering distinct paths at once.
//
// Output: one "name: value unit" line per figure; query plans follow as
// "# plan <query>: ..." lines.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.h"
#include "recordbase/app.h"
#include "recordbase/filter_compiler.h"
#include "store/store.h"

namespace {

using namespace lorvane;
using Clock = std::chrono::steady_clock;

constexpr int kLedgerSize = 100000;
constexpr int kChanged = 20000;
constexpr int kLookups = 50000;
constexpr int kHashLookups = 20000;
constexpr int kThreads = 8;
constexpr int kPerThread = 5000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Figure(std::string_view name, double value, std::string_view unit) {
  fmt::print("{}: {:.2f} {}\n", name, value, unit);
  std::fflush(stdout);
}

std::string PathOf(int i) { return fmt::format("library/team{:02d}/notes/doc-{:06d}.md", i % 50, i); }
std::string HashOf(int i, int version) {
  return fmt::format("{:016x}{:048x}", static_cast<uint64_t>(i) * 2654435761u, version);
}

[[noreturn]] void Die(std::string_view what, const util::Error& e) {
  fmt::print(stderr, "{}: {}\n", what, e.text());
  std::exit(1);
}

sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    fmt::print(stderr, "open {}: {}\n", path, sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_busy_timeout(db, 5000);
  // The record store's own connection settings.
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  return db;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    fmt::print(stderr, "{}: {}\n", sql, err ? err : "?");
    std::exit(1);
  }
}

// Gives the ledger a realistic mix: almost everything committed and synced,
// about one record in a hundred in each of a few waiting states.
void ShapeStates(sqlite3* db) {
  Exec(db, "BEGIN");
  Exec(db,
       "UPDATE file_sync_map SET git_status='committed', git_hash=sync_hash, "
       "owui_status='synced', owui_hash=sync_hash, lr_status='synced', lr_hash=sync_hash, "
       "lr_doc_id='doc-' || rowid, git_at='2025-01-01 00:00:00.000Z'");
  Exec(db, "UPDATE file_sync_map SET owui_status='pending' WHERE rowid % 100 = 1");
  Exec(db, "UPDATE file_sync_map SET owui_status='failed' WHERE rowid % 100 = 2");
  Exec(db, "UPDATE file_sync_map SET lr_status='failed' WHERE rowid % 100 = 3");
  Exec(db, "UPDATE file_sync_map SET lr_status='updating', lr_track_id='t-' || rowid "
           "WHERE rowid % 100 = 4");
  Exec(db, "UPDATE file_sync_map SET git_status='pending', owui_status='pending', "
           "lr_status='pending' WHERE rowid % 100 = 5");
  Exec(db, "UPDATE file_sync_map SET git_status='pending_delete', owui_status='deleted', "
           "lr_status='deleted' WHERE rowid % 100 = 6");
  Exec(db, "COMMIT");
}

// One-row autocommit inserts into a copy of file_sync_map (same columns and
// indexes) on the same database file: what SQLite itself costs per saved
// record, without the record store.
double RawInsertRate(sqlite3* db, int rows) {
  std::vector<std::string> ddl;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT sql FROM sqlite_master WHERE tbl_name = 'file_sync_map' AND sql "
                     "IS NOT NULL ORDER BY type DESC",
                     -1, &q, nullptr);
  while (sqlite3_step(q) == SQLITE_ROW) {
    std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    for (size_t at; (at = sql.find("file_sync_map")) != std::string::npos;) {
      sql.replace(at, 13, "raw_insert_probe");
    }
    for (size_t at = 0; (at = sql.find("\"idx_", at)) != std::string::npos; at += 9) {
      sql.replace(at, 5, "\"raw_idx_");
    }
    ddl.push_back(sql);
  }
  sqlite3_finalize(q);
  for (const auto& sql : ddl) Exec(db, sql);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO raw_insert_probe SELECT * FROM file_sync_map WHERE rowid = ?",
                     -1, &ins, nullptr);
  const auto t0 = Clock::now();
  for (int i = 1; i <= rows; i++) {
    sqlite3_bind_int(ins, 1, i);
    if (sqlite3_step(ins) != SQLITE_DONE) {
      fmt::print(stderr, "raw insert: {}\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(ins);
  }
  const double rate = rows / Seconds(Clock::now() - t0);
  sqlite3_finalize(ins);
  Exec(db, "DROP TABLE raw_insert_probe");
  return rate;
}

void RegisterRange(store::Store& st, int from, int to, int version, std::string_view action) {
  for (int i = from; i < to; i++) {
    auto res = st.RegisterFileChange(PathOf(i), HashOf(i, version), ".md", 1000 + i, "DEV-1",
                                     "alice", action, util::Now());
    if (!res) Die("register", res.error());
  }
}

// "EXPLAIN QUERY PLAN" of the SQL the record store runs for filter and sort.
std::vector<std::string> QueryPlan(sqlite3* db, const recordbase::Collection& c,
                                   std::string_view filter, std::string_view sort,
                                   const recordbase::Params& params) {
  auto compiled = recordbase::CompileFilter(c, filter);
  if (!compiled) Die("compile filter", compiled.error());
  auto order = recordbase::CompileSort(c, sort);
  if (!order) Die("compile sort", order.error());
  auto args = recordbase::ResolveFilterArgs(*compiled, params);
  if (!args) Die("resolve filter", args.error());
  std::string sql = "EXPLAIN QUERY PLAN SELECT * FROM file_sync_map";
  if (!compiled->where.empty()) sql += " WHERE " + compiled->where;
  sql += " " + *order + " LIMIT -1";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    fmt::print(stderr, "prepare plan: {}\n{}\n", sqlite3_errmsg(db), sql);
    std::exit(1);
  }
  int i = 1;
  for (const auto& v : *args) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      sqlite3_bind_text(stmt, i, s->c_str(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      sqlite3_bind_int64(stmt, i, *n);
    } else {
      sqlite3_bind_double(stmt, i, std::get<double>(v));
    }
    i++;
  }
  std::vector<std::string> lines;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
  }
  sqlite3_finalize(stmt);
  return lines;
}

// A plan is selective when the table is reached through an index search
// rather than a scan of the whole table (in any order).
bool SearchesAnIndex(const std::vector<std::string>& plan) {
  bool search = false;
  for (const auto& line : plan) {
    if (line.starts_with("SCAN file_sync_map")) return false;
    if (line.starts_with("SEARCH file_sync_map USING INDEX") ||
        line.starts_with("SEARCH file_sync_map USING COVERING INDEX")) {
      search = true;
    }
  }
  return search;
}

struct StatusQuery {
  const char* name;
  std::string filter;
  std::string sort;
  recordbase::Params params;
  std::function<util::Result<std::vector<recordbase::Record>>()> run;
};

}  // namespace

int main() {
  logger::Init("warn");
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("lv_ledger_bench_{}", static_cast<long>(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  int rc = 0;
  {
    auto app = recordbase::App::Open(dir.string());
    if (!app) Die("open", app.error());
    store::Store st(std::move(*app));
    st.EnsureSchema();
    const std::string db_path = st.App().database_path();

    // Registrations of new paths build the ledger.
    auto t0 = Clock::now();
    RegisterRange(st, 0, kLedgerSize, 1, "added");
    Figure("register_new_rate", kLedgerSize / Seconds(Clock::now() - t0), "ops/s");

    sqlite3* raw = OpenRaw(db_path);
    Figure("raw_sqlite_insert_autocommit_rate", RawInsertRate(raw, kChanged), "ops/s");
    ShapeStates(raw);

    // Path lookups: the store against a raw prepared statement.
    std::mt19937 rng(42);
    std::vector<std::string> paths;
    paths.reserve(kLookups);
    for (int i = 0; i < kLookups; i++) paths.push_back(PathOf(static_cast<int>(rng() % kLedgerSize)));

    t0 = Clock::now();
    for (const auto& p : paths) {
      auto r = st.GetSyncMapByPath(p);
      if (!r) Die("lookup", r.error());
    }
    const double store_us = Seconds(Clock::now() - t0) * 1e6 / kLookups;

    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, "SELECT * FROM file_sync_map WHERE rel_path = ? LIMIT 1", -1, &stmt,
                       nullptr);
    size_t sink = 0;
    t0 = Clock::now();
    for (const auto& p : paths) {
      sqlite3_bind_text(stmt, 1, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
      if (sqlite3_step(stmt) != SQLITE_ROW) {
        fmt::print(stderr, "raw lookup missed {}\n", p);
        return 1;
      }
      const int n = sqlite3_column_count(stmt);
      for (int c = 0; c < n; c++) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        sink += text ? static_cast<size_t>(sqlite3_column_bytes(stmt, c)) : 0;
      }
      sqlite3_reset(stmt);
    }
    const double raw_us = Seconds(Clock::now() - t0) * 1e6 / kLookups;
    sqlite3_finalize(stmt);
    Figure("lookup_by_path_store", store_us, "us/op");
    Figure("lookup_by_path_raw_sqlite", raw_us, "us/op");
    Figure("lookup_by_path_ratio", store_us / raw_us, "x");
    if (sink == 0) return 1;

    // Rename-candidate lookups by content hash.
    t0 = Clock::now();
    int found = 0;
    for (int i = 0; i < kHashLookups; i++) {
      const int k = static_cast<int>(rng() % kLedgerSize);
      auto r = st.FindSyncMapByHashExcept(HashOf(k, 1), "other.md");
      if (r && r->has_value()) found++;
    }
    Figure("find_by_hash_except", Seconds(Clock::now() - t0) * 1e6 / kHashLookups, "us/op");
    Figure("find_by_hash_except_found", found, "records");

    // Status queries: time and plan. The filters are those the store runs.
    const recordbase::Params cutoff{
        {"cutoff", util::FormatStoreTime(util::Now() - std::chrono::hours(24))}};
    std::vector<StatusQuery> queries = {
        {"GetPendingGitRecords",
         "git_status = 'pending' || git_status = 'pending_delete' || git_status = 'failed'",
         "rel_path", {}, [&] { return st.GetPendingGitRecords(); }},
        {"GetPendingSyncMaps", "owui_status = 'pending' || lr_status = 'pending'", "-git_at", {},
         [&] { return st.GetPendingSyncMaps(); }},
        {"GetKBSyncRetryRecords",
         "git_status = 'committed' && (owui_status = 'pending' || lr_status = 'pending' || "
         "owui_status = 'failed' || lr_status = 'failed')",
         "rel_path", {}, [&] { return st.GetKBSyncRetryRecords(); }},
        {"GetOWUIPendingSyncRecords",
         "owui_status = 'pending' || owui_status = 'failed' || owui_status = 'updating'",
         "rel_path", {}, [&] { return st.GetOWUIPendingSyncRecords(); }},
        {"GetStaleOWUIPendingSyncRecords",
         "(owui_status = 'pending' || owui_status = 'failed' || owui_status = 'updating') && "
         "updated <= {:cutoff}",
         "rel_path", cutoff,
         [&] { return st.GetStaleOWUIPendingSyncRecords(util::Now() - std::chrono::hours(24)); }},
        {"GetLRPendingSyncRecords",
         "git_status = 'committed' && (lr_status = 'pending' || lr_status = 'failed')", "rel_path",
         {}, [&] { return st.GetLRPendingSyncRecords(); }},
        {"GetLRUpdatingRecords", "lr_status = 'updating' && lr_track_id != ''", "rel_path", {},
         [&] { return st.GetLRUpdatingRecords(); }},
        {"GetLRDocVerifyRecords",
         "git_status = 'committed' && lr_doc_id != '' && (lr_status = 'updating' || lr_status = "
         "'synced')",
         "-updated", {}, [&] { return st.GetLRDocVerifyRecords(0); }},
        {"GetZombieTasks",
         "(owui_status = 'pending' || owui_status = 'updating' || lr_status = 'pending' || "
         "lr_status = 'updating') && git_at <= {:cutoff}",
         "-git_at", cutoff, [&] { return st.GetZombieTasks(24); }},
    };
    auto collection = st.App().FindCollectionByNameOrId("file_sync_map");
    if (!collection) Die("collection", collection.error());
    for (const auto& q : queries) {
      std::vector<double> runs;
      size_t rows = 0;
      for (int i = 0; i < 5; i++) {
        auto s = Clock::now();
        auto res = q.run();
        runs.push_back(Seconds(Clock::now() - s) * 1e3);
        if (!res) Die(q.name, res.error());
        rows = res->size();
      }
      std::sort(runs.begin(), runs.end());
      const auto plan = QueryPlan(raw, *collection, q.filter, q.sort, q.params);
      Figure(fmt::format("query_{}", q.name), runs[runs.size() / 2], "ms");
      Figure(fmt::format("query_{}_rows", q.name), static_cast<double>(rows), "records");
      Figure(fmt::format("query_{}_index_search", q.name), SearchesAnIndex(plan) ? 1 : 0, "bool");
      for (const auto& line : plan) fmt::print("# plan {}: {}\n", q.name, line);
    }

    // Registrations of changed content on existing paths (after the status
    // queries, which would otherwise see every changed record as pending).
    t0 = Clock::now();
    RegisterRange(st, 0, kChanged, 2, "modified");
    Figure("register_changed_rate", kChanged / Seconds(Clock::now() - t0), "ops/s");
    sqlite3_close(raw);

    // Eight threads registering distinct new paths at once.
    const auto before = st.App().CountRecords("file_sync_map", "");
    if (!before) Die("count", before.error());
    std::atomic<int> failures{0};
    t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        const int from = kLedgerSize + t * kPerThread;
        for (int i = from; i < from + kPerThread; i++) {
          auto res = st.RegisterFileChange(PathOf(i), HashOf(i, 1), ".md", 10, "DEV-2", "bob",
                                           "added", std::nullopt);
          if (!res) failures++;
        }
      });
    }
    for (auto& th : threads) th.join();
    const double secs = Seconds(Clock::now() - t0);
    const auto after = st.App().CountRecords("file_sync_map", "");
    if (!after) Die("count", after.error());
    const int64_t lost = kThreads * kPerThread - (*after - *before);
    Figure("concurrent_register_rate", kThreads * kPerThread / secs, "ops/s");
    Figure("concurrent_register_errors", failures.load(), "ops");
    Figure("concurrent_register_lost", static_cast<double>(lost), "records");
    if (lost != 0 || failures != 0) rc = 1;
  }
  std::filesystem::remove_all(dir);
  return rc;
}
