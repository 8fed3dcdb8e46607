// Record queries and writes of App.
#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "recordbase/app.h"
#include "recordbase/app_impl.h"
#include "recordbase/schema.h"
#include "util/crypto.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace lorvane::recordbase {
namespace {

using util::ErrorKind;

// Turns App's record calls into SQLite statements: reads copy rows into Records or show them as
// RowViews, and writes validate a Record before inserting or updating it. Reads by filter or
// program SQL go through PrepareRead, which fills a BoundRead; ReadAll, VisitRows or a direct Step
// then consumes it. Lookups by id and email lease a reader and prepare on their own. Writes share
// one connection under write_mu and bump the write generation once they succeed. Texts are mostly
// bound without a copy, so their owners must outlive the statement. Rows hold the id in column 0
// and field i in column i + 1.
Record ReadRecord(const CollectionState& s, const Stmt& stmt) {
  Record r(s.collection);
  const auto& fields = s.collection->fields;
  for (size_t i = 0; i < fields.size(); i++) {
    int col = static_cast<int>(i) + 1;
    switch (fields[i].type) {
      case FieldType::kNumber:
        r.SetValueAt(i, stmt.ColumnDouble(col));
        break;
      case FieldType::kBool:
        r.SetValueAt(i, stmt.ColumnInt(col) != 0);
        break;
      case FieldType::kJson:
        // A NULL column leaves the value at monostate, so the field still counts as unset:
        // Validate sees it as blank and BindRecordValue writes it back as NULL.
        if (!stmt.ColumnIsNull(col)) r.SetValueAt(i, std::string(stmt.ColumnText(col)));
        break;
      default:
        r.SetValueAt(i, std::string(stmt.ColumnText(col)));
        break;
    }
  }
  // Must follow the loop: SetValueAt flags each field as changed, and MarkSaved clears the flags
  // as well as setting the id. Otherwise the next save of a record just read would write back
  // fields nobody touched.
  r.MarkSaved(std::string(stmt.ColumnText(0)));
  return r;
}

// Binds the filter's arguments from position 1. Texts that live in params or
// in the query are bound without a copy; converted values are kept in holder
// (reserved up front, so its strings do not move).
util::Status BindFilter(Stmt& stmt, const CompiledFilter& filter, const Params& params,
                        std::vector<SqlValue>* holder) {
  holder->reserve(filter.args.size());
  int i = 1;
  for (const FilterArg& a : filter.args) {
    // Starts at the literal and moves to the caller's value only when the parameter is found. A
    // parameter absent from params therefore still points at the literal, which the test below
    // uses to tell the two cases apart.
    const ParamValue* pv = &a.literal;
    if (a.is_param) {
      auto it = params.find(a.param);
      if (it != params.end()) pv = &it->second;
    }
    const std::string* s = std::get_if<std::string>(&pv->value());
    // The shortcut takes only text that needs no conversion: not a LIKE operand, not a missing
    // parameter, and aimed at a text or untyped target. Everything else, missing parameters
    // included, goes through ResolveFilterArg, which decides the value or the error.
    bool plain_text = s != nullptr && !a.like && (!a.is_param || pv != &a.literal) &&
                      (a.target == ValueTarget::kText || a.target == ValueTarget::kAny);
    if (plain_text) {
      // The text belongs to params or to the compiled query, so both must stay alive and unchanged
      // until the statement ends. BoundRead holds the query for this reason; params stays with the
      // caller.
      stmt.BindTextStatic(i++, *s);
      continue;
    }
    auto v = ResolveFilterArg(a, params);
    if (!v) return util::Fail(v.error());
    holder->push_back(std::move(*v));
    // Binds from the element inside holder, not from v, because v has been moved from and ends
    // with this iteration while the statement still needs the text.
    const SqlValue& bound = holder->back();
    if (const auto* t = std::get_if<std::string>(&bound)) {
      stmt.BindTextStatic(i, *t);
    } else if (const auto* n = std::get_if<int64_t>(&bound)) {
      stmt.BindInt(i, *n);
    } else {
      stmt.BindDouble(i, std::get<double>(bound));
    }
    i++;
  }
  return util::Ok();
}

// Prepares q on conn; a failure to prepare comes from the filter's size
// (expression depth, number of values), so it is the caller's error.
util::Result<Stmt> PrepareQuery(Connection& conn, const Query& q) {
  auto stmt = conn.Prepare(q.sql);
  if (!stmt) return util::Fail(util::Error::Wrap("invalid filter", util::Error(stmt.error().text(), ErrorKind::kInvalid)));
  return stmt;
}

// One read query ready to step: the compiled query, the leased connection
// and the statement with the filter's values bound. Members are declared so
// that the statement ends first, then the lease, then the bound values.
struct BoundRead {
  // Declared first and so destroyed last: literal texts of the compiled filter are bound straight
  // out of this object.
  std::shared_ptr<const Query> query;
  std::vector<SqlValue> holder;
  std::optional<ReadLease> lease;
  std::optional<Stmt> stmt;
};

// Binds program values from position 1: texts without a copy (args
// outlives the statement), bools as 1/0, null as NULL.
void BindSqlArgs(Stmt& stmt, const SqlArgs& args) {
  // SQLite numbers parameters from 1, so args[0] goes to position 1. ReadAll relies on this when
  // it puts the limit at args.size() + 1.
  int i = 1;
  for (const ParamValue& a : args) {
    const auto& v = a.value();
    if (const auto* s = std::get_if<std::string>(&v)) {
      stmt.BindTextStatic(i, *s);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      stmt.BindInt(i, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      stmt.BindDouble(i, *d);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      stmt.BindInt(i, *b ? 1 : 0);
    } else {
      stmt.BindNull(i);
    }
    i++;
  }
}

// True for the kinds whose condition is SQL written by the program with positional args; the other
// kinds carry a filter expression with named params. PrepareRead uses this to choose between
// BindSqlArgs and BindFilter.
bool IsProgramSql(QueryKind kind) {
  return kind == QueryKind::kSqlList || kind == QueryKind::kSqlPage || kind == QueryKind::kSqlCount;
}

// Lists read from the list pool, everything else from the short pool.
ReadClass ClassOf(QueryKind kind) {
  switch (kind) {
    case QueryKind::kList:
    case QueryKind::kPage:
    case QueryKind::kSqlList:
    case QueryKind::kSqlPage:
      return ReadClass::kList;
    default:
      return ReadClass::kShort;
  }
}

// Compiles (or finds) the query, leases a reader of its class, prepares the
// statement and binds the filter's parameters, or for program SQL its args.
util::Status PrepareRead(AppCore& core, const CollectionState& state, QueryKind kind,
                         std::string_view filter, std::string_view sort, const Params& params,
                         const SqlArgs& args, BoundRead* read) {
  // The test looks at the raw text, so a semicolon inside a quoted literal is refused too: name =
  // 'a;b' fails here, while name = ? with the text a;b passed in args works.
  if (IsProgramSql(kind) && filter.find(';') != std::string_view::npos) {
    return util::Fail(util::Error("invalid query: more than one statement", ErrorKind::kInvalid));
  }
  // The steps depend on each other: the query supplies the SQL, the lease supplies the connection
  // to prepare on, and binding needs the statement. On failure read may be partly filled; the
  // caller just returns and its destructor gives back what was taken.
  auto q = core.GetQuery(state, kind, filter, sort);
  if (!q) return util::Fail(q.error());
  read->query = std::move(*q);
  read->lease.emplace(core, ClassOf(kind));
  // A lease can come back without a connection, in which case it carries the error to report.
  if (!read->lease->conn()) return util::Fail(read->lease->error());
  auto stmt = PrepareQuery(*read->lease->conn(), *read->query);
  if (!stmt) return util::Fail(stmt.error());
  read->stmt.emplace(std::move(*stmt));
  if (IsProgramSql(kind)) {
    BindSqlArgs(*read->stmt, args);
    return util::Ok();
  }
  return BindFilter(*read->stmt, read->query->filter, params, &read->holder);
}

// Steps a prepared list read to the end, binding limit and offset after the
// filter's values when the query is a page.
util::Result<std::vector<Record>> ReadAll(const CollectionState& state, BoundRead& read, int first_free,
                                          int limit, int offset, bool paged) {
  // Page queries take two more values right after the filter's or the program's own. With two
  // filter values first_free is 3, so the limit goes to position 3 and the offset to 4.
  if (paged) {
    // SQLite reads a negative LIMIT as no limit. A call with limit 0 and offset 20 thus binds -1
    // and 20 and returns everything after the first 20 rows.
    read.stmt->BindInt(first_free, limit > 0 ? limit : -1);
    read.stmt->BindInt(first_free + 1, offset > 0 ? offset : 0);
  }
  std::vector<Record> out;
  // The limit is only a hint for the allocation, capped at 1000 so that a huge limit with few
  // matches does not reserve memory for rows that never come.
  if (limit > 0) out.reserve(static_cast<size_t>(std::min(limit, 1000)));
  int rc;
  while ((rc = read.stmt->Step()) == SQLITE_ROW) out.push_back(ReadRecord(state, *read.stmt));
  // The loop ends on any code but a row, so DONE has to be told apart from an error; without this
  // check a read that broke off halfway would pass for a short but complete list.
  if (rc != SQLITE_DONE) return util::Fail(SqliteError(read.lease->conn()->db(), rc, "find records"));
  return out;
}

// Steps a prepared list read to the end, each row handed to visit as a view.
util::Status VisitRows(const CollectionState& state, BoundRead& read,
                       const std::function<void(const RowView&)>& visit) {
  // One view serves the whole loop because it reads from the statement's current row. After the
  // next Step it shows another row, so visit must copy whatever it wants to keep.
  const RowView row(*state.collection, read.stmt->get());
  int rc;
  while ((rc = read.stmt->Step()) == SQLITE_ROW) visit(row);
  if (rc != SQLITE_DONE) return util::Fail(SqliteError(read.lease->conn()->db(), rc, "find records"));
  return util::Ok();
}

// Builds the conflict error from SQLite's own message, naming the fields but not the table: a
// failure on users.email, users.name gives "email, name: value must be unique". The message
// describes the connection's latest failure, so this has to run before another call on that
// connection, with the write lock still held.
util::Error ConflictError(sqlite3* db, std::string_view collection) {
  // "UNIQUE constraint failed: table.a, table.b"
  std::string_view msg = sqlite3_errmsg(db);
  std::string fields;
  if (auto p = msg.find("failed: "); p != std::string_view::npos) {
    // 8 is the length of "failed: ", so the split starts at the first table.column pair.
    for (const std::string& part : util::Split(msg.substr(p + 8), ',')) {
      std::string_view name = util::TrimSpace(part);
      if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
      if (!fields.empty()) fields += ", ";
      fields += name;
    }
  }
  // Keeps the error readable when the message has another shape and no field name could be taken
  // from it.
  if (fields.empty()) fields = "record";
  return util::Wrapf(util::Error(fields + ": value must be unique", ErrorKind::kConflict), "validate {}", collection);
}

// Joins the values for the error text of a select field: a and b become "a", "b". An empty list
// gives an empty text.
std::string QuotedList(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    if (!out.empty()) out += ", ";
    out += "\"" + v + "\"";
  }
  return out;
}

// A rough shape test, not a full address check: exactly one @ with at least one character on each
// side, and no spaces or control characters. a@b passes; @b, a@ and a@b@c do not.
bool LooksLikeEmail(std::string_view s) {
  auto at = s.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= s.size()) return false;
  for (char c : s) {
    // The cast matters where char is signed: bytes of non-ASCII UTF-8 characters would otherwise
    // be negative and be rejected as control characters.
    if (static_cast<unsigned char>(c) <= ' ') return false;
  }
  return s.find('@', at + 1) == std::string_view::npos;
}

