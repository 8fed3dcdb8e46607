/*
 * Runs a SQLite-backed record store: opening and migrating it, saving collections, handing out
 * connections and keeping the request log. App is a thin front over AppCore, which holds one
 * writer connection guarded by write_mu, two pools of reader connections and a catalog of
 * collection states guarded by catalog_mu. A schema change is committed first, then raises
 * schema_generation so that stale connections get replaced, and only then publishes a new state.
 * Log entries go through a queue under log_mu to a background thread that writes them under
 * write_mu. Transactions keep write_mu locked from begin to end and lock it again when nested, so
 * that mutex has to be re-entrant.
 */
#include "recordbase/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "logger/logger.h"
#include "recordbase/app_impl.h"
#include "recordbase/schema.h"
#include "util/crypto.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace lorvane::recordbase {
namespace {

using util::ErrorKind;

constexpr char kSuperusers[] = "_superusers";
// The request log keeps at most this many entries and none older than
// kLogMaxAgeDays; it is trimmed at open and after every kLogPruneEvery inserts.
constexpr int64_t kLogMaxRows = 100000;
constexpr int kLogMaxAgeDays = 7;
constexpr uint64_t kLogPruneEvery = 1000;
// Entries that may wait for the log writer at once.
constexpr size_t kLogQueueMax = 10000;
// The writer, woken by a first entry, gathers entries for this long (or
// until kLogBatchWake wait, or a reader of the log waits for them) and
// writes them in one transaction; only those arrivals wake it. Each write
// makes every reader connection drop its page cache, so writes are rare.
constexpr auto kLogGather = std::chrono::milliseconds(250);
constexpr size_t kLogBatchWake = 256;

// Runs on every open, so each statement must do nothing when its object exists. A column added to
// one of these tables here would not reach stores that already have the table. NOCASE on the name
// matches SQLite, whose table names ignore case.
constexpr char kMigrations[] = R"sql(
CREATE TABLE IF NOT EXISTS _collections (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  type TEXT NOT NULL DEFAULT 'base',
  system INTEGER NOT NULL DEFAULT 0,
  schema TEXT NOT NULL DEFAULT '{}',
  created TEXT NOT NULL DEFAULT '',
  updated TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS _params (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS _logs (
  id TEXT PRIMARY KEY NOT NULL,
  method TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 0,
  duration_ms REAL NOT NULL DEFAULT 0,
  remote_ip TEXT NOT NULL DEFAULT '',
  created TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx__logs_created ON _logs (created);
)sql";

// The id stays empty so that SaveCollection draws one. The email and tokenKey columns that the
// indexes name must come from AppendSystemFields, since no other field is added here.
Collection SuperusersDefinition() {
  Collection c;
  c.name = kSuperusers;
  c.type = "auth";
  c.system = true;
  AppendSystemFields(&c);
  c.indexes.push_back({"idx__superusers_email", {"email"}, true});
  c.indexes.push_back({"idx__superusers_tokenKey", {"tokenKey"}, true});
  return c;
}

// Puts id first, then the fields in definition order. The placeholders of the insert statement and
// the flags read by UpdateFor follow the same order, so it cannot change in one place alone.
std::string JoinColumns(const Collection& c) {
  std::string out = "\"id\"";
  for (const Field& f : c.fields) out += ", " + QuoteIdent(f.name);
  return out;
}

// Accepts 1 to 64 ASCII letters, digits or underscores. SaveCollection applies it to ids given by
// the caller; ids it draws itself do not pass through here.
bool IsValidCollectionId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Leaves the name out because the caller has already paired the two indexes by name through
// FindIndex.
bool SameIndex(const Index& a, const Index& b) { return a.columns == b.columns && a.unique == b.unique; }

// Ignores ASCII case, as SQLite does for index names. The result points into c.indexes, so it is
// valid only until that list changes.
const Index* FindIndex(const Collection& c, std::string_view name) {
  for (const Index& ix : c.indexes) {
    if (util::ToLowerAscii(ix.name) == util::ToLowerAscii(name)) return &ix;
  }
  return nullptr;
}

// IF NOT EXISTS leaves an index of the same name untouched even when its columns differ, so
// SaveCollection has to drop a changed index before running this.
std::string CreateIndexSql(const Collection& c, const Index& ix) {
  std::string cols;
  for (const std::string& col : ix.columns) {
    if (!cols.empty()) cols += ", ";
    cols += QuoteIdent(col);
  }
  return fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})", ix.unique ? "UNIQUE " : "",
                     QuoteIdent(ix.name), QuoteIdent(c.name), cols);
}

// Runs fn inside BEGIN IMMEDIATE ... COMMIT on conn, rolling back on error.
template <class Fn>
util::Status InTransaction(Connection& conn, Fn&& fn) {
  // IMMEDIATE takes SQLite's write lock now, so fn does not start on a read lock that fails to
  // upgrade at its first write. If this fails, there is nothing to roll back.
  if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) return st;
  util::Status st = fn();
  if (st) st = conn.Exec("COMMIT");
  // Also reached when COMMIT itself fails, which can leave the transaction open. The result is
  // ignored because some errors have already ended the transaction, and st keeps the first error.
  if (!st) (void)conn.Exec("ROLLBACK");
  return st;
}

}  // namespace

