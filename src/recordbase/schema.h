// Collection definitions as the store keeps them: name rules, the JSON form
// kept in `_collections`, the SQL column of each field type and the fields
// the store adds on its own. Stateless helpers, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "recordbase/collection.h"
#include "util/error.h"

namespace lorvane::recordbase {

// ^[A-Za-z_][A-Za-z0-9_]*$, at most 64 characters.
bool IsValidIdentifier(std::string_view name);
// The name in double quotes, any double quote doubled.
std::string QuoteIdent(std::string_view name);

std::optional<FieldType> ParseFieldType(std::string_view name);

// Column definition for CREATE TABLE / ALTER TABLE ADD COLUMN:
// text/select/date TEXT NOT NULL DEFAULT '', number REAL NOT NULL DEFAULT 0,
// bool INTEGER NOT NULL DEFAULT 0, json TEXT (NULL when unset).
std::string ColumnDefinition(const Field& field);

// {"fields":[...],"indexes":[...]}, the stored form of a collection's schema.
std::string SchemaToJson(const Collection& c);
// Fills c.fields and c.indexes from the stored form; kInvalid when it does
// not parse.
util::Status SchemaFromJson(std::string_view text, Collection* c);

// Checks names, types, duplicates and index columns (kInvalid naming the
// offending part).
util::Status ValidateCollection(const Collection& c);

// Appends the automatic fields that are missing: for auth collections email,
// password, tokenKey and verified; for every collection created and updated.
void AppendSystemFields(Collection* c);

// True when the store fills the field itself on save (a system date field
// named created or updated).
bool IsAutoDate(const Field& f, std::string_view which);

}  // namespace lorvane::recordbase