// Accepts 1 to 64 ASCII letters, digits, underscores or hyphens. The ranges are spelled out so
// that the result does not depend on the locale.
bool IsValidRecordId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Checks every field; normalises dates to the store form. Returns the
// problems joined by "; ", empty when the record is valid.
std::string Validate(Record& r) {
  // A field that fails its type check continues past the required check at the end of the loop, so
  // one bad value is not also reported as blank. Problems of different fields are collected, not
  // just the first.
  const Collection& c = r.collection();
  std::string problems;
  auto add = [&](const Field& f, std::string_view what) {
    if (!problems.empty()) problems += "; ";
    problems += f.name;
    problems += ": ";
    problems += what;
  };
  for (size_t i = 0; i < c.fields.size(); i++) {
    const Field& f = c.fields[i];
    const Value& v = r.ValueAt(i);
    const std::string* s = std::get_if<std::string>(&v);
    // Holds for the text-like types. Numbers and bools are not stored as strings, so their cases
    // below work out empty afresh.
    bool empty = s == nullptr || s->empty();
    switch (f.type) {
      case FieldType::kText:
        if (!empty && !util::IsValidUtf8(*s)) {
          add(f, "invalid UTF-8");
          continue;
        }
        break;
      case FieldType::kSelect:
        if (!empty && std::find(f.values.begin(), f.values.end(), *s) == f.values.end()) {
          add(f, "value must be one of " + QuotedList(f.values));
          continue;
        }
        break;
      case FieldType::kDate:
        if (!empty) {
          auto t = util::ParseStoreTime(*s);
          if (!t) {
            add(f, "invalid date");
            continue;
          }
          std::string normal = util::FormatStoreTime(*t);
          // Writes only when the text differs, because SetValueAt marks the field as changed and
          // an update would then write a date that is already in store form. It replaces the
          // string s points to, so s must not be used after this.
          if (normal != *s) r.SetValueAt(i, std::move(normal));
        }
        break;
      case FieldType::kJson:
        if (!empty) {
          if (!nlohmann::json::accept(*s)) {
            add(f, "invalid JSON");
            continue;
          }
          // A document that is just null counts as blank, so it does not satisfy a required JSON
          // field, though it is valid JSON.
          if (util::TrimSpace(*s) == "null") empty = true;
        }
        break;
      case FieldType::kNumber: {
        const double* d = std::get_if<double>(&v);
        // NaN and infinities have no JSON form, and SQLite stores NaN as NULL, so they are stopped
        // before the write.
        if (d != nullptr && !std::isfinite(*d)) {
          add(f, "invalid number");
          continue;
        }
        // Zero counts as blank: a required number field rejects 0 just as it rejects a value never
        // set.
        empty = d == nullptr || *d == 0;
        break;
      }
      case FieldType::kBool: {
        const bool* b = std::get_if<bool>(&v);
        // False counts as blank, so a required bool field can only be saved as true.
        empty = b == nullptr || !*b;
        break;
      }
    }
    if (f.required && empty) add(f, "cannot be blank");
  }
  if (c.type == "auth") {
    const Field* email = c.FindField("email");
    std::string e = r.GetString("email");
    if (email && !e.empty() && !LooksLikeEmail(e)) add(*email, "invalid email address");
    const Field* pw = c.FindField("password");
    // Checked even when the field is not marked required, so an auth record without a password
    // cannot be saved. An empty email, in contrast, is left to the field's own required flag.
    if (pw && r.GetString("password").empty()) add(*pw, "cannot be blank");
  }
  return problems;
}

