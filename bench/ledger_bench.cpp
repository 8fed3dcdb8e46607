// Ledger benchmark on a 100,000-record file_sync_map: registrations of new
// and changed paths, path lookups against a raw prepared SQLite lookup on the
// same database file, rename-candidate lookups, the status queries in
// today's filter form and in the store's SQL form with both query plans, and
// eight threads registering distinct paths at once.
//
// Output: one "name: value unit" line per figure; query plans follow as
// "# plan <query> before|after: ..." lines.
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
#include "recordbase/sqlite_util.h"
#include "store/ledger_sql.h"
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
  const std::string pragmas =
      fmt::format("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -{};", recordbase::kCacheKiB);
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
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
// indexes, the query indexes only when asked) on the same database file:
// what SQLite itself costs per saved record, without the record store.
double RawInsertRate(sqlite3* db, int rows, bool query_indexes) {
  std::vector<std::string> ddl;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT sql FROM sqlite_master WHERE tbl_name = 'file_sync_map' AND sql "
                     "IS NOT NULL ORDER BY type DESC",
                     -1, &q, nullptr);
  while (sqlite3_step(q) == SQLITE_ROW) {
    std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    if (!query_indexes && sql.find("\"qidx_") != std::string::npos) continue;
    for (size_t at; (at = sql.find("file_sync_map")) != std::string::npos;) {
      sql.replace(at, 13, "raw_insert_probe");
    }
    // Index names are global: give each copy its own.
    for (size_t at = 0; (at = sql.find("idx_", at)) != std::string::npos; at += 8) {
      sql.replace(at, 4, "raw_idx_");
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
    auto res = st.Ledger().RegisterFileChange(PathOf(i), HashOf(i, version), ".md", 1000 + i, "DEV-1",
                                     "alice", action, util::Now());
    if (!res) Die("register", res.error());
  }
}

// One value bound to a `?` of raw SQL.
void BindValue(sqlite3_stmt* stmt, int i, const recordbase::SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    sqlite3_bind_text(stmt, i, s->c_str(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  } else if (const auto* n = std::get_if<int64_t>(&v)) {
    sqlite3_bind_int64(stmt, i, *n);
  } else {
    sqlite3_bind_double(stmt, i, std::get<double>(v));
  }
}

// A status query's SQL in one of its two forms with the values to bind.
struct RawQuery {
  std::string sql;
  std::vector<recordbase::SqlValue> args;
};

// Today's form of a filter query: the compiled filter with its bound
// values, the sort and the LIMIT ? OFFSET ? that the record store appended
// to every list (bound to -1 and 0 without a limit).
RawQuery FilterForm(const recordbase::Collection& c, std::string_view filter, std::string_view sort,
                    const recordbase::Params& params, int limit) {
  auto compiled = recordbase::CompileFilter(c, filter);
  if (!compiled) Die("compile filter", compiled.error());
  auto order = recordbase::CompileSort(c, sort);
  if (!order) Die("compile sort", order.error());
  auto args = recordbase::ResolveFilterArgs(*compiled, params);
  if (!args) Die("resolve filter", args.error());
  RawQuery q{"SELECT * FROM file_sync_map", std::move(*args)};
  if (!compiled->where.empty()) q.sql += " WHERE " + compiled->where;
  q.sql += " " + *order + " LIMIT ? OFFSET ?";
  q.args.emplace_back(int64_t{limit > 0 ? limit : -1});
  q.args.emplace_back(int64_t{0});
  return q;
}

// The store's SQL form: the program's WHERE clause, the sort, LIMIT only
// when there is one.
RawQuery SqlForm(const recordbase::Collection& c, std::string_view where, std::string_view sort,
                 std::vector<recordbase::SqlValue> args, int limit) {
  auto order = recordbase::CompileSort(c, sort);
  if (!order) Die("compile sort", order.error());
  RawQuery q{fmt::format("SELECT * FROM file_sync_map WHERE {} {}", where, *order), std::move(args)};
  if (limit > 0) q.sql += fmt::format(" LIMIT {}", limit);
  return q;
}

sqlite3_stmt* PrepareRaw(sqlite3* db, const RawQuery& q, bool explain) {
  const std::string sql = (explain ? "EXPLAIN QUERY PLAN " : "") + q.sql;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    fmt::print(stderr, "prepare: {}\n{}\n", sqlite3_errmsg(db), sql);
    std::exit(1);
  }
  for (size_t i = 0; i < q.args.size(); i++) BindValue(stmt, static_cast<int>(i) + 1, q.args[i]);
  return stmt;
}