// Prepares the SQL text that depends only on the definition. A changed definition gets a whole new
// state instead of an edit, so threads holding the former one are not disturbed.
std::shared_ptr<CollectionState> BuildCollectionState(std::shared_ptr<const Collection> c) {
  auto s = std::make_shared<CollectionState>();
  s->table = QuoteIdent(c->name);
  s->select_list = JoinColumns(*c);
  s->find_by_id = SqlText(fmt::format("SELECT {} FROM {} WHERE \"id\" = ?", s->select_list, s->table));
  // One placeholder for id plus one for each field: two fields give "?, ?, ?".
  std::string marks = "?";
  for (size_t i = 0; i < c->fields.size(); i++) marks += ", ?";
  s->insert = SqlText(fmt::format("INSERT INTO {} ({}) VALUES ({})", s->table, s->select_list, marks));
  s->remove = SqlText(fmt::format("DELETE FROM {} WHERE \"id\" = ?", s->table));
  if (c->type == "auth" && c->FindField("email")) {
    s->find_by_email = SqlText(
        fmt::format("SELECT {} FROM {} WHERE \"email\" = ? LIMIT 1", s->select_list, s->table));
    // Several stored addresses may differ only in case; ordering by rowid makes the choice among
    // them stable, taking the lowest rowid.
    s->find_by_email_ci = SqlText(fmt::format(
        "SELECT {} FROM {} WHERE \"email\" = ? COLLATE NOCASE ORDER BY rowid LIMIT 1", s->select_list, s->table));
  }
  // Moved last because every statement above still reads c.
  s->collection = std::move(c);
  return s;
}

// The string changed holds one character per field, in field order, and must not be longer than
// the field list. With fields a, b, c, "101" gives SET a = ?, c = ? and then WHERE id = ?, so
// values are bound in that order with the id last.
std::shared_ptr<const SqlText> CollectionState::UpdateFor(const std::string& changed) const {
  std::lock_guard lock(updates_mu);
  auto it = updates.find(changed);
  if (it != updates.end()) return it->second;
  std::string sets;
  for (size_t i = 0; i < changed.size(); i++) {
    if (changed[i] != '1') continue;
    if (!sets.empty()) sets += ", ";
    sets += QuoteIdent(collection->fields[i].name) + " = ?";
  }
  if (sets.empty()) sets = "\"id\" = \"id\"";  // still tells whether the record exists
  auto sql = std::make_shared<const SqlText>(fmt::format("UPDATE {} SET {} WHERE \"id\" = ?", table, sets));
  // Dropping the whole cache at the bound is enough: callers share ownership of the text they were
  // given, so theirs stays valid.
  if (updates.size() >= kMaxUpdates) updates.clear();
  updates.emplace(changed, sql);
  return sql;
}

// ---- Impl ----

std::shared_ptr<const CollectionState> AppCore::State(std::string_view name) const {
  std::shared_lock lock(catalog_mu);
  // The name is tried before the id, so a collection named like another one's id wins. The
  // returned pointer stays usable after Publish replaces the entry.
  auto it = by_name.find(name);
  if (it != by_name.end()) return it->second;
  auto id = name_by_id.find(name);
  if (id != name_by_id.end()) {
    auto n = by_name.find(id->second);
    if (n != by_name.end()) return n->second;
  }
  return nullptr;
}

util::Result<std::shared_ptr<const CollectionState>> AppCore::StateOrError(std::string_view name) const {
  auto s = State(name);
  if (!s) return util::Fail(util::Errorf(ErrorKind::kNotFound, "collection {} not found", name));
  return s;
}

// Both maps change under one exclusive lock, so a lookup by id cannot find a name whose state is
// not there yet.
void AppCore::Publish(std::shared_ptr<const CollectionState> state) {
  std::unique_lock lock(catalog_mu);
  const Collection& c = *state->collection;
  name_by_id[c.id] = c.name;
  by_name[c.name] = std::move(state);
}

// Looks in the state's cache, compiles without the lock on a miss, then stores the result. Two
// threads may compile the same query at once; emplace keeps the first one and the other thread
// simply uses its own copy. Since the cache belongs to the state, a schema change starts with an
// empty one.
util::Result<std::shared_ptr<const Query>> AppCore::GetQuery(const CollectionState& state, QueryKind kind,
                                                               std::string_view filter,
                                                               std::string_view sort) const {
  {
    std::lock_guard lock(state.queries_mu);
    auto it = state.queries.find(QueryKeyView{kind, filter, sort});
    if (it != state.queries.end()) return it->second;
  }
  // For these kinds the filter is already SQL and enters the WHERE clause trimmed but otherwise as
  // written; the other kinds go through CompileFilter.
  const bool program_sql = kind == QueryKind::kSqlList || kind == QueryKind::kSqlPage || kind == QueryKind::kSqlCount;
  CompiledFilter compiled;
  if (program_sql) {
    compiled.where = std::string(util::TrimSpace(filter));
  } else {
    auto c = CompileFilter(*state.collection, filter);
    if (!c) return util::Fail(c.error());
    compiled = std::move(*c);
  }
  const bool count = kind == QueryKind::kCount || kind == QueryKind::kSqlCount;
  std::string sql;
  if (count) {
    sql = "SELECT COUNT(*) FROM " + state.table;
  } else {
    sql = "SELECT " + state.select_list + " FROM " + state.table;
  }
  if (!compiled.where.empty()) sql += " WHERE " + compiled.where;
  // A count has no order, so its sort text is neither compiled nor checked, though it is still
  // part of the cache key.
  if (!count) {
    auto order = CompileSort(*state.collection, sort);
    if (!order) return util::Fail(order.error());
    sql += " " + *order;
    if (kind == QueryKind::kFirst) sql += " LIMIT 1";
    // These two placeholders follow those of the filter, so limit and offset are bound after the
    // filter's values.
    if (kind == QueryKind::kPage || kind == QueryKind::kSqlPage) sql += " LIMIT ? OFFSET ?";
  }
  auto q = std::make_shared<Query>();
  q->sql = SqlText(std::move(sql));
  q->filter = std::move(compiled);
  std::lock_guard lock(state.queries_mu);
  if (state.queries.size() >= CollectionState::kMaxQueries) state.queries.clear();
  state.queries.emplace(QueryKey{kind, std::string(filter), std::string(sort)}, q);
  return std::shared_ptr<const Query>(std::move(q));
}

