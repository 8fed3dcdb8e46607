// RowView: one stored record as a streamed read steps over it, read straight
// from the database's row without building a Record. Values are addressed
// by the field's position in the collection (Collection::FieldIndex) and
// read as Record would convert them. A RowView and every view it returns are
// valid only during the visit that received it; one thread at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "recordbase/collection.h"

struct sqlite3_stmt;

namespace lorvane::recordbase {

class RowView {
 public:
  RowView(const Collection& collection, sqlite3_stmt* stmt) : collection_(collection), stmt_(stmt) {}

  const Collection& collection() const { return collection_; }
  std::string_view Id() const;
  // The text of a text, select, date or JSON field ("" when unset or NULL);
  // a view into the row, valid until the visit returns.
  std::string_view Text(int field) const;
  // The value of a number field (0 when unset).
  double Number(int field) const;
  // The value of a bool field.
  bool Bool(int field) const;

 private:
  const Collection& collection_;
  sqlite3_stmt* stmt_;
};

}  // namespace lorvane::recordbase
