// Internals of App shared by app.cpp (database, collections, request log)
// and records.cpp (record queries and writes).
#pragma once

#include <atomic>
#include <set>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "recordbase/app.h"
#include "recordbase/filter_compiler.h"
#include "recordbase/sqlite_util.h"

namespace lorvane::recordbase {

// The shape of a read query. kList reads every match, kPage a limited or
// offset slice (LIMIT ? OFFSET ?); the kSql kinds take a WHERE clause that
// the program wrote in SQL instead of a filter expression.
enum class QueryKind { kList, kPage, kFirst, kCount, kSqlList, kSqlPage, kSqlCount };

// A compiled filter+sort query of one collection, ready to bind. For the
// kSql kinds filter.where is the program's SQL and filter.args is empty.
struct Query {
  SqlText sql;
  CompiledFilter filter;
};

struct QueryKeyView {
  QueryKind kind;
  std::string_view filter;
  std::string_view sort;
};

struct QueryKey {
  QueryKind kind;
  std::string filter;
  std::string sort;
};

struct QueryKeyHash {
  using is_transparent = void;
  size_t operator()(const QueryKeyView& k) const {
    size_t h = std::hash<std::string_view>()(k.filter);
    h ^= std::hash<std::string_view>()(k.sort) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ static_cast<size_t>(k.kind);
  }
  size_t operator()(const QueryKey& k) const { return (*this)(QueryKeyView{k.kind, k.filter, k.sort}); }
};

struct QueryKeyEq {
  using is_transparent = void;
  static QueryKeyView View(const QueryKey& k) { return {k.kind, k.filter, k.sort}; }
  static QueryKeyView View(const QueryKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    QueryKeyView x = View(a), y = View(b);
    return x.kind == y.kind && x.filter == y.filter && x.sort == y.sort;
  }
};

// One collection as stored, with the SQL of its fixed statements and its
// cache of compiled queries. Replaced whole when the collection is saved.
struct CollectionState {
  std::shared_ptr<const Collection> collection;
  std::string table;         // quoted table name
  std::string select_list;   // "id", "f1", ... in field order
  SqlText find_by_id;        // SELECT ... WHERE "id" = ?
  SqlText insert;            // INSERT ... VALUES (?, ...): id then fields
  SqlText remove;            // DELETE ... WHERE "id" = ?
  SqlText find_by_email;     // auth collections: exact e-mail
  SqlText find_by_email_ci;  // auth collections: ASCII case-insensitive

  // UPDATE ... SET <changed fields> WHERE "id" = ?, keyed by the changed
  // set ('1' or '0' per field).
  static constexpr size_t kMaxUpdates = 256;
  mutable std::mutex updates_mu;
  mutable std::unordered_map<std::string, std::shared_ptr<const SqlText>> updates;
  std::shared_ptr<const SqlText> UpdateFor(const std::string& changed) const;

  // Compiled queries keyed by (kind, filter text, sort text). Only the SQL
  // shape and the expression's own literals are kept, never parameter values.
  static constexpr size_t kMaxQueries = 512;
  mutable std::mutex queries_mu;
  mutable std::unordered_map<QueryKey, std::shared_ptr<const Query>, QueryKeyHash, QueryKeyEq> queries;
};

std::shared_ptr<CollectionState> BuildCollectionState(std::shared_ptr<const Collection> c);

// The state behind App (App::Impl is this; other internals take it by
// this name since App::Impl is private).
//
// Lock order: write_mu -> catalog_mu (saving a collection reads and
// publishes the catalog under the write lock) and write_mu -> a
// collection's queries_mu (a write compiles its query); catalog_mu and
// queries_mu are never nested. The reader pools' mu and log_mu are
// leaves: held only around their own lists, never while another of these
// is taken; the log writer takes write_mu after releasing log_mu, so
// FlushRequestLogs must not wait while this thread holds write_mu (it
// returns at once inside a transaction).
struct AppCore {
  std::string data_dir;
  std::string db_path;

  // Writes: one connection behind a recursive lock (a transaction run by
  // RunInTransaction may save records on the same thread).
  std::recursive_mutex write_mu;
  std::unique_ptr<Connection> writer;
  std::atomic<std::thread::id> tx_thread{};
  // Raised by every change of a table or index; connections drop their
  // cached statements when they see a new value.
  std::atomic<uint64_t> schema_generation{0};
  int tx_depth = 0;  // guarded by write_mu