// Deletes by age first, then by number. WriteLogBatch calls this while already holding write_mu,
// which the re-entrant lock permits.
util::Status AppCore::PruneLogs() {
  std::lock_guard lock(write_mu);
  // The created column is compared as text, so this relies on FormatStoreTime giving strings that
  // sort in time order.
  auto cutoff = util::FormatStoreTime(util::Now() - std::chrono::hours(24 * kLogMaxAgeDays));
  auto old = writer->PrepareOnce("DELETE FROM _logs WHERE created < ?");
  if (!old) return util::Fail(old.error());
  old->BindText(1, cutoff);
  if (int rc = old->Step(); rc != SQLITE_DONE) return util::Fail(SqliteError(writer->db(), rc, "prune logs"));
  // OFFSET 100000 from the newest row lands on the 100001st, and that row and all with lower
  // rowids go. With 100000 rows or fewer the subquery yields NULL, the comparison is never true
  // and nothing is deleted.
  auto extra = writer->PrepareOnce(
      "DELETE FROM _logs WHERE rowid <= (SELECT rowid FROM _logs ORDER BY rowid DESC LIMIT 1 OFFSET ?)");
  if (!extra) return util::Fail(extra.error());
  extra->BindInt(1, kLogMaxRows);
  if (int rc = extra->Step(); rc != SQLITE_DONE) return util::Fail(SqliteError(writer->db(), rc, "prune logs"));
  return util::Ok();
}

ReadLease::ReadLease(AppCore& impl, ReadClass cls) {
  // A thread with an open transaction reads through the writer, so it sees its own uncommitted
  // changes. It locks write_mu once more, and the lease holds that lock for its lifetime.
  if (impl.tx_thread.load() == std::this_thread::get_id()) {
    write_lock_ = std::unique_lock(impl.write_mu);
    conn_ = impl.writer.get();
    conn_->MatchSchemaGeneration(impl.schema_generation.load());
    return;
  }
  AppCore::ReaderPool& pool = cls == ReadClass::kList ? impl.list_readers : impl.short_readers;
  // Waits until a connection is idle or the pool may open another one.
  std::unique_lock lock(pool.mu);
  while (pool.idle.empty() && pool.open >= pool.max_open) pool.cv.wait(lock);
  pool_ = &pool;
  // Read before the connection is opened. If the schema changes meanwhile, the connection carries
  // the older number and the next lease replaces it, which costs one reopening but never keeps a
  // stale schema.
  const uint64_t generation = impl.schema_generation.load();
  if (!pool.idle.empty()) {
    // Takes the connection returned last, so under light load the same few stay busy and the rest
    // stay idle long enough for ReleaseIdleCaches to empty them.
    pooled_ = std::move(pool.idle.back());
    pool.idle.pop_back();
    if (pooled_->schema_generation() == generation) {
      conn_ = pooled_.get();
      return;
    }
    // A reader that parsed an older schema would compile against it; a new
    // connection reads the schema now in place. It takes the old one's slot.
    lock.unlock();
    // Closed without the pool lock so that other threads need not wait. pool.open is unchanged
    // because the connection opened below takes over this slot.
    pooled_.reset();
  } else {
    // The slot is counted before the slow open, otherwise several threads could pass the max_open
    // test together.
    pool.open++;
    lock.unlock();
  }
  auto opened = Connection::Open(impl.db_path, true);
  if (!opened) {
    error_ = opened.error();
    // Gives the slot back and wakes one waiter, who may now try to open a connection. Clearing
    // pool_ and leaving conn_ unset tells the destructor and the caller that there is no
    // connection.
    std::lock_guard relock(pool.mu);
    pool.open--;
    pool.cv.notify_one();
    pool_ = nullptr;
    return;
  }
  pooled_ = std::move(*opened);
  conn_ = pooled_.get();
  conn_->MatchSchemaGeneration(generation);
}

ReadLease::~ReadLease() {
  // Nothing goes back to a pool for a lease on the writer or one whose open failed; in the first
  // case the member lock releases write_mu.
  if (!pooled_ || pool_ == nullptr) return;
  {
    std::lock_guard lock(pool_->mu);
    pooled_->MarkUsed();
    pool_->idle.push_back(std::move(pooled_));
  }
  pool_->cv.notify_one();
}

