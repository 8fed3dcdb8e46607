// RecordBase: the embedded record store. One SQLite database in a data
// directory holds named collections of typed records, the store's superusers
// (`_superusers`) and its request log. App is safe to use from several
// threads: reads run concurrently on pooled connections (lists on up to
// four, lookups of one record and counts on four others, so they never wait
// behind lists), writes are serialised on one connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "recordbase/collection.h"
#include "recordbase/record.h"
#include "recordbase/row_view.h"
#include "util/error.h"

namespace lorvane::recordbase {

// A value bound to a named filter parameter {:name}.
class ParamValue {
 public:
  ParamValue() : v_(nullptr) {}
  ParamValue(std::nullptr_t) : v_(nullptr) {}
  ParamValue(std::string s) : v_(std::move(s)) {}
  ParamValue(std::string_view s) : v_(std::string(s)) {}
  ParamValue(const char* s) : v_(std::string(s)) {}
  ParamValue(int v) : v_(static_cast<int64_t>(v)) {}
  ParamValue(int64_t v) : v_(v) {}
  ParamValue(double v) : v_(v) {}
  ParamValue(bool v) : v_(v) {}
  const std::variant<std::nullptr_t, std::string, int64_t, double, bool>& value() const { return v_; }

 private:
  std::variant<std::nullptr_t, std::string, int64_t, double, bool> v_;
};
using Params = std::map<std::string, ParamValue, std::less<>>;
// Values of the `?` placeholders of SQL written by the program, in order.
using SqlArgs = std::vector<ParamValue>;

// One entry of the request log of the internal HTTP service.
struct RequestLog {
  std::string id;
  std::string method;
  std::string url;
  int status = 0;
  double duration_ms = 0;
  std::string remote_ip;
  std::string created;  // store time form
};

class ServeEvent;
// A handler of the serve event; it must call next() to let serving go on.
using ServeHandler = std::function<util::Status(ServeEvent&, const std::function<util::Status()>& next)>;

class App {
 public:
  // Opens (creating when missing) the database "data.db" in data_dir and
  // applies the store's own migrations (its system tables and `_superusers`).
  // The directory must exist. The database file is created with mode 0600.
  // An existing data.db that is not a SQLite database (zero bytes included)
  // fails with kInvalid and is left untouched.
  static util::Result<std::unique_ptr<App>> Open(const std::string& data_dir);

  // Sends SQLite's own diagnostics (one message each, "sqlite: (code) text")
  // to sink; routine is true for notices and for statements that SQLite
  // prepared again after a schema change, false for real errors. Must be
  // called once, before the first App is opened; false when SQLite refuses.
  static bool RouteDiagnostics(std::function<void(bool routine, std::string_view message)> sink);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& data_dir() const;

  // Collections. Lookup errors are of kind kNotFound.
  util::Result<Collection> FindCollectionByNameOrId(std::string_view name_or_id) const;
  std::vector<Collection> ListCollections() const;
  // Creates the collection or updates its stored schema in place: new fields
  // become new columns, changed flags and select lists are stored, indexes
  // are created when missing. Fields are never dropped. Assigns ids.
  // Appends the automatic `created`/`updated` date fields on create unless
  // fields of those names exist.
  util::Status SaveCollection(Collection& collection);

  // Records.
  util::Result<Record> NewRecord(std::string_view collection) const;
  util::Result<Record> FindRecordById(std::string_view collection, std::string_view id) const;
  // Filter syntax: comparisons (= != > >= < <= ~ !~) of fields, quoted texts,
  // numbers, true/false, null and {:name} parameters, joined by && and || with
  // parentheses. "~" is a case-insensitive "contains" with the operand taken
  // literally. An empty filter matches everything. Errors: kInvalid naming
  // the position for a malformed filter, an unknown field or a missing
  // parameter; kNotFound when nothing matches (FindFirst only).
  util::Result<Record> FindFirstRecordByFilter(std::string_view collection, std::string_view filter,
                                               const Params& params = {}) const;
  // sort: comma-separated field names, "-" for descending. limit 0 = no
  // limit; offset 0 = from the start.
  util::Result<std::vector<Record>> FindRecordsByFilter(std::string_view collection,
                                                        std::string_view filter,
                                                        std::string_view sort, int limit,
                                                        int offset,
                                                        const Params& params = {}) const;
  util::Result<int64_t> CountRecords(std::string_view collection, std::string_view filter,
                                     const Params& params = {}) const;

  // Queries whose condition the program writes in SQL itself, for forms the
  // filter syntax cannot state (IN lists of the program's own constants that
  // a query index's condition matches). where is a boolean SQL expression
  // over the collection's quoted column names; it must be a constant of the
  // program, never built from outside text: every outside value goes in args,
  // one per `?`. Empty where matches everything. sort and limit as for
  // FindRecordsByFilter. kInvalid when the SQL does not compile or holds ';'.
  util::Result<std::vector<Record>> FindRecordsBySql(std::string_view collection, std::string_view where,
                                                     std::string_view sort, int limit,
                                                     const SqlArgs& args = {}) const;
  util::Result<int64_t> CountRecordsBySql(std::string_view collection, std::string_view where,
                                          const SqlArgs& args = {}) const;
  // As FindRecordsBySql without a limit, each record handed to visit as it
  // is read instead of all of them kept: memory stays that of one record.
  // visit runs while the read holds its connection and must not call the
  // store. Fails as FindRecordsBySql, or with the error of a failed step.
  util::Status VisitRecordsBySql(std::string_view collection, std::string_view where, std::string_view sort,
                                 const std::function<void(const Record&)>& visit,
                                 const SqlArgs& args = {}) const;
  // As VisitRecordsBySql, each record handed to visit as a view of its row
  // (recordbase/row_view.h): no Record is built and nothing is copied.
  util::Status VisitRowsBySql(std::string_view collection, std::string_view where, std::string_view sort,
                              const std::function<void(const RowView&)>& visit, const SqlArgs& args = {}) const;
  // As FindRecordsByFilter with no offset, each match handed to visit as a
  // view of its row. Fails as FindRecordsByFilter, or with the error of a
  // failed step. visit runs while the read holds its connection and must
  // not call the store.
  util::Status VisitRowsByFilter(std::string_view collection, std::string_view filter, std::string_view sort,
                                 int limit, const std::function<void(const RowView&)>& visit,
                                 const Params& params = {}) const;

