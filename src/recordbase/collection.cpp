/*
 * Names the field types and looks up a collection's fields by scanning them in order, with exact,
 * case-sensitive matching, so the first of any duplicates wins.
 */
#include "recordbase/collection.h"

namespace lorvane::recordbase {

std::string_view FieldTypeName(FieldType t) {
  switch (t) {
    case FieldType::kText:
      return "text";
    case FieldType::kNumber:
      return "number";
    case FieldType::kBool:
      return "bool";
    case FieldType::kDate:
      return "date";
    case FieldType::kSelect:
      return "select";
    case FieldType::kJson:
      return "json";
  }
  // Reached only by a value outside the enum, which is then named as text.
  return "text";
}

const Field* Collection::FindField(std::string_view field_name) const {
  for (const Field& f : fields) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

// The pointer refers into `fields`, so adding or removing fields can invalidate it.
Field* Collection::FindField(std::string_view field_name) {
  for (Field& f : fields) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

int Collection::FieldIndex(std::string_view field_name) const {
  for (size_t i = 0; i < fields.size(); i++) {
    if (fields[i].name == field_name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace lorvane::recordbase