// Gives back page cache memory of connections not used lately and returns the bytes freed. A
// reader that TakeUsed reports as used is spared; leased readers are not in the idle list and are
// not touched.
int64_t AppCore::ReleaseIdleCaches() {
  int64_t freed = 0;
  auto release = [&freed](Connection& conn) {
    const int64_t before = conn.CacheBytes();
    conn.ReleaseCache();
    freed += before - conn.CacheBytes();
  };
  for (ReaderPool* pool : {&list_readers, &short_readers}) {
    std::lock_guard lock(pool->mu);
    for (auto& conn : pool->idle) {
      if (!conn->TakeUsed()) release(*conn);
    }
  }
  // Only tries the lock, so this call does not wait behind a long write. The tx_depth test is
  // still needed, because a thread with its own open transaction would get the re-entrant lock.
  std::unique_lock lock(write_mu, std::try_to_lock);
  if (!lock.owns_lock() || tx_depth > 0 || !writer) return freed;
  const uint64_t generation = write_generation.load(std::memory_order_acquire);
  // The writer's cache goes only if write_generation has not moved since an earlier call. After a
  // write, one call records the new number and a later one releases.
  if (generation == writer_idle_generation) {
    release(*writer);
  } else {
    writer_idle_generation = generation;
  }
  return freed;
}

// ---- App ----

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

int64_t App::ReleaseIdleMemory() const { return impl_->ReleaseIdleCaches(); }

// Counts idle readers and the writer; readers on lease at the moment are left out. Unlike
// ReleaseIdleCaches, it waits for write_mu, so a long transaction on another thread delays it.
int64_t App::CachedPageBytes() const {
  int64_t bytes = 0;
  for (AppCore::ReaderPool* pool : {&impl_->list_readers, &impl_->short_readers}) {
    std::lock_guard lock(pool->mu);
    for (const auto& conn : pool->idle) bytes += conn->CacheBytes();
  }
  std::lock_guard lock(impl_->write_mu);
  if (impl_->writer) bytes += impl_->writer->CacheBytes();
  return bytes;
}

App::~App() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->log_mu);
    // Set under log_mu so that the log thread cannot miss it between testing its condition and
    // going to sleep.
    impl_->log_stopping = true;
  }
  impl_->log_arrived.notify_all();
  // The thread leaves only once the queue is empty, so waiting entries are written first. It uses
  // the writer, which must therefore outlive it.
  if (impl_->log_thread.joinable()) impl_->log_thread.join();
  // Readers close before the writer so that the writer is the last connection.
  impl_->list_readers.idle.clear();
  impl_->short_readers.idle.clear();
  impl_->writer.reset();  // the last connection checkpoints the WAL
}

namespace {

// An existing data file must begin with SQLite's header. SQLite itself would
// take a zero-byte file for a new, empty database and build a fresh store
// over it; any other foreign file would only fail later, half-migrated.
util::Status CheckExistingDatabaseFile(const std::string& db_path) {
  static constexpr char kHeader[] = "SQLite format 3";  // 16 bytes with its NUL
  int fd = ::open(db_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is fine, since Open creates it.
    if (errno == ENOENT) return {};
    return util::Fail(util::Errorf(ErrorKind::kIO, "open record store: {}: {}", db_path, std::strerror(errno)));
  }
  char head[sizeof kHeader] = {};
  size_t got = 0;
  // read may return fewer bytes than asked for, so it repeats until 16 are in or the file ends. A
  // shorter file fails the test below.
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == sizeof head && std::memcmp(head, kHeader, sizeof head) == 0) return {};
  return util::Fail(util::Errorf(ErrorKind::kInvalid,
                                 "open record store: {} exists but is not a SQLite database ({}); "
                                 "move it away to start with an empty store, or restore the database",
                                 db_path, got == 0 ? "0 bytes" : "no SQLite header"));
}

}  // namespace

