// Thin helpers over the SQLite C API: a connection with a cache of prepared
// statements, a statement handle that resets itself, and error mapping.
// A Connection is used by one thread at a time (the App's pool or write lock
// guarantees it).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "util/error.h"

namespace lorvane::recordbase {

// SQL text with a process-unique id; connections cache their prepared
// statement under the id, so lookups never hash the text.
class SqlText {
 public:
  SqlText() = default;
  explicit SqlText(std::string sql);
  uint64_t id() const { return id_; }
  const std::string& sql() const { return sql_; }

 private:
  uint64_t id_ = 0;
  std::string sql_;
};

// Error of kind kConflict for constraint failures, kTimeout for busy/locked,
// kIO for I/O failures, kOther else; the text is "context: sqlite message".
util::Error SqliteError(sqlite3* db, int rc, std::string_view context);

// A prepared statement in use. On destruction it is reset and its bindings
// cleared (a cached statement) or finalized (a one-off statement). Bound text
// given with BindTextStatic must outlive the Stmt.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3_stmt* s, bool owned) : s_(s), owned_(owned) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_), owned_(o.owned_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { Release(); }

  sqlite3_stmt* get() const { return s_; }
  // A null data pointer would bind NULL; empty text binds ''.
  void BindText(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void BindTextStatic(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void BindInt(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void BindDouble(int i, double v) { sqlite3_bind_double(s_, i, v); }
  void BindNull(int i) { sqlite3_bind_null(s_, i); }
  int Step() { return sqlite3_step(s_); }

  std::string_view ColumnText(int i) const {
    const unsigned char* p = sqlite3_column_text(s_, i);
    if (p == nullptr) return {};
    return std::string_view(reinterpret_cast<const char*>(p),
                            static_cast<size_t>(sqlite3_column_bytes(s_, i)));
  }
  bool ColumnIsNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  int64_t ColumnInt(int i) const { return sqlite3_column_int64(s_, i); }
  double ColumnDouble(int i) const { return sqlite3_column_double(s_, i); }

 private:
  void Release();
  sqlite3_stmt* s_ = nullptr;
  bool owned_ = false;
};

// Page cache of the writer connection, allocated as pages are used. The file
// is not memory-mapped: mapped pages count towards the process's resident
// size once per connection that touched them.
inline constexpr int64_t kCacheKiB = 8 << 10;
// Page cache of each reader connection: readers are many and a page they
// miss is a copy from the system's file cache, so theirs is smaller.
inline constexpr int64_t kReaderCacheKiB = 2 << 10;

class Connection {
 public:
  // Opens path (creating it when create is set) with the store's pragmas:
  // WAL, busy timeout 5 s, synchronous NORMAL, the page caches above.
  // query_only for readers.
  static util::Result<std::unique_ptr<Connection>> Open(const std::string& path, bool reader);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }
  // Runs statements that return no rows.
  util::Status Exec(std::string_view sql);
  // The cached statement for q, prepared on first use.
  util::Result<Stmt> Prepare(const SqlText& q);
  // A one-off statement, finalized when the Stmt ends.
  util::Result<Stmt> PrepareOnce(std::string_view sql);
  // Finalizes the cached statements when they were prepared under another
  // schema generation than generation, so none runs against a changed schema.
  void MatchSchemaGeneration(uint64_t generation);
  uint64_t schema_generation() const { return schema_generation_; }
  int64_t Changes() const { return sqlite3_changes64(db_); }
  // Bytes of page cache the connection holds now.
  int64_t CacheBytes() const;
  // Frees the connection's unused cached pages (all of them while no
  // statement is running). The owner must not use it concurrently.
  void ReleaseCache() { sqlite3_db_release_memory(db_); }
  // Whether the connection served a read since the last TakeUsed; its owner
  // keeps it under the lock that guards the connection.
  void MarkUsed() { used_ = true; }
  bool TakeUsed() { return std::exchange(used_, false); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static constexpr size_t kMaxCachedStatements = 256;
  sqlite3* db_;
  bool used_ = true;
  std::unordered_map<uint64_t, sqlite3_stmt*> cache_;
  uint64_t schema_generation_ = 0;
};

}  // namespace lorvane::recordbase