  // Creates the query index name on the collection when missing, or replaces
  // it when its definition differs: columns is the SQL column list (quoted
  // names, optional DESC), where an optional partial-index condition, both
  // constants of the program. Query indexes are not part of the collection's
  // schema; the record store never drops them. kConflict when the name
  // belongs to a collection index or another table; kInvalid for a bad name
  // or SQL.
  util::Status EnsureQueryIndex(std::string_view collection, std::string_view name, std::string_view columns,
                                std::string_view where);

  // Validates and writes the record (insert when new, else an update of the
  // fields set since it was read, so concurrent saves of different fields
  // of one record all take effect and of the same field the later wins);
  // sets `created`/`updated`. kNotFound when a stored record is gone.
  // Errors of kind kInvalid name the field and the rule
  // ("rel_path: cannot be blank", "git_status: value must be one of ...",
  // "detail_json: invalid JSON"); kConflict for a unique index violation.
  util::Status Save(Record& record);
  // Like Save, but keeps the record's own non-empty `created`/`updated`
  // values (data migrations that repair timestamps).
  util::Status SaveKeepingTimestamps(Record& record);
  // Deletes the stored record; kNotFound when it does not exist.
  util::Status Delete(const Record& record);

  // A number that changes after every successful save or delete, every end
  // of a transaction and every saved collection, by whichever caller (the
  // internal service's API included). A cache of stored values built after
  // reading it is current while it is unchanged. Thread-safe.
  uint64_t WriteGeneration() const;
  // The same for the writes to one collection only (0 before its first).
  uint64_t WriteGeneration(std::string_view collection) const;

  // Frees the SQLite page caches of the connections that did no work since
  // the previous call: for a periodic caller, so a quiet store gives back
  // what a burst of reads cached. Never waits for a running write. The
  // bytes freed. Thread-safe.
  int64_t ReleaseIdleMemory() const;
  // Bytes of SQLite page cache held by the writer and the readers resting in
  // their pools (a reader in use is not counted).
  int64_t CachedPageBytes() const;

  // A write transaction that lasts for a scope. While it is open, saves and
  // reads on its thread take part in it; other threads' writes wait until it
  // ends, their reads see the state before it. Transactions may nest (an
  // inner one is a savepoint). It holds the write lock, so it stays on the
  // thread that began it and must end before its App.
  class Transaction {
   public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    // Rolls back when neither Commit nor Rollback ran.
    ~Transaction();

    // Commits when result holds a value and returns the commit's outcome;
    // otherwise rolls back and returns result.
    util::Status Commit(util::Status result = util::Ok());
    template <class T>
    util::Result<T> Commit(util::Result<T> result) {
      if (!result) {
        Rollback();
        return result;
      }
      if (auto done = Commit(); !done) return util::Fail(done.error());
      return result;
    }
    void Rollback();

   private:
    friend class App;
    explicit Transaction(App* app) : app_(app) {}
    void finish(bool commit, util::Status* outcome);
    App* app_;
    bool open_ = true;
  };
  // Begins a write transaction; fails when the database refuses to begin.
  util::Result<Transaction> BeginTransaction();

  // Runs fn in one write transaction: committed when fn succeeds, rolled
  // back when it fails (see Transaction).
  util::Status RunInTransaction(const std::function<util::Status()>& fn);

  // Auth collections: the record with that e-mail (kNotFound when none). An
  // exact match is preferred; else the e-mail is matched ignoring ASCII case.
  util::Result<Record> FindAuthRecordByEmail(std::string_view collection,
                                             std::string_view email) const;

  // Request log of the internal service, newest first. LogRequest queues
  // the entry and returns; a writer thread stores queued entries in
  // batches, in order, and ignores failures (past 10,000 waiting entries new
  // ones are dropped). It fills an empty id or created itself. The log keeps
  // at most the newest 100,000 entries and none older than 7 days (trimmed
  // at open and after every 1,000 entries). ListRequestLogs first waits
  // until every entry queued before it is stored (FlushRequestLogs).
  void LogRequest(const RequestLog& entry);
  util::Result<std::vector<RequestLog>> ListRequestLogs(int limit, int offset) const;
  // Waits until every entry queued so far is stored; returns at once on a
  // thread inside a transaction (its entries wait for its end).
  void FlushRequestLogs() const;

  // Serve-event hooks, run in registration order when the internal service
  // starts (see recordbase/service.h).
  void OnServe(ServeHandler handler);
  const std::vector<ServeHandler>& serve_handlers() const;

  // A secret generated on first open and kept in the database; the internal
  // service signs its superuser tokens with it.
  const std::string& token_secret() const;

  // Full path of the SQLite database file.
  std::string database_path() const;

 private:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  util::Status SaveRecord(Record& record, bool touch_timestamps);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorvane::recordbase