util::Result<std::unique_ptr<App>> App::Open(const std::string& data_dir) {
  // SQLite's memory statistics take one process-wide mutex on every
  // allocation of every connection; nothing reads them. Only possible
  // before SQLite's first use, so later calls leave it as it is.
  static std::once_flag no_memory_statistics;
  std::call_once(no_memory_statistics, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  struct stat st;
  if (stat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return util::Fail(util::Errorf(ErrorKind::kNotFound, "open record store: data directory {} does not exist",
                                   data_dir));
  }
  auto impl = std::make_unique<Impl>();
  impl->data_dir = data_dir;
  impl->db_path = data_dir + "/data.db";
  // Must come before the O_CREAT open below, which creates a zero-byte file that this check would
  // refuse.
  if (auto checked = CheckExistingDatabaseFile(impl->db_path); !checked) return util::Fail(checked.error());
  // Create the file ourselves so that it (and the -wal/-shm files SQLite
  // derives from it) never exist with wider permissions.
  int fd = ::open(impl->db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return util::Fail(util::Errorf(ErrorKind::kIO, "open record store: {}: {}", impl->db_path, std::strerror(errno)));
  }
  ::close(fd);
  // The mode given to open applies only to a file it creates, so files from an earlier run are
  // tightened here. The -wal and -shm files may be absent, hence ENOENT is accepted.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = impl->db_path + suffix;
    if (::chmod(p.c_str(), 0600) != 0 && errno != ENOENT) {
      return util::Fail(util::Errorf(ErrorKind::kIO, "open record store: chmod {}: {}", p, std::strerror(errno)));
    }
  }
  auto writer = Connection::Open(impl->db_path, false);
  if (!writer) return util::Fail(util::Wrapf(writer.error(), "open record store"));
  impl->writer = std::move(*writer);
  Connection& w = *impl->writer;

  if (auto st = w.Exec(kMigrations); !st) return util::Fail(util::Wrapf(st.error(), "migrate record store"));
  {
    // OR IGNORE keeps the secret stored by the first open; the random value offered later is
    // discarded. Reading the row back gives the value in force either way, so the secret stays the
    // same across restarts.
    auto ins = w.PrepareOnce("INSERT OR IGNORE INTO _params (key, value) VALUES ('token_secret', ?)");
    if (!ins) return util::Fail(ins.error());
    ins->BindText(1, util::RandomHex(32));
    if (int rc = ins->Step(); rc != SQLITE_DONE) return util::Fail(SqliteError(w.db(), rc, "store token secret"));
    auto sel = w.PrepareOnce("SELECT value FROM _params WHERE key = 'token_secret'");
    if (!sel) return util::Fail(sel.error());
    if (sel->Step() != SQLITE_ROW) return util::Fail("read token secret: missing");
    impl->token_secret = std::string(sel->ColumnText(0));
  }
  {
    auto sel = w.PrepareOnce("SELECT id, name, type, system, schema FROM _collections ORDER BY rowid");
    if (!sel) return util::Fail(sel.error());
    int rc;
    // The loop ends on the last row and on an error alike, so rc is tested afterwards. One schema
    // that cannot be parsed fails the whole open.
    while ((rc = sel->Step()) == SQLITE_ROW) {
      auto c = std::make_shared<Collection>();
      c->id = std::string(sel->ColumnText(0));
      c->name = std::string(sel->ColumnText(1));
      c->type = std::string(sel->ColumnText(2));
      c->system = sel->ColumnInt(3) != 0;
      if (auto st = SchemaFromJson(sel->ColumnText(4), c.get()); !st) {
        return util::Fail(util::Wrapf(st.error(), "load collection {}", c->name));
      }
      impl->Publish(BuildCollectionState(std::move(c)));
    }
    if (rc != SQLITE_DONE) return util::Fail(SqliteError(w.db(), rc, "load collections"));
  }
  // The column order must match the bind positions in WriteLogBatch, and that of log_list the
  // column reads in ListRequestLogs.
  impl->log_insert = SqlText(
      "INSERT INTO _logs (id, method, url, status, duration_ms, remote_ip, created) VALUES (?, ?, ?, ?, ?, ?, ?)");
  impl->log_list = SqlText(
      "SELECT id, method, url, status, duration_ms, remote_ip, created FROM _logs ORDER BY rowid DESC LIMIT ? "
      "OFFSET ?");

  // The App is built now because the steps below use its own methods. They need the catalog loaded
  // above to tell a first open from a later one.
  std::unique_ptr<App> app(new App(std::move(impl)));
  // The superusers collection: created on first open, missing system fields
  // and indexes added on later ones.
  Collection desired = SuperusersDefinition();
  auto existing = app->FindCollectionByNameOrId(kSuperusers);
  if (!existing) {
    if (auto st = app->SaveCollection(desired); !st) return util::Fail(util::Wrapf(st.error(), "migrate record store"));
  } else {
    // Only additions are made, matched by name, and a complete definition is not saved again, so
    // an ordinary open changes no schema.
    Collection merged = *existing;
    bool changed = false;
    for (const Field& f : desired.fields) {
      if (!merged.FindField(f.name)) {
        merged.fields.push_back(f);
        changed = true;
      }
    }
    for (const Index& ix : desired.indexes) {
      if (!FindIndex(merged, ix.name)) {
        merged.indexes.push_back(ix);
        changed = true;
      }
    }
    if (changed) {
      if (auto st = app->SaveCollection(merged); !st) return util::Fail(util::Wrapf(st.error(), "migrate record store"));
    }
  }
  // A failed prune is only logged, as the store works without it.
  if (auto st = app->impl_->PruneLogs(); !st) logger::Warn("[recordbase] prune request log: {}", st.error());
  return app;
}

const std::string& App::data_dir() const { return impl_->data_dir; }
std::string App::database_path() const { return impl_->db_path; }
const std::string& App::token_secret() const { return impl_->token_secret; }

// Takes no lock, so handlers have to be registered before another thread reads the list.
void App::OnServe(ServeHandler handler) { impl_->serve_handlers.push_back(std::move(handler)); }
const std::vector<ServeHandler>& App::serve_handlers() const { return impl_->serve_handlers; }

// Returns a copy; changes to it take effect only through SaveCollection.
util::Result<Collection> App::FindCollectionByNameOrId(std::string_view name_or_id) const {
  auto s = impl_->StateOrError(name_or_id);
  if (!s) return util::Fail(s.error());
  return *(*s)->collection;
}

std::vector<Collection> App::ListCollections() const {
  std::vector<Collection> out;
  std::shared_lock lock(impl_->catalog_mu);
  for (const auto& [name, state] : impl_->by_name) out.push_back(*state->collection);
  return out;
}