// Writes an unset value as the type's zero value, except JSON, where unset or empty becomes NULL.
// Texts are bound in place, so the record must not change between this call and the end of the
// statement.
void BindRecordValue(Stmt& stmt, int pos, const Field& f, const Value& v) {
  switch (f.type) {
    case FieldType::kNumber: {
      const double* d = std::get_if<double>(&v);
      stmt.BindDouble(pos, d ? *d : 0);
      break;
    }
    case FieldType::kBool: {
      const bool* b = std::get_if<bool>(&v);
      stmt.BindInt(pos, b && *b ? 1 : 0);
      break;
    }
    case FieldType::kJson: {
      const std::string* s = std::get_if<std::string>(&v);
      if (s == nullptr || s->empty()) {
        stmt.BindNull(pos);
      } else {
        stmt.BindTextStatic(pos, *s);
      }
      break;
    }
    default: {
      const std::string* s = std::get_if<std::string>(&v);
      stmt.BindTextStatic(pos, s ? std::string_view(*s) : std::string_view());
      break;
    }
  }
}

}  // namespace

// Column 0 is the id; field i is column i + 1 (the select list's order).
std::string_view RowView::Id() const { return Text(-1); }

// The text must be fetched before its length: sqlite3_column_text may convert the value, and
// sqlite3_column_bytes then gives the size of the converted form. The view points into SQLite's
// memory and ends with the next Step or another conversion of the column. NULL reads as an empty
// view.
std::string_view RowView::Text(int field) const {
  const unsigned char* p = sqlite3_column_text(stmt_, field + 1);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, field + 1)));
}