std::vector<std::string> QueryPlan(sqlite3* db, const RawQuery& q) {
  sqlite3_stmt* stmt = PrepareRaw(db, q, true);
  std::vector<std::string> lines;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
  }
  sqlite3_finalize(stmt);
  return lines;
}

// Median of five runs of the raw statement, reading every column as the
// record store does (numbers as numbers, the rest as text).
double RawMillis(sqlite3* db, const RawQuery& q, size_t* rows) {
  std::vector<double> runs;
  size_t sink = 0;
  for (int run = 0; run < 5; run++) {
    sqlite3_stmt* stmt = PrepareRaw(db, q, false);
    const auto t0 = Clock::now();
    *rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++*rows;
      const int n = sqlite3_column_count(stmt);
      for (int c = 0; c < n; c++) {
        if (sqlite3_column_type(stmt, c) == SQLITE_FLOAT) {
          sink += static_cast<size_t>(sqlite3_column_double(stmt, c));
        } else {
          sink += static_cast<size_t>(sqlite3_column_bytes(stmt, c));
        }
      }
    }
    runs.push_back(Seconds(Clock::now() - t0) * 1e3);
    sqlite3_finalize(stmt);
  }
  std::sort(runs.begin(), runs.end());
  return sink == static_cast<size_t>(-1) ? 0 : runs[runs.size() / 2];
}

// A plan is selective when the table is reached through an index (a search
// or a scan of a partial index) rather than a scan of the whole table or of
// an index that holds every record.
bool SearchesAnIndex(const std::vector<std::string>& plan) {
  bool search = false;
  for (const auto& line : plan) {
    if (line.starts_with("SCAN file_sync_map USING INDEX qidx_")) {
      search = true;
    } else if (line.starts_with("SCAN file_sync_map")) {
      return false;
    }
    if (line.starts_with("SEARCH file_sync_map USING INDEX") ||
        line.starts_with("SEARCH file_sync_map USING COVERING INDEX")) {
      search = true;
    }
  }
  return search;
}

struct StatusQuery {
  const char* name;
  std::string filter;  // today's filter form
  std::string sort;
  recordbase::Params params;
  std::string_view where;  // the store's SQL form
  std::vector<recordbase::SqlValue> args;
  int limit;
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
    // Alternating runs, best of two each, damp a shared machine's noise.
    double with_query_indexes = 0, without_query_indexes = 0;
    for (int run = 0; run < 2; run++) {
      without_query_indexes = std::max(without_query_indexes, RawInsertRate(raw, kChanged / 2, false));
      with_query_indexes = std::max(with_query_indexes, RawInsertRate(raw, kChanged / 2, true));
    }
    Figure("raw_sqlite_insert_autocommit_rate", with_query_indexes, "ops/s");
    Figure("raw_sqlite_insert_autocommit_rate_without_query_indexes", without_query_indexes, "ops/s");
    ShapeStates(raw);

    // Path lookups: the store against a raw prepared statement.
    std::mt19937 rng(42);
    std::vector<std::string> paths;
    paths.reserve(kLookups);
    for (int i = 0; i < kLookups; i++) paths.push_back(PathOf(static_cast<int>(rng() % kLedgerSize)));

    t0 = Clock::now();
    for (const auto& p : paths) {
      auto r = st.Ledger().GetSyncMapByPath(p);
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
      auto r = st.Ledger().FindSyncMapByHashExcept(HashOf(k, 1), "other.md");
      if (r && r->has_value()) found++;
    }
    Figure("find_by_hash_except", Seconds(Clock::now() - t0) * 1e6 / kHashLookups, "us/op");
    Figure("find_by_hash_except_found", found, "records");