// Creates the collection or extends the stored one. On success the argument is replaced by the
// definition as stored, with its id and any kept fields; on failure it is left as given.
util::Status App::SaveCollection(Collection& collection) {
  auto fail = [&](util::Error e) { return util::Fail(util::Wrapf(std::move(e), "save collection {}", collection.name)); };
  if (!collection.id.empty() && !IsValidCollectionId(collection.id)) {
    return fail(util::Errorf(ErrorKind::kInvalid, "invalid collection id \"{}\"", collection.id));
  }
  // Held until the new state is published, so two saves cannot both find a name free or build on
  // the same old definition.
  std::lock_guard lock(impl_->write_mu);
  if (impl_->tx_depth > 0) {
    // The schema cache could not follow a rollback of the outer transaction.
    return fail(util::Error("cannot change a collection inside a transaction", ErrorKind::kInvalid));
  }
  std::shared_ptr<const CollectionState> old_state;
  if (!collection.id.empty()) old_state = impl_->State(collection.id);
  if (!old_state) old_state = impl_->State(collection.name);
  if (!old_state) {
    // Case-insensitive clash: SQLite table names ignore case.
    for (const Collection& c : ListCollections()) {
      if (util::ToLowerAscii(c.name) == util::ToLowerAscii(collection.name)) {
        return fail(util::Errorf(ErrorKind::kConflict, "collection {} already exists", c.name));
      }
    }
  }
  const Collection* old = old_state ? old_state->collection.get() : nullptr;

  Collection next = collection;
  if (old) {
    // Reached when the given id matched nothing but the name is taken by a collection with another
    // id.
    if (!collection.id.empty() && collection.id != old->id) {
      return fail(util::Errorf(ErrorKind::kConflict, "collection {} already exists", old->name));
    }
    // Applies when the id found a collection under another name. The comparison is exact, so a
    // change of case counts as a rename.
    if (next.name != old->name) return fail(util::Error("renaming a collection is not supported", ErrorKind::kInvalid));
    next.id = old->id;
    // Fields are never dropped: a stored field missing from the new
    // definition is kept at the end.
    for (const Field& f : old->fields) {
      // With stored fields title, count and a new definition title, note, the result is title,
      // note, count. A field in both must keep its type, since the column is not rebuilt.
      const Field* nf = next.FindField(f.name);
      if (!nf) {
        next.fields.push_back(f);
      } else if (nf->type != f.type) {
        return fail(util::Errorf(ErrorKind::kInvalid, "field {} cannot change its type from {} to {}", f.name,
                                 FieldTypeName(f.type), FieldTypeName(nf->type)));
      }
    }
  } else {
    if (next.id.empty()) next.id = util::RandomAlnum(15);
    AppendSystemFields(&next);
  }
  // Checked after merging, so the test covers the definition that will be stored, not just the
  // part the caller sent.
  if (auto st = ValidateCollection(next); !st) return fail(st.error());

  Connection& w = *impl_->writer;
  std::string now = util::FormatStoreTime(util::Now());
  // SQLite rolls back table and index changes like data, so the table, its indexes and the
  // _collections row change together or not at all.
  auto st = InTransaction(w, [&]() -> util::Status {
    if (!old) {
      std::string cols = "\"id\" TEXT PRIMARY KEY NOT NULL";
      for (const Field& f : next.fields) cols += ", " + ColumnDefinition(f);
      if (auto s = w.Exec(fmt::format("CREATE TABLE {} ({})", QuoteIdent(next.name), cols)); !s) return s;
    } else {
      // A new column lands at the end of the table even if the definition lists it earlier. That
      // does no harm, because the statements built above name their columns.
      for (const Field& f : next.fields) {
        if (old->FindField(f.name)) continue;
        if (auto s = w.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", QuoteIdent(next.name), ColumnDefinition(f)));
            !s) {
          return s;
        }
      }
      // Drops indexes that are gone or defined differently; the loop below creates the changed
      // ones again.
      for (const Index& ix : old->indexes) {
        const Index* keep = FindIndex(next, ix.name);
        if (keep && SameIndex(*keep, ix)) continue;
        if (auto s = w.Exec("DROP INDEX IF EXISTS " + QuoteIdent(ix.name)); !s) return s;
      }
    }
    for (const Index& ix : next.indexes) {
      // Index names are global in SQLite; refuse one that another table uses.
      auto owner = w.PrepareOnce("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ? COLLATE NOCASE");
      if (!owner) return util::Fail(owner.error());
      owner->BindText(1, ix.name);
      // An index of this name on the same table is expected when it was kept, so only another
      // owner is refused.
      if (owner->Step() == SQLITE_ROW && util::ToLowerAscii(owner->ColumnText(0)) != util::ToLowerAscii(next.name)) {
        return util::Fail(util::Errorf(ErrorKind::kConflict, "index name {} is used by {}", ix.name, owner->ColumnText(0)));
      }
      if (auto s = w.Exec(CreateIndexSql(next, ix)); !s) {
        if (s.error().Is(ErrorKind::kConflict)) {
          return util::Fail(util::Errorf(ErrorKind::kConflict, "index {}: existing records are not unique", ix.name));
        }
        return s;
      }
    }
    // On conflict, name and created are left out of the update, so a collection keeps its first
    // creation time although a new one is bound.
    auto up = w.PrepareOnce(
        "INSERT INTO _collections (id, name, type, system, schema, created, updated) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET type = excluded.type, system = excluded.system, schema = excluded.schema, "
        "updated = excluded.updated");
    if (!up) return util::Fail(up.error());
    std::string schema = SchemaToJson(next);
    up->BindText(1, next.id);
    up->BindText(2, next.name);
    up->BindText(3, next.type);
    up->BindInt(4, next.system ? 1 : 0);
    up->BindText(5, schema);
    up->BindText(6, now);
    up->BindText(7, now);
    if (int rc = up->Step(); rc != SQLITE_DONE) return util::Fail(SqliteError(w.db(), rc, "store schema"));
    return util::Ok();
  });
  // Statements prepared before the change (or before a rollback of it) are
  // prepared again under the schema now in place.
  w.MatchSchemaGeneration(impl_->schema_generation.fetch_add(1) + 1);
  if (!st) return fail(st.error());
  // Published only after the commit. Until then other threads use the former state, whose SQL
  // still works because no column is ever dropped.
  impl_->Publish(BuildCollectionState(std::make_shared<const Collection>(next)));
  impl_->BumpWriteGeneration(next.name);
  collection = std::move(next);
  return util::Ok();
}