double RowView::Number(int field) const { return sqlite3_column_double(stmt_, field + 1); }

bool RowView::Bool(int field) const { return sqlite3_column_int(stmt_, field + 1) != 0; }

// Creates the record in memory only; nothing reaches the database and no id is chosen until Save.
util::Result<Record> App::NewRecord(std::string_view collection) const {
  auto s = impl_->StateOrError(collection);
  if (!s) return util::Fail(s.error());
  return Record((*s)->collection);
}

util::Result<Record> App::FindRecordById(std::string_view collection, std::string_view id) const {
  auto s = impl_->StateOrError(collection);
  if (!s) return util::Fail(s.error());
  const CollectionState& state = **s;
  // Declared before the statement so that the statement ends first, while its connection is still
  // leased.
  ReadLease lease(*impl_, ReadClass::kShort);
  if (!lease.conn()) return util::Fail(lease.error());
  auto stmt = lease.conn()->Prepare(state.find_by_id);
  if (!stmt) return util::Fail(stmt.error());
  stmt->BindTextStatic(1, id);
  int rc = stmt->Step();
  // ReadRecord copies the texts out of the row, so the result stays valid after the statement and
  // the lease end here.
  if (rc == SQLITE_ROW) return ReadRecord(state, *stmt);
  if (rc == SQLITE_DONE) {
    return util::Fail(util::Errorf(ErrorKind::kNotFound, "{} record {} not found", state.collection->name, id));
  }
  return util::Fail(SqliteError(lease.conn()->db(), rc, "find record"));
}

