// One record of a collection, read and written by field name. A Record is a
// plain value (copyable, not shared between threads while being changed).
// Setting or reading a field the collection lacks is a no-op / an empty value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "recordbase/collection.h"
#include "util/timefmt.h"

namespace lorvane::recordbase {

// Stored form of one field: text/date/select/json as text, number as double,
// bool as bool; monostate when never set (reads as the type's zero value).
using Value = std::variant<std::monostate, std::string, double, bool>;

class Record {
 public:
  explicit Record(std::shared_ptr<const Collection> collection);

  const std::string& Id() const { return id_; }
  // Sets the id of a record not yet saved (an empty id gets a random one).
  void SetId(std::string id) { id_ = std::move(id); }
  bool IsNew() const { return is_new_; }
  const Collection& collection() const { return *collection_; }
  const std::shared_ptr<const Collection>& collection_ptr() const { return collection_; }

  // Setters convert to the field's type: a text for a number field is parsed
  // (0 when it does not parse), a bool field takes "true"/"1" as true, a JSON
  // field takes the text as a raw JSON document (validated on save).
  void Set(std::string_view field, std::string_view value);
  void Set(std::string_view field, const char* value) { Set(field, std::string_view(value)); }
  void SetInt(std::string_view field, int64_t value);
  void SetFloat(std::string_view field, double value);
  void SetBool(std::string_view field, bool value);
  void SetDateTime(std::string_view field, util::TimePoint value);
  // JSON fields store the document; other fields take its scalar value.
  void SetRaw(std::string_view field, const nlohmann::json& value);

  // Getters convert from the stored form: GetString of a number prints it
  // without a fraction when whole, GetInt of a text parses its leading digits.
  std::string GetString(std::string_view field) const;
  int64_t GetInt(std::string_view field) const;
  double GetFloat(std::string_view field) const;
  bool GetBool(std::string_view field) const;
  // nullopt for an empty or unparsable date.
  std::optional<util::TimePoint> GetDateTime(std::string_view field) const;
  // The field as JSON: parsed document for JSON fields (null when unset),
  // string/number/bool for the others.
  nlohmann::json GetRaw(std::string_view field) const;

  // Auth collections: stores a bcrypt hash of plain in the "password" field.
  void SetPassword(std::string_view plain);
  // True when plain matches the stored hash (constant time; false when unset).
  bool ValidatePassword(std::string_view plain) const;

  // {"collectionId","collectionName","id",<fields in order>} as the REST API
  // shows it; hidden fields are left out unless include_hidden.
  nlohmann::ordered_json ToJson(bool include_hidden = false) const;

  // Raw access by field position, for the store implementation.
  const Value& ValueAt(size_t index) const { return values_[index]; }
  void SetValueAt(size_t index, Value v) {
    values_[index] = std::move(v);
    changed_[index] = true;
  }
  void MarkSaved(std::string id) {
    id_ = std::move(id);
    is_new_ = false;
    changed_.assign(changed_.size(), false);
  }
  // True when the field was set since the record was read or last saved;
  // saving a stored record writes only such fields.
  bool IsChanged(size_t index) const { return changed_[index]; }

 private:
  std::shared_ptr<const Collection> collection_;
  std::string id_;
  bool is_new_ = true;
  std::vector<Value> values_;  // parallel to collection_->fields
  std::vector<bool> changed_;  // parallel to values_
};

}  // namespace lorvane::recordbase
