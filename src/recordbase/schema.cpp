/*
 * Checks collection definitions, converts them to and from JSON, and renders fields as SQL
 * columns. Reading and checking are separate steps: SchemaFromJson takes names as they come, so
 * the naming rules hold only once ValidateCollection has passed. Reserved names and duplicates are
 * compared in lower case, while field types and automatic dates are matched exactly. Nothing is
 * kept between calls, and the first failure ends a parse or a check.
 */
#include "recordbase/schema.h"

#include <set>

#include <nlohmann/json.hpp>

#include "util/strings.h"

namespace lorvane::recordbase {
namespace {

// The underscore names pass IsValidIdentifier, so this check is what keeps them from being used.
// SQLite itself refuses to create tables whose names start with sqlite_, in upper or lower case.
bool IsReservedCollectionName(std::string_view name) {
  std::string lower = util::ToLowerAscii(name);
  return lower == "_collections" || lower == "_params" || lower == "_logs" ||
         util::StartsWith(lower, "sqlite_");
}

// A column called rowid, oid or _rowid_ would hide SQLite's built-in alias for the row key.
bool IsReservedFieldName(std::string_view name) {
  std::string lower = util::ToLowerAscii(name);
  return lower == "id" || lower == "rowid" || lower == "oid" || lower == "_rowid_";
}

Field SystemField(std::string name, FieldType type, bool hidden = false) {
  Field f;
  f.name = std::move(name);
  f.type = type;
  f.system = true;
  f.hidden = hidden;
  return f;
}

}  // namespace

// Explicit ranges keep the result independent of the locale and reject the bytes of non-ASCII
// letters: "a9" passes, "9a" and "é" fail. The empty test has to come before name[0] is read.
bool IsValidIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The name a"b becomes "a""b", which SQL reads back as one identifier.
std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Compares with the spellings that SchemaToJson writes, case included. A new field type has to be
// added to this list too, or a stored schema using it is refused as unknown.
std::optional<FieldType> ParseFieldType(std::string_view name) {
  for (FieldType t : {FieldType::kText, FieldType::kNumber, FieldType::kBool, FieldType::kDate,
                      FieldType::kSelect, FieldType::kJson}) {
    if (FieldTypeName(t) == name) return t;
  }
  return std::nullopt;
}

// SQLite rejects ALTER TABLE ADD COLUMN with NOT NULL unless a non-null default is given, so each
// NOT NULL column here carries one; existing rows then read as that default.
std::string ColumnDefinition(const Field& field) {
  std::string col = QuoteIdent(field.name);
  switch (field.type) {
    case FieldType::kNumber:
      return col + " REAL NOT NULL DEFAULT 0";
    case FieldType::kBool:
      return col + " INTEGER NOT NULL DEFAULT 0";
    case FieldType::kJson:
      return col + " TEXT";
    case FieldType::kText:
    case FieldType::kDate:
    case FieldType::kSelect:
      break;
  }
  return col + " TEXT NOT NULL DEFAULT ''";
}

std::string SchemaToJson(const Collection& c) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const Field& f : c.fields) {
    nlohmann::ordered_json j;
    j["name"] = f.name;
    j["type"] = FieldTypeName(f.type);
    j["required"] = f.required;
    j["system"] = f.system;
    j["hidden"] = f.hidden;
    if (f.type == FieldType::kSelect) j["values"] = f.values;
    fields.push_back(std::move(j));
  }
  nlohmann::ordered_json indexes = nlohmann::ordered_json::array();
  for (const Index& ix : c.indexes) {
    // Each inner pair begins with a string, so nlohmann::json builds an object here, not an array
    // of arrays.
    indexes.push_back({{"name", ix.name}, {"columns", ix.columns}, {"unique", ix.unique}});
  }
  nlohmann::ordered_json out;
  out["fields"] = std::move(fields);
  out["indexes"] = std::move(indexes);
  return out.dump();
}

// Replaces only the fields and indexes of c; its name and type stay. Use c only after success: an
// error in a later entry leaves the entries read before it.
util::Status SchemaFromJson(std::string_view text, Collection* c) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    // Cleared after parsing, so text that is not JSON leaves c as it was.
    c->fields.clear();
    c->indexes.clear();
    for (const auto& jf : j.at("fields")) {
      Field f;
      f.name = jf.at("name").get<std::string>();
      auto type = ParseFieldType(jf.at("type").get<std::string>());
      if (!type) return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "field {}: unknown type", f.name));
      f.type = *type;
      // A missing flag reads as false, but one of the wrong JSON type throws and ends in the catch
      // below.
      f.required = jf.value("required", false);
      f.system = jf.value("system", false);
      f.hidden = jf.value("hidden", false);
      if (jf.contains("values")) f.values = jf.at("values").get<std::vector<std::string>>();
      c->fields.push_back(std::move(f));
    }
    if (j.contains("indexes")) {
      for (const auto& ji : j.at("indexes")) {
        Index ix;
        ix.name = ji.at("name").get<std::string>();
        ix.columns = ji.at("columns").get<std::vector<std::string>>();
        ix.unique = ji.value("unique", false);
        c->indexes.push_back(std::move(ix));
      }
    }
  } catch (const std::exception& e) {
    // Malformed text, missing required keys and wrong value types all arrive here as exceptions.
    return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "invalid stored schema: {}", e.what()));
  }
  return util::Ok();
}