util::Result<Record> App::FindFirstRecordByFilter(std::string_view collection, std::string_view filter,
                                                  const Params& params) const {
  auto s = impl_->StateOrError(collection);
  if (!s) return util::Fail(s.error());
  const CollectionState& state = **s;
  BoundRead read;
  if (auto st = PrepareRead(*impl_, state, QueryKind::kFirst, filter, "", params, {}, &read); !st) {
    return util::Fail(st.error());
  }
  // One step is enough, since only the first row is wanted; with no sort passed, which match comes
  // first is up to the query.
  int rc = read.stmt->Step();
  if (rc == SQLITE_ROW) return ReadRecord(state, *read.stmt);
  if (rc == SQLITE_DONE) {
    return util::Fail(util::Errorf(ErrorKind::kNotFound, "no {} record matches the filter", state.collection->name));
  }
  return util::Fail(SqliteError(read.lease->conn()->db(), rc, "find record"));
}

util::Result<std::vector<Record>> App::FindRecordsByFilter(std::string_view collection, std::string_view filter,
                                                           std::string_view sort, int limit, int offset,
                                                           const Params& params) const {
  auto s = impl_->StateOrError(collection);
  if (!s) return util::Fail(s.error());
  const CollectionState& state = **s;
  // An offset alone also needs the page query, since the plain list has no positions for limit and
  // offset. Zero or negative values for both mean the whole list.
  const bool paged = limit > 0 || offset > 0;
  BoundRead read;
  if (auto st = PrepareRead(*impl_, state, paged ? QueryKind::kPage : QueryKind::kList, filter, sort, params, {},
                            &read);
      !st) {
    return util::Fail(st.error());
  }
  return ReadAll(state, read, static_cast<int>(read.query->filter.args.size()) + 1, limit, offset, paged);
}

util::Result<int64_t> App::CountRecords(std::string_view collection, std::string_view filter,
                                        const Params& params) const {
  auto s = impl_->StateOrError(collection);
  if (!s) return util::Fail(s.error());
  BoundRead read;
  if (auto st = PrepareRead(*impl_, **s, QueryKind::kCount, filter, "", params, {}, &read); !st) {
    return util::Fail(st.error());
  }
  int rc = read.stmt->Step();
  // Even DONE is an error here: a count of nothing has to arrive as a row holding 0, not as an
  // absent row.
  if (rc != SQLITE_ROW) return util::Fail(SqliteError(read.lease->conn()->db(), rc, "count records"));
  return read.stmt->ColumnInt(0);
}

util::Result<std::vector<Record>> App::FindRecordsBySql(std::string_view collection, std::string_view where,
                                                        std::string_view sort, int limit,
                                                        const SqlArgs& args) const {
  auto s = impl_->StateOrError(collection);
  if (!s) return util::Fail(s.error());
  const CollectionState& state = **s;
  // There is no offset parameter, so only a positive limit selects the page query, and ReadAll
  // gets 0 as the offset.
  const bool paged = limit > 0;
  BoundRead read;
  if (auto st = PrepareRead(*impl_, state, paged ? QueryKind::kSqlPage : QueryKind::kSqlList, where, sort, {},
                            args, &read);
      !st) {
    return util::Fail(st.error());
  }
  return ReadAll(state, read, static_cast<int>(args.size()) + 1, limit, 0, paged);
}

