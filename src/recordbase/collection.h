// Collection definitions of the record store: named sets of typed fields with
// indexes. A Collection is a plain value; the App stores and upgrades it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lorvane::recordbase {

enum class FieldType {
  kText,    // TEXT, '' when unset
  kNumber,  // REAL, 0 when unset
  kBool,    // INTEGER 0/1
  kDate,    // TEXT in the store form "2006-01-02 15:04:05.000Z", '' when unset
  kSelect,  // TEXT, one of `values` or ''
  kJson,    // TEXT holding a JSON document, NULL when unset
};

std::string_view FieldTypeName(FieldType t);  // "text", "number", ...

struct Field {
  std::string name;
  FieldType type = FieldType::kText;
  bool required = false;            // a save with an empty value is rejected
  std::vector<std::string> values;  // allowed values of a select field
  bool system = false;              // automatic (created, updated, auth fields)
  bool hidden = false;              // never shown by the REST API (password hashes)
};

struct Index {
  std::string name;                  // e.g. "idx_rel_path"
  std::vector<std::string> columns;  // field names
  bool unique = false;
};

// "base" collections hold plain records; "auth" collections (the store's own
// `_superusers`) also carry email, password hash and verified fields.
struct Collection {
  std::string id;  // assigned by App::SaveCollection when empty
  std::string name;
  std::string type = "base";
  bool system = false;  // created by the store itself
  std::vector<Field> fields;
  std::vector<Index> indexes;

  const Field* FindField(std::string_view name) const;
  Field* FindField(std::string_view name);
  // Position of a field in `fields`, or -1.
  int FieldIndex(std::string_view name) const;
};

}  // namespace lorvane::recordbase