util::Status ValidateCollection(const Collection& c) {
  using util::ErrorKind;
  if (!IsValidIdentifier(c.name)) {
    return util::Fail(util::Errorf(ErrorKind::kInvalid, "invalid collection name \"{}\"", c.name));
  }
  if (IsReservedCollectionName(c.name)) {
    return util::Fail(util::Errorf(ErrorKind::kInvalid, "collection name \"{}\" is reserved", c.name));
  }
  // AppendSystemFields compares with "auth" exactly, so "Auth" must fail here instead of passing
  // as a collection without sign-in fields.
  if (c.type != "base" && c.type != "auth") {
    return util::Fail(util::Errorf(ErrorKind::kInvalid, "invalid collection type \"{}\"", c.type));
  }
  std::set<std::string> seen;  // lower case: SQLite column names ignore case
  for (const Field& f : c.fields) {
    if (!IsValidIdentifier(f.name)) {
      return util::Fail(util::Errorf(ErrorKind::kInvalid, "invalid field name \"{}\"", f.name));
    }
    if (IsReservedFieldName(f.name)) {
      return util::Fail(util::Errorf(ErrorKind::kInvalid, "field name \"{}\" is reserved", f.name));
    }
    // insert() reports false for a name already present, so "Title" after "title" is a duplicate.
    if (!seen.insert(util::ToLowerAscii(f.name)).second) {
      return util::Fail(util::Errorf(ErrorKind::kInvalid, "duplicate field \"{}\"", f.name));
    }
    if (f.type == FieldType::kSelect && f.values.empty()) {
      return util::Fail(util::Errorf(ErrorKind::kInvalid, "select field \"{}\" has no values", f.name));
    }
  }
  std::set<std::string> index_names;
  for (const Index& ix : c.indexes) {
    if (!IsValidIdentifier(ix.name) || util::StartsWith(util::ToLowerAscii(ix.name), "sqlite_")) {
      return util::Fail(util::Errorf(ErrorKind::kInvalid, "invalid index name \"{}\"", ix.name));
    }
    if (!index_names.insert(util::ToLowerAscii(ix.name)).second) {
      return util::Fail(util::Errorf(ErrorKind::kInvalid, "duplicate index \"{}\"", ix.name));
    }
    if (ix.columns.empty()) {
      return util::Fail(util::Errorf(ErrorKind::kInvalid, "index \"{}\" has no columns", ix.name));
    }
    for (const std::string& col : ix.columns) {
      // No field can be called id, so that column is accepted by name. An index on created needs
      // the field to be in c already, declared or added by AppendSystemFields.
      if (col != "id" && c.FindField(col) == nullptr) {
        return util::Fail(
            util::Errorf(ErrorKind::kInvalid, "index \"{}\": unknown field \"{}\"", ix.name, col));
      }
    }
  }
  return util::Ok();
}

// Each field is looked up first, so a second call adds nothing and a declared field of the same
// name keeps its own type and flags. A base collection with just title ends up as title, created,
// updated.
void AppendSystemFields(Collection* c) {
  if (c->type == "auth") {
    if (!c->FindField("email")) {
      Field f = SystemField("email", FieldType::kText);
      f.required = true;
      c->fields.push_back(std::move(f));
    }
    if (!c->FindField("password")) c->fields.push_back(SystemField("password", FieldType::kText, true));
    if (!c->FindField("tokenKey")) c->fields.push_back(SystemField("tokenKey", FieldType::kText, true));
    if (!c->FindField("verified")) c->fields.push_back(SystemField("verified", FieldType::kBool));
  }
  if (!c->FindField("created")) c->fields.push_back(SystemField("created", FieldType::kDate));
  if (!c->FindField("updated")) c->fields.push_back(SystemField("updated", FieldType::kDate));
}

// The system flag and type are tested as well as the name, because a collection may declare its
// own field called created, which the store must not fill.
bool IsAutoDate(const Field& f, std::string_view which) {
  return f.system && f.type == FieldType::kDate && f.name == which;
}

}  // namespace lorvane::recordbase