// Builds one Record at a time instead of a vector, so memory does not grow with the number of
// rows. Each Record is a temporary that ends when visit returns, and visit runs with the lease and
// the statement still open.
util::Status App::VisitRecordsBySql(std::string_view collection, std::string_view where, std::string_view sort,
                                    const std::function<void(const Record&)>& visit, const SqlArgs& args) const {
  auto s = impl_->StateOrError(collection);
  if (!s) return util::Fail(s.error());
  const CollectionState& state = **s;
  BoundRead read;
  if (auto st = PrepareRead(*impl_, state, QueryKind::kSqlList, where, sort, {}, args, &read); !st) {
    return util::Fail(st.error());
  }
  int rc;
  while ((rc = read.stmt->Step()) == SQLITE_ROW) visit(ReadRecord(state, *read.stmt));
  if (rc != SQLITE_DONE) return util::Fail(SqliteError(read.lease->conn()->db(), rc, "find records"));
  return util::Ok();
}

// Skips building Records: visit reads columns straight from the statement, so the texts it gets
// last only for the current row.
util::Status App::VisitRowsBySql(std::string_view collection, std::string_view where, std::string_view sort,
                                 const std::function<void(const RowView&)>& visit, const SqlArgs& args) const {
  auto s = impl_->StateOrError(collection);
  if (!s) return util::Fail(s.error());
  const CollectionState& state = **s;
  BoundRead read;
  if (auto st = PrepareRead(*impl_, state, QueryKind::kSqlList, where, sort, {}, args, &read); !st) {
    return util::Fail(st.error());
  }
  return VisitRows(state, read, visit);
}

util::Status App::VisitRowsByFilter(std::string_view collection, std::string_view filter, std::string_view sort,
                                    int limit, const std::function<void(const RowView&)>& visit,
                                    const Params& params) const {
  auto s = impl_->StateOrError(collection);
  if (!s) return util::Fail(s.error());
  const CollectionState& state = **s;
  const bool paged = limit > 0;
  BoundRead read;
  if (auto st = PrepareRead(*impl_, state, paged ? QueryKind::kPage : QueryKind::kList, filter, sort, params, {},
                            &read);
      !st) {
    return util::Fail(st.error());
  }
  // The page query expects both positions, so the offset is bound as 0 even though the caller
  // cannot choose one.
  if (paged) {
    const int first_free = static_cast<int>(read.query->filter.args.size()) + 1;
    read.stmt->BindInt(first_free, limit);
    read.stmt->BindInt(first_free + 1, 0);
  }
  return VisitRows(state, read, visit);
}

util::Result<int64_t> App::CountRecordsBySql(std::string_view collection, std::string_view where,
                                             const SqlArgs& args) const {
  auto s = impl_->StateOrError(collection);
  if (!s) return util::Fail(s.error());
  BoundRead read;
  if (auto st = PrepareRead(*impl_, **s, QueryKind::kSqlCount, where, "", {}, args, &read); !st) {
    return util::Fail(st.error());
  }
  int rc = read.stmt->Step();
  if (rc != SQLITE_ROW) return util::Fail(SqliteError(read.lease->conn()->db(), rc, "count records"));
  return read.stmt->ColumnInt(0);
}

util::Result<Record> App::FindAuthRecordByEmail(std::string_view collection, std::string_view email) const {
  auto s = impl_->StateOrError(collection);
  if (!s) return util::Fail(s.error());
  const CollectionState& state = **s;
  // The second test catches an auth collection for which no email query was built, so an empty
  // statement is never prepared.
  if (state.collection->type != "auth" || state.find_by_email.sql().empty()) {
    return util::Fail(util::Errorf(ErrorKind::kInvalid, "{} is not an auth collection", state.collection->name));
  }
  ReadLease lease(*impl_, ReadClass::kShort);
  if (!lease.conn()) return util::Fail(lease.error());
  // The queries run in order on one lease, and the second only when the first finds no row. A
  // match of the first therefore wins over one that only the second would find.
  for (const SqlText* q : {&state.find_by_email, &state.find_by_email_ci}) {
    auto stmt = lease.conn()->Prepare(*q);
    if (!stmt) return util::Fail(stmt.error());
    stmt->BindTextStatic(1, email);
    int rc = stmt->Step();
    if (rc == SQLITE_ROW) return ReadRecord(state, *stmt);
    if (rc != SQLITE_DONE) return util::Fail(SqliteError(lease.conn()->db(), rc, "find auth record"));
  }
  return util::Fail(util::Errorf(ErrorKind::kNotFound, "no {} record with that email", state.collection->name));
}