  // Reads: two pools of connections, each opened on demand up to its
  // limit. Lists (which may read and sort many rows) use one; lookups of one
  // record and counts use the other, so they never wait behind lists.
  struct ReaderPool {
    explicit ReaderPool(int max) : max_open(max) {}
    const int max_open;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Connection>> idle;
    int open = 0;
  };
  static constexpr int kMaxListReaders = 4;
  // As many as half the handler threads: with four, light routes that make
  // a dozen lookups each queued for a connection most of their time.
  static constexpr int kMaxShortReaders = 8;
  ReaderPool list_readers{kMaxListReaders};
  ReaderPool short_readers{kMaxShortReaders};

  mutable std::shared_mutex catalog_mu;
  std::map<std::string, std::shared_ptr<const CollectionState>, std::less<>> by_name;
  std::map<std::string, std::string, std::less<>> name_by_id;

  std::string token_secret;
  std::vector<ServeHandler> serve_handlers;

  // WriteGeneration: bumped after each write that may change stored values,
  // in all and per collection. Collections written inside the open
  // transaction are bumped again when it ends (tx_written, guarded by
  // write_mu). gen_mu is a leaf lock.
  std::atomic<uint64_t> write_generation{0};
  std::mutex gen_mu;
  std::map<std::string, uint64_t, std::less<>> collection_generation;  // guarded by gen_mu
  std::set<std::string, std::less<>> tx_written;
  void BumpWriteGeneration(std::string_view collection) {
    write_generation.fetch_add(1, std::memory_order_acq_rel);
    {
      std::lock_guard lock(gen_mu);
      auto it = collection_generation.find(collection);
      if (it == collection_generation.end()) it = collection_generation.emplace(std::string(collection), 0).first;
      ++it->second;
    }
    if (tx_depth > 0) tx_written.emplace(collection);
  }
  uint64_t CollectionGeneration(std::string_view collection) {
    std::lock_guard lock(gen_mu);
    auto it = collection_generation.find(collection);
    return it == collection_generation.end() ? 0 : it->second;
  }

  // The write generation the last ReleaseIdleCaches saw (guarded by
  // write_mu): the writer's cache is freed when it is seen twice.
  uint64_t writer_idle_generation = 0;
  // Frees the page caches of readers resting in their pools that served no
  // read since the last call, and the writer's when nothing was written
  // since the last call and no transaction is open (it never waits for
  // the write lock). The bytes freed.
  int64_t ReleaseIdleCaches();

  SqlText log_insert;
  SqlText log_list;
  std::atomic<uint64_t> log_count{0};

  // Request-log entries on their way to the table: LogRequest queues them
  // and the log writer thread (started with the first entry, joined when
  // the App closes) writes each batch in one transaction.
  std::mutex log_mu;
  std::condition_variable log_arrived;  // an entry came, or stopping
  std::condition_variable log_drained;  // nothing queued or being written
  std::deque<RequestLog> log_queue;
  bool log_writing = false;
  bool log_stopping = false;
  int log_flush_waiters = 0;  // readers of the log waiting for the queue to be written
  std::thread log_thread;
  void RunLogWriter();
  void WriteLogBatch(const std::deque<RequestLog>& batch);

  std::shared_ptr<const CollectionState> State(std::string_view name) const;
  util::Result<std::shared_ptr<const CollectionState>> StateOrError(std::string_view name) const;
  void Publish(std::shared_ptr<const CollectionState> state);

  // The compiled query for (kind, filter, sort), from the cache when known.
  util::Result<std::shared_ptr<const Query>> GetQuery(const CollectionState& state, QueryKind kind,
                                                      std::string_view filter,
                                                      std::string_view sort) const;

  util::Status PruneLogs();
};

struct App::Impl : AppCore {};

// Which reader pool a read uses.
enum class ReadClass { kList, kShort };

// A connection for reading, held for one operation: a pooled reader of the
// read's class, or the write connection when this thread runs a
// transaction (so it sees its own writes).
class ReadLease {
 public:
  ReadLease(AppCore& impl, ReadClass cls);
  ~ReadLease();
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  // Null when no reader could be opened; error() tells why.
  Connection* conn() const { return conn_; }
  const util::Error& error() const { return error_; }

 private:
  AppCore::ReaderPool* pool_ = nullptr;
  Connection* conn_ = nullptr;
  std::unique_ptr<Connection> pooled_;
  std::unique_lock<std::recursive_mutex> write_lock_;
  util::Error error_;
};

}  // namespace lorvane::recordbase
