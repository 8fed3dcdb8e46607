/*
 * Opens configured SQLite connections and hands out prepared statements as Stmt handles. Prepare
 * lends a statement that the connection's cache owns, and PrepareOnce gives one that the handle
 * owns; Stmt::Release tells them apart by owned_. A lent handle must be gone before the cache is
 * emptied, which happens when it is full, when the schema generation changes and on destruction.
 */
#include "recordbase/sqlite_util.h"

#include <fmt/format.h>

namespace lorvane::recordbase {
namespace {

// Starts at 1 because a default-made SqlText has id 0.
std::atomic<uint64_t> next_sql_id{1};

}  // namespace

// The id follows the object, not the text: two objects made from one string get separate cached
// statements, while a copy shares its source's.
SqlText::SqlText(std::string sql) : id_(next_sql_id.fetch_add(1)), sql_(std::move(sql)) {}

util::Error SqliteError(sqlite3* db, int rc, std::string_view context) {
  using util::ErrorKind;
  ErrorKind kind = ErrorKind::kOther;
  // The low byte is the primary code. Open turns extended codes on, so a unique violation arrives
  // as 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      kind = ErrorKind::kConflict;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      kind = ErrorKind::kTimeout;
      break;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      kind = ErrorKind::kIO;
      break;
    default:
      break;
  }
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return util::Error(fmt::format("{}: {}", context, msg), kind);
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  // Without this test, Release() would drop the handle's own statement on self-assignment.
  if (this != &o) {
    Release();
    s_ = o.s_;
    owned_ = o.owned_;
    o.s_ = nullptr;
  }
  return *this;
}

void Stmt::Release() {
  if (s_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(s_);
  } else {
    // Resetting does not clear bindings, and text bound with BindTextStatic may be freed once the
    // handle ends, so both calls are needed.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  s_ = nullptr;
}

util::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, bool reader) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails; its message must be read before the
    // close.
    util::Error err = SqliteError(db, rc, fmt::format("open {}", path));
    sqlite3_close_v2(db);
    return util::Fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  // A double-quoted name is always a column, never a string: a misspelt
  // column fails to compile instead of comparing with its own name.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  std::unique_ptr<Connection> conn(new Connection(db));
  // journal_mode is persistent in the file; setting it again is a no-op.
  std::string pragmas = fmt::format(
      "PRAGMA busy_timeout = 5000; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -{};",
      reader ? kReaderCacheKiB : kCacheKiB);
  // A negative cache_size counts KiB: 8 << 10 gives -8192, or 8 MiB, for the writer, and readers
  // get 2 MiB.
  if (!reader) pragmas = "PRAGMA journal_mode = WAL; " + pragmas;
  if (reader) pragmas += " PRAGMA query_only = 1;";
  if (auto st = conn->Exec(pragmas); !st) return util::Fail(st.error());
  return conn;
}

int64_t Connection::CacheBytes() const {
  int current = 0, highwater = 0;
  if (sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &current, &highwater, 0) != SQLITE_OK) return 0;
  return current;
}

Connection::~Connection() {
  // Statements go first, since sqlite3_close_v2 keeps the connection alive while any remain.
  for (auto& [id, s] : cache_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

util::Status Connection::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    sqlite3_free(err);  // the same text stays in sqlite3_errmsg
    return util::Fail(SqliteError(db_, rc, "exec"));
  }
  return util::Ok();
}

util::Result<Stmt> Connection::Prepare(const SqlText& q) {
  auto it = cache_.find(q.id());
  if (it != cache_.end()) return Stmt(it->second, false);
  if (cache_.size() >= kMaxCachedStatements) {
    // Statements of replaced schemas pile up here; start over.
    for (auto& [id, s] : cache_) sqlite3_finalize(s);
    cache_.clear();
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, q.sql().data(), static_cast<int>(q.sql().size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  // A failed statement is not cached, so the next call compiles it again.
  if (rc != SQLITE_OK) return util::Fail(SqliteError(db_, rc, "prepare"));
  cache_.emplace(q.id(), s);
  return Stmt(s, false);
}

void Connection::MatchSchemaGeneration(uint64_t generation) {
  if (generation == schema_generation_) return;
  for (auto& [id, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
  schema_generation_ = generation;
}

util::Result<Stmt> Connection::PrepareOnce(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // Text holding just blanks or comments compiles to a null statement without an error, which
  // Release() accepts.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return util::Fail(SqliteError(db_, rc, "prepare"));
  return Stmt(s, true);
}

}  // namespace lorvane::recordbase