// On success write_mu stays locked after the return, and Transaction::finish unlocks it. The
// transaction must therefore end on the thread that began it.
util::Result<App::Transaction> App::BeginTransaction() {
  impl_->write_mu.lock();
  Connection& w = *impl_->writer;
  const bool outer = impl_->tx_depth == 0;
  // Depth 0 starts a real transaction; depth 1 sets savepoint rb_tx_1, depth 2 rb_tx_2, so an
  // inner one can be undone alone.
  auto begun = w.Exec(outer ? std::string("BEGIN IMMEDIATE") : fmt::format("SAVEPOINT rb_tx_{}", impl_->tx_depth));
  if (!begun) {
    impl_->write_mu.unlock();
    return util::Fail(begun.error());
  }
  impl_->tx_depth++;
  // From here on, ReadLease sends this thread's reads to the writer, and FlushRequestLogs returns
  // at once for it.
  impl_->tx_thread.store(std::this_thread::get_id());
  return Transaction(this);
}

// The source is marked ended, otherwise both destructors would finish the transaction and unlock
// write_mu twice.
App::Transaction::Transaction(Transaction&& other) noexcept : app_(other.app_), open_(other.open_) {
  other.open_ = false;
}

// Leaving the scope without Commit or Rollback, for instance by an exception, rolls back.
App::Transaction::~Transaction() {
  if (open_) finish(false, nullptr);
}

// Takes the result of the work done: an error rolls back and is returned unchanged, while success
// returns the outcome of the commit itself.
util::Status App::Transaction::Commit(util::Status result) {
  if (!open_) return util::Fail("transaction already ended");
  if (!result) {
    finish(false, nullptr);
    return result;
  }
  util::Status outcome;
  finish(true, &outcome);
  return outcome;
}

void App::Transaction::Rollback() {
  if (open_) finish(false, nullptr);
}

// Ends this (innermost) transaction and releases the write lock it holds.
void App::Transaction::finish(bool commit, util::Status* outcome) {
  open_ = false;
  AppCore& impl = *app_->impl_;
  Connection& w = *impl.writer;
  // Lowered first so that the depth again equals the value BeginTransaction used for the savepoint
  // name.
  impl.tx_depth--;
  const bool outer = impl.tx_depth == 0;
  const std::string savepoint = fmt::format("rb_tx_{}", impl.tx_depth);
  if (outer) impl.tx_thread.store(std::thread::id());
  // Starts as a failure, so a requested rollback and a failed commit both take the rollback branch
  // below.
  util::Status st = util::Fail("rolled back");
  if (commit) st = w.Exec(outer ? std::string("COMMIT") : "RELEASE " + savepoint);
  // ROLLBACK TO undoes the changes but leaves the savepoint in place; RELEASE then removes it.
  if (!st) (void)w.Exec(outer ? std::string("ROLLBACK") : "ROLLBACK TO " + savepoint + "; RELEASE " + savepoint);
  if (outcome != nullptr) *outcome = std::move(st);
  // An inner transaction leaves its names for the outermost one, which bumps them once the data is
  // settled, after a rollback as well. The lock is still held, so no other writer gets in between.
  if (outer) {
    const std::set<std::string, std::less<>> written = std::move(impl.tx_written);
    impl.tx_written.clear();
    for (const std::string& name : written) impl.BumpWriteGeneration(name);
  }
  impl.write_mu.unlock();
}

util::Status App::RunInTransaction(const std::function<util::Status()>& fn) {
  auto tx = BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  util::Status st;
  try {
    st = fn();
  } catch (const std::exception& e) {
    st = util::Fail(util::Errorf("transaction: {}", e.what()));
  }
  return tx->Commit(std::move(st));
}

void App::LogRequest(const RequestLog& entry) {
  RequestLog e = entry;
  // Stamped here rather than at writing, since the entry may wait in the queue.
  if (e.created.empty()) e.created = util::FormatStoreTime(util::Now());
  bool wake = false;
  {
    std::lock_guard lock(impl_->log_mu);
    if (impl_->log_stopping) return;
    // The log is best effort: past the bound, entries are dropped rather
    // than letting a stalled disk grow the queue.
    if (impl_->log_queue.size() >= kLogQueueMax) return;
    impl_->log_queue.push_back(std::move(e));
    // The first entry wakes a sleeping writer and the 256th cuts its gathering short; the exact
    // comparison avoids a wake-up for each entry between.
    wake = impl_->log_queue.size() == 1 || impl_->log_queue.size() == kLogBatchWake;
    // Started with the first entry, under log_mu, so only one thread is ever created. Its plain
    // pointer stays valid because ~App joins the thread before impl_ goes.
    if (!impl_->log_thread.joinable()) {
      impl_->log_thread = std::thread([core = impl_.get()] { core->RunLogWriter(); });
    }
  }
  if (wake) impl_->log_arrived.notify_one();
}