util::Status App::Save(Record& record) { return SaveRecord(record, true); }

util::Status App::SaveKeepingTimestamps(Record& record) { return SaveRecord(record, false); }

// Runs in a fixed order: move the record to the current collection, settle the id, validate, stamp
// dates, write under the lock, then mark the record as saved. Changes made before the write land
// in the caller's record, even if the write then fails.
util::Status App::SaveRecord(Record& record, bool touch_timestamps) {
  auto s = impl_->StateOrError(record.collection().name);
  if (!s) return util::Fail(s.error());
  const CollectionState& state = **s;
  // Refers to the current collection held by state, not to the record's own, so it stays valid
  // when record is replaced below.
  const Collection& c = *state.collection;
  if (state.collection.get() != record.collection_ptr().get()) {
    // Saved after the collection changed: carry the values over by name.
    Record upgraded(state.collection);
    const Collection& from = record.collection();
    for (size_t i = 0; i < c.fields.size(); i++) {
      int j = from.FieldIndex(c.fields[i].name);
      if (j >= 0) upgraded.SetValueAt(i, record.ValueAt(static_cast<size_t>(j)));
    }
    if (record.IsNew()) {
      upgraded.SetId(record.Id());
    } else {
      upgraded.MarkSaved(record.Id());
      // The first pass copied values with SetValueAt and MarkSaved then cleared the flags. Setting
      // the changed fields once more restores just their flags, so the update still writes what
      // the caller changed and leaves fields new to the collection alone.
      for (size_t i = 0; i < c.fields.size(); i++) {
        int j = from.FieldIndex(c.fields[i].name);
        if (j >= 0 && record.IsChanged(static_cast<size_t>(j))) {
          upgraded.SetValueAt(i, record.ValueAt(static_cast<size_t>(j)));
        }
      }
    }
    record = std::move(upgraded);
  }
  const bool is_new = record.IsNew();
  // The id stays in this local until the write succeeds, so a new record whose save fails does not
  // appear to have been given one. The statement also binds this string, which is moved away only
  // after the statement has ended.
  std::string id = record.Id();
  if (is_new && id.empty()) id = util::RandomAlnum(15);
  if (!IsValidRecordId(id)) {
    return util::Fail(util::Wrapf(util::Error("id: invalid record id", ErrorKind::kInvalid), "validate {}", c.name));
  }
  if (c.type == "auth") {
    int t = c.FieldIndex("tokenKey");
    // Fills only an empty key, so saving an existing record keeps the key it has. It runs before
    // Validate, so a required tokenKey does not fail as blank.
    if (t >= 0 && record.GetString("tokenKey").empty()) record.SetValueAt(static_cast<size_t>(t), util::RandomAlnum(50));
  }
  std::string problems = Validate(record);
  if (!problems.empty()) {
    return util::Fail(util::Wrapf(util::Error(std::move(problems), ErrorKind::kInvalid), "validate {}", c.name));
  }

  // Automatic dates: created on insert, updated on every save (or only when
  // empty when the caller keeps its own timestamps).
  std::string now = util::FormatStoreTime(util::Now());
  std::vector<std::pair<size_t, Value>> saved_dates;  // restored on failure
  auto stamp = [&](std::string_view name, bool always) {
    int i = c.FieldIndex(name);
    // The name alone is not enough: a field called created or updated that IsAutoDate rejects
    // keeps whatever the caller put there.
    if (i < 0 || !IsAutoDate(c.fields[i], name)) return;
    const auto* cur = std::get_if<std::string>(&record.ValueAt(i));
    if (!always && cur && !cur->empty()) return;
    // Copies the old value before the next line overwrites it. After that line cur no longer
    // points at a usable string.
    saved_dates.emplace_back(i, record.ValueAt(i));
    record.SetValueAt(i, now);
  };
  if (is_new) stamp("created", touch_timestamps);
  stamp("updated", touch_timestamps);

  util::Status result;
  // Declared outside the block so that the SQL text outlives the statement prepared from it.
  std::shared_ptr<const SqlText> update_sql;
  {
    // Covers more than the step: the change count and the error message belong to the shared
    // connection, and another writer could overwrite them before they are read. The statement is
    // declared after the lock and so ends before it is released.
    std::lock_guard lock(impl_->write_mu);
    Connection& w = *impl_->writer;
    const size_t n = c.fields.size();
    util::Result<Stmt> stmt;
    if (is_new) {
      stmt = w.Prepare(state.insert);
      if (!stmt) return util::Fail(stmt.error());
      stmt->BindTextStatic(1, id);
      // Position 1 is the id, so field 0 goes to position 2. An insert writes every field, set or
      // not.
      for (size_t i = 0; i < n; i++) BindRecordValue(*stmt, static_cast<int>(i) + 2, c.fields[i], record.ValueAt(i));
    } else {
      // Only the fields set since the record was read are written.
      std::string changed(n, '0');
      for (size_t i = 0; i < n; i++) {
        if (record.IsChanged(i)) changed[i] = '1';
      }
      // The mask of one character per field picks the statement. With three fields and only the
      // second changed it is 010: that field is bound at position 1 and the id at 2. The binding
      // loop must read the same mask, or values would land in the wrong columns.
      update_sql = state.UpdateFor(changed);
      stmt = w.Prepare(*update_sql);
      if (!stmt) return util::Fail(stmt.error());
      int pos = 1;
      for (size_t i = 0; i < n; i++) {
        if (changed[i] == '1') BindRecordValue(*stmt, pos++, c.fields[i], record.ValueAt(i));
      }
      stmt->BindTextStatic(pos, id);
    }
    int rc = stmt->Step();
    if (rc == SQLITE_DONE) {
      // An UPDATE that matches no row is a success to SQLite, so the change count is what shows
      // that the record is gone, for example deleted since it was read.
      if (!is_new && w.Changes() == 0) {
        result = util::Fail(util::Errorf(ErrorKind::kNotFound, "{} record {} not found", c.name, id));
      }
    } else if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
      // These are extended result codes, which separate a duplicate value or id from other
      // constraint failures; those take the general branch below.
      result = util::Fail(ConflictError(w.db(), c.name));
    } else {
      result = util::Fail(SqliteError(w.db(), rc, fmt::format("write {}", c.name)));
    }
  }
  if (!result) {
    // Puts back the dates the record had before stamping, so after a failed step it does not show
    // a time at which nothing was saved.
    for (auto& [i, v] : saved_dates) record.SetValueAt(i, std::move(v));
    return result;
  }
  // Clears the changed flags and makes the record an existing one, so the next Save updates it
  // instead of inserting it again.
  record.MarkSaved(std::move(id));
  impl_->BumpWriteGeneration(c.name);
  return util::Ok();
}