    // Status queries: today's filter form against the store's SQL form,
    // each timed on the raw connection (same settings) with its plan, then
    // the store's own call.
    const std::string cutoff_text = util::FormatStoreTime(util::Now() - std::chrono::hours(24));
    const recordbase::Params cutoff{{"cutoff", cutoff_text}};
    namespace sql = store::ledger_sql;
    std::vector<StatusQuery> queries = {
        {"GetPendingGitRecords",
         "git_status = 'pending' || git_status = 'pending_delete' || git_status = 'failed'",
         "rel_path", {}, sql::kGitOpen, {}, 0, [&] { return st.Ledger().GetPendingGitRecords(); }},
        {"GetPendingSyncMaps", "owui_status = 'pending' || lr_status = 'pending'", "-git_at", {},
         sql::kEnginePendingWhere, {}, 0, [&] { return st.Ledger().GetPendingSyncMaps(); }},
        {"GetKBSyncRetryRecords",
         "git_status = 'committed' && (owui_status = 'pending' || lr_status = 'pending' || "
         "owui_status = 'failed' || lr_status = 'failed')",
         "rel_path", {}, sql::kKBRetry, {}, 0, [&] { return st.Ledger().GetKBSyncRetryRecords(); }},
        {"GetOWUIPendingSyncRecords",
         "owui_status = 'pending' || owui_status = 'failed' || owui_status = 'updating'",
         "rel_path", {}, sql::kOWUIOpen, {}, 0, [&] { return st.Ledger().GetOWUIPendingSyncRecords(); }},
        {"GetStaleOWUIPendingSyncRecords",
         "(owui_status = 'pending' || owui_status = 'failed' || owui_status = 'updating') && "
         "updated <= {:cutoff}",
         "rel_path", cutoff, sql::kStaleOWUIWhere, {cutoff_text}, 0,
         [&] { return st.Ledger().GetStaleOWUIPendingSyncRecords(util::Now() - std::chrono::hours(24)); }},
        {"GetLRPendingSyncRecords",
         "git_status = 'committed' && (lr_status = 'pending' || lr_status = 'failed')", "rel_path",
         {}, sql::kLRPendingWhere, {}, 0, [&] { return st.Ledger().GetLRPendingSyncRecords(); }},
        {"GetLRUpdatingRecords", "lr_status = 'updating' && lr_track_id != ''", "rel_path", {},
         sql::kLRUpdatingWhere, {}, 0, [&] { return st.Ledger().GetLRUpdatingRecords(); }},
        {"GetLRDocVerifyRecords",
         "git_status = 'committed' && lr_doc_id != '' && (lr_status = 'updating' || lr_status = "
         "'synced')",
         "-updated", {}, sql::kLRDocVerifyWhere, {}, 500, [&] { return st.Ledger().GetLRDocVerifyRecords(0); }},
        {"GetZombieTasks",
         "(owui_status = 'pending' || owui_status = 'updating' || lr_status = 'pending' || "
         "lr_status = 'updating') && git_at <= {:cutoff}",
         "-git_at", cutoff, sql::kZombieWhere, {cutoff_text}, 0, [&] { return st.Ledger().GetZombieTasks(24); }},
        {"ListAllSyncMapRecords", "1=1", "rel_path", {}, "1=1", {}, 10000,
         [&] { return st.Ledger().ListAllSyncMapRecords("", {}, 0); }},
    };
    auto collection = st.App().FindCollectionByNameOrId("file_sync_map");
    if (!collection) Die("collection", collection.error());
    for (const auto& q : queries) {
      const RawQuery before = FilterForm(*collection, q.filter, q.sort, q.params, q.limit);
      const RawQuery after = SqlForm(*collection, q.where, q.sort, q.args, q.limit);
      size_t before_rows = 0, after_rows = 0;
      const double before_ms = RawMillis(raw, before, &before_rows);
      const double after_ms = RawMillis(raw, after, &after_rows);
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
      const auto before_plan = QueryPlan(raw, before);
      const auto after_plan = QueryPlan(raw, after);
      Figure(fmt::format("query_{}_before_sql", q.name), before_ms, "ms");
      Figure(fmt::format("query_{}_after_sql", q.name), after_ms, "ms");
      Figure(fmt::format("query_{}", q.name), runs[runs.size() / 2], "ms");
      Figure(fmt::format("query_{}_rows", q.name), static_cast<double>(rows), "records");
      Figure(fmt::format("query_{}_same_rows", q.name),
             before_rows == after_rows && after_rows == rows ? 1 : 0, "bool");
      Figure(fmt::format("query_{}_index_search", q.name), SearchesAnIndex(after_plan) ? 1 : 0, "bool");
      for (const auto& line : before_plan) fmt::print("# plan {} before: {}\n", q.name, line);
      for (const auto& line : after_plan) fmt::print("# plan {} after: {}\n", q.name, line);
      if (before_rows != after_rows || after_rows != rows) rc = 1;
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
          auto res = st.Ledger().RegisterFileChange(PathOf(i), HashOf(i, 1), ".md", 10, "DEV-2", "bob",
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
