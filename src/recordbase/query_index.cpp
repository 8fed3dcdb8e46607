// App::EnsureQueryIndex: indexes the program defines in SQL beside the
// collections' schema indexes.
#include <fmt/format.h>

#include "recordbase/app.h"
#include "recordbase/app_impl.h"
#include "recordbase/schema.h"
#include "util/strings.h"

namespace lorvane::recordbase {
namespace {

using util::ErrorKind;

bool IsValidIndexName(std::string_view name) {
  // Holds for the plain name before quoting: 1 to 64 ASCII letters, digits or underscores. A
  // leading digit is accepted, as the name is quoted in the SQL.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Index names are global in SQLite and compared ignoring case.
bool HasIndexNamed(const Collection& c, std::string_view name) {
  for (const Index& ix : c.indexes) {
    if (util::ToLowerAscii(ix.name) == util::ToLowerAscii(name)) return true;
  }
  return false;
}

}  // namespace

// Brings the index in line with the given definition: it does nothing when the same one exists,
// replaces a different one on the same table, and refuses a name in use elsewhere.
util::Status App::EnsureQueryIndex(std::string_view collection, std::string_view name,
                                 std::string_view columns, std::string_view where) {
  auto fail = [&](util::Error e) { return util::Fail(util::Wrapf(std::move(e), "query index {}", name)); };
  auto state = impl_->StateOrError(collection);
  if (!state) return fail(state.error());
  if (!IsValidIndexName(name) || columns.empty() || columns.find(';') != std::string_view::npos ||
      where.find(';') != std::string_view::npos) {
    return fail(util::Error("invalid definition", ErrorKind::kInvalid));
  }
  const Collection& c = *(*state)->collection;
  for (const Collection& other : ListCollections()) {
    // Without this check, an index of the collection's own schema with that name would be taken
    // for an older definition below and dropped.
    if (HasIndexNamed(other, name)) return fail(util::Error("name of a collection index", ErrorKind::kConflict));
  }
  std::string sql = fmt::format("CREATE INDEX {} ON {} ({})", QuoteIdent(name), QuoteIdent(c.name), columns);
  if (!where.empty()) sql += fmt::format(" WHERE {}", where);

  // Held to the end, so that the lookup, the drop and the creation are one step for other users of
  // the writer.
  std::lock_guard lock(impl_->write_mu);
  Connection& w = *impl_->writer;
  auto existing = w.PrepareOnce("SELECT tbl_name, sql FROM sqlite_master WHERE type = 'index' AND name = ?");
  if (!existing) return fail(existing.error());
  existing->BindText(1, name);
  bool present = false;
  if (existing->Step() == SQLITE_ROW) {
    if (util::ToLowerAscii(existing->ColumnText(0)) != util::ToLowerAscii(c.name)) {
      return fail(util::Errorf(ErrorKind::kConflict, "used by {}", existing->ColumnText(0)));
    }
    // SQLite keeps the text of the statement, so definitions are compared as strings. Even a
    // changed space in columns or where leads to a rebuild.
    present = existing->ColumnText(1) == sql;
    // The lookup statement is released before the drop, since SQLite refuses to drop an index
    // while a read is still open on the connection.
    if (!present) {
      *existing = Stmt();
      if (auto st = w.Exec("DROP INDEX " + QuoteIdent(name)); !st) return fail(st.error());
    }
  }
  *existing = Stmt();
  if (present) return util::Ok();
  auto created = w.Exec(sql);
  // fetch_add returns the old value, so from 7 the writer is given 8. This runs before the result
  // is examined, because the drop may have changed the schema even when the creation failed.
  w.MatchSchemaGeneration(impl_->schema_generation.fetch_add(1) + 1);
  if (auto st = std::move(created); !st) {
    // These two kinds say nothing about the definition and are passed on as they are. Any other
    // failure is put down to the caller's SQL.
    if (st.error().Is(ErrorKind::kIO) || st.error().Is(ErrorKind::kTimeout)) return fail(st.error());
    return fail(util::Error::Wrap("invalid definition", util::Error(st.error().text(), ErrorKind::kInvalid)));
  }
  return util::Ok();
}

}  // namespace lorvane::recordbase