// The record itself is not altered and still counts as saved; saving it afterwards runs an update
// that matches no row and reports not found.
util::Status App::Delete(const Record& record) {
  auto s = impl_->StateOrError(record.collection().name);
  if (!s) return util::Fail(s.error());
  const CollectionState& state = **s;
  if (record.IsNew() || record.Id().empty()) {
    return util::Fail(util::Errorf(ErrorKind::kNotFound, "delete {}: record not saved", state.collection->name));
  }
  std::lock_guard lock(impl_->write_mu);
  Connection& w = *impl_->writer;
  auto stmt = w.Prepare(state.remove);
  if (!stmt) return util::Fail(stmt.error());
  stmt->BindTextStatic(1, record.Id());
  int rc = stmt->Step();
  if (rc != SQLITE_DONE) return util::Fail(SqliteError(w.db(), rc, fmt::format("delete {}", state.collection->name)));
  // Deleting a missing id is no error to SQLite, so a second delete of the same record is
  // recognised by the change count.
  if (w.Changes() == 0) {
    return util::Fail(util::Errorf(ErrorKind::kNotFound, "{} record {} not found", state.collection->name, record.Id()));
  }
  // Reached only when a row was removed, so failed deletes and unknown ids do not count as writes.
  impl_->BumpWriteGeneration(state.collection->name);
  return util::Ok();
}

uint64_t App::WriteGeneration() const { return impl_->write_generation.load(std::memory_order_acquire); }

uint64_t App::WriteGeneration(std::string_view collection) const { return impl_->CollectionGeneration(collection); }

}  // namespace lorvane::recordbase
