// The record store's filter and sort compiler. Properties: the SQL holds no
// byte of the expression (only placeholders, the collection's own quoted
// column names and fixed keywords), one bound value per placeholder, and
// every accepted filter and sort is SQL that SQLite runs.
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "recordbase/filter_compiler.h"
#include "recordbase/schema.h"

namespace {

using lorvane::recordbase::Collection;
using lorvane::recordbase::Field;
using lorvane::recordbase::FieldType;

// Built once on first use and shared: Database() makes its columns from these fields and
// OnlyFixedSql() its list of allowed names, so a field added here reaches both.
const Collection& Files() {
  static const Collection c = [] {
    Collection out;
    out.name = "files";
    auto field = [](const char* name, FieldType type) {
      Field f;
      f.name = name;
      f.type = type;
      return f;
    };
    out.fields = {field("rel_path", FieldType::kText), field("size", FieldType::kNumber),
                  field("synced", FieldType::kBool),   field("meta", FieldType::kJson),
                  field("updated", FieldType::kDate),  field("status", FieldType::kSelect)};
    return out;
  }();
  return c;
}

// One in-memory database serves the whole process. A column definition that SQLite refuses aborts
// at the first use.
sqlite3* Database() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK) std::abort();
    std::string create = "CREATE TABLE files (id TEXT PRIMARY KEY NOT NULL";
    for (const Field& f : Files().fields) create += ", " + lorvane::recordbase::ColumnDefinition(f);
    create += ")";
    if (sqlite3_exec(d, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    // C++ halves the backslashes but SQL keeps them as they are, so row a's rel_path is x%_
    // followed by two backslashes. Row b has an empty text and a NULL.
    if (sqlite3_exec(d, "INSERT INTO files (id, rel_path, meta) VALUES ('a', 'x%_\\\\', '{}'), ('b', '', NULL)",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
    return d;
  }();
  return db;
}

// Removes every occurrence of each fixed piece of SQL, longest first; what
// is left must be blanks and parentheses only.
bool OnlyFixedSql(std::string sql, bool sort) {
  // These two pieces can occur in a sort or a filter check alike; the rest of the list depends on
  // which one is checked.
  std::vector<std::string> pieces = {"\"id\"", "?"};
  for (const Field& f : Files().fields) pieces.push_back(lorvane::recordbase::QuoteIdent(f.name));
  if (sort) {
    for (const char* p : {"ORDER BY ", "rowid", " ASC", " DESC", ", "}) pieces.push_back(p);
  } else {
    for (const char* p : {"COALESCE(", ", '')", " NOT LIKE ", " LIKE ", " ESCAPE '\\'", " OR ", " AND ",
                          " = ", " != ", " >= ", " <= ", " > ", " < ",
                          "('%' || replace(replace(replace(", ", '\\', '\\\\'), '%', '\\%'), '_', '\\_') || '%')"}) {
      pieces.push_back(p);
    }
  }
  // The order matters because pieces contain each other: taking out " LIKE " before " NOT LIKE "
  // would leave a stray " NOT" and fail a correct filter.
  std::sort(pieces.begin(), pieces.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& p : pieces) {
    // A blank takes the place of each piece, and the search resumes on that blank, since the next
    // piece may begin with one. For example "id" = ? loses the name, then " = ", then the question
    // mark, and three blanks remain.
    for (size_t at = sql.find(p); at != std::string::npos; at = sql.find(p, at)) sql.replace(at, p.size(), " ");
  }
  return sql.find_first_not_of(" ()") == std::string::npos;
}

// Prepares, binds and runs SELECT ... WHERE where ORDER BY ...; true when
// SQLite took it.
bool Runs(const std::string& where, const std::vector<lorvane::recordbase::SqlValue>& args, const std::string& order) {
  std::string sql = "SELECT id FROM files";
  // An accepted filter may compile to an empty condition, and WHERE with nothing after it would be
  // a syntax error.
  if (!where.empty()) sql += " WHERE " + where;
  sql += " " + order;
  sqlite3_stmt* stmt = nullptr;
  // When preparing fails SQLite leaves stmt null, so this path has nothing to finalize.
  if (sqlite3_prepare_v2(Database(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "SQL refused: %s\n%s\n", sqlite3_errmsg(Database()), sql.c_str());
    return false;
  }
  // The bind results below are not looked at, and a placeholder without a value would silently
  // read as NULL, so a mismatch has to be caught here.
  if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(args.size())) {
    sqlite3_finalize(stmt);
    return false;
  }
  for (size_t i = 0; i < args.size(); i++) {
    // SQLite numbers its parameters from 1, the vector from 0.
    const int at = static_cast<int>(i + 1);
    if (const auto* s = std::get_if<std::string>(&args[i])) {
      sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else if (const auto* n = std::get_if<int64_t>(&args[i])) {
      sqlite3_bind_int64(stmt, at, *n);
    } else {
      sqlite3_bind_double(stmt, at, std::get<double>(args[i]));
    }
  }
  int rc;
  // The rows themselves do not matter. Stepping to the end brings out errors that arise only while
  // the expressions are evaluated, which preparing cannot show.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Collection& files = Files();

  auto sort = lorvane::recordbase::CompileSort(files, input);
  if (sort) FUZZ_CHECK(OnlyFixedSql(*sort, true));

  auto filter = lorvane::recordbase::CompileFilter(files, input);
  if (!filter) return 0;
  FUZZ_CHECK(OnlyFixedSql(filter->where, false));
  // Counting the character is enough: no name in Files() contains a question mark, and the check
  // above has ruled out foreign text.
  FUZZ_CHECK(static_cast<size_t>(std::count(filter->where.begin(), filter->where.end(), '?')) ==
             filter->args.size());
  // Every parameter the filter names, bound as text.
  lorvane::recordbase::Params params;
  // The value holds both LIKE wildcards and the escape character, so the replace() chain in the
  // SQL has something to escape. A parameter named twice is entered once, as emplace keeps the
  // first.
  for (const auto& arg : filter->args) {
    if (arg.is_param) params.emplace(arg.param, lorvane::recordbase::ParamValue(std::string("p%_\\")));
  }
  auto args = lorvane::recordbase::ResolveFilterArgs(*filter, params);
  FUZZ_CHECK(args.has_value());
  FUZZ_CHECK(Runs(filter->where, *args, sort ? *sort : std::string("ORDER BY rowid")));
  return 0;
}