void App::FlushRequestLogs() const {
  // A transaction of this thread holds the write lock the writer needs.
  if (impl_->tx_thread.load() == std::this_thread::get_id()) return;
  std::unique_lock lock(impl_->log_mu);
  if (impl_->log_queue.empty() && !impl_->log_writing) return;
  // A nonzero count ends the writer's gathering time, so the caller need not sit through it.
  impl_->log_flush_waiters++;
  impl_->log_arrived.notify_all();
  // An empty queue is not enough: the writer takes the whole queue before writing it, and
  // log_writing covers that stretch.
  impl_->log_drained.wait(lock, [&] { return impl_->log_queue.empty() && !impl_->log_writing; });
  impl_->log_flush_waiters--;
}

void AppCore::RunLogWriter() {
  for (;;) {
    std::deque<RequestLog> batch;
    {
      std::unique_lock lock(log_mu);
      log_arrived.wait(lock, [&] { return log_stopping || !log_queue.empty(); });
      // The queue can be empty here only when stopping, so the thread exits after everything
      // queued has been written.
      if (log_queue.empty()) return;
      log_arrived.wait_for(lock, kLogGather, [&] {
        return log_stopping || log_flush_waiters > 0 || log_queue.size() >= kLogBatchWake;
      });
      // The swap empties the queue quickly, so LogRequest does not wait for the disk. log_writing
      // is set under the same lock, leaving no moment in which a flush could take the batch for
      // written.
      batch.swap(log_queue);
      log_writing = true;
    }
    WriteLogBatch(batch);
    {
      std::lock_guard lock(log_mu);
      log_writing = false;
    }
    log_drained.notify_all();
  }
}

void AppCore::WriteLogBatch(const std::deque<RequestLog>& batch) {
  // Transactions hold write_mu until they end and this thread opens none, so no transaction is
  // open here and BEGIN cannot nest.
  std::lock_guard lock(write_mu);
  // A single entry commits by itself. If BEGIN fails, the entries are still written, each in its
  // own commit.
  const bool grouped = batch.size() > 1 && writer->Exec("BEGIN").has_value();
  for (const RequestLog& e : batch) {
    auto stmt = writer->Prepare(log_insert);
    if (!stmt) break;
    const std::string id = e.id.empty() ? util::RandomAlnum(15) : e.id;
    stmt->BindTextStatic(1, id);
    stmt->BindTextStatic(2, e.method);
    stmt->BindTextStatic(3, e.url);
    stmt->BindInt(4, e.status);
    stmt->BindDouble(5, e.duration_ms);
    stmt->BindTextStatic(6, e.remote_ip);
    stmt->BindTextStatic(7, e.created);
    if (stmt->Step() != SQLITE_DONE) continue;  // the request log is best effort
    *stmt = Stmt();
    // fetch_add returns the count before this insert, so 999 % 1000 == 999 prunes at the 1000th
    // insert. The prune runs inside the batch's transaction when there is one.
    if (log_count.fetch_add(1) % kLogPruneEvery == kLogPruneEvery - 1) {
      if (auto st = PruneLogs(); !st) logger::Warn("[recordbase] prune request log: {}", st.error());
    }
  }
  // A failed commit gives up the batch; the rollback keeps the shared writer from staying inside a
  // transaction.
  if (grouped && !writer->Exec("COMMIT")) (void)writer->Exec("ROLLBACK");
}

util::Result<std::vector<RequestLog>> App::ListRequestLogs(int limit, int offset) const {
  // Makes entries logged before this call visible. Inside a transaction of this thread it returns
  // at once, so queued entries may be missing then.
  FlushRequestLogs();
  // Declared before the statement, so the statement is destroyed before the connection goes back
  // to its pool.
  ReadLease lease(*impl_, ReadClass::kList);
  if (!lease.conn()) return util::Fail(lease.error());
  auto stmt = lease.conn()->Prepare(impl_->log_list);
  if (!stmt) return util::Fail(stmt.error());
  // SQLite reads a negative LIMIT as no limit, so zero or less returns all rows; a negative offset
  // counts as 0.
  stmt->BindInt(1, limit > 0 ? limit : -1);
  stmt->BindInt(2, offset > 0 ? offset : 0);
  std::vector<RequestLog> out;
  int rc;
  while ((rc = stmt->Step()) == SQLITE_ROW) {
    RequestLog r;
    r.id = std::string(stmt->ColumnText(0));
    r.method = std::string(stmt->ColumnText(1));
    r.url = std::string(stmt->ColumnText(2));
    r.status = static_cast<int>(stmt->ColumnInt(3));
    r.duration_ms = stmt->ColumnDouble(4);
    r.remote_ip = std::string(stmt->ColumnText(5));
    r.created = std::string(stmt->ColumnText(6));
    out.push_back(std::move(r));
  }
  // Any end other than SQLITE_DONE fails the call, so a partly read list is not returned as
  // complete.
  if (rc != SQLITE_DONE) return util::Fail(SqliteError(lease.conn()->db(), rc, "list request logs"));
  return out;
}

}  // namespace lorvane::recordbase
