// Filter and sort expressions compiled to SQL. The SQL holds only `?`
// placeholders, quoted column names taken from the collection's own field
// list and fixed keywords: no text of the expression is ever spliced in.
// Stateless, safe from any thread.
//
// Filter grammar (precedence: && binds tighter than ||):
//   expr    := and ( "||" and )*
//   and     := primary ( "&&" primary )*
//   primary := "(" expr ")" | operand op operand
//   op      := "=" | "!=" | ">" | ">=" | "<" | "<=" | "~" | "!~"
//   operand := field | 'text' | "text" | number | true | false | null | {:name}
// Fields are the collection's fields plus id. In quoted text a backslash
// directly before the quote character stands for that character; every
// other backslash is kept as it is (so text escaped by putting a backslash
// before each quote reads back unchanged, unless it ends in a backslash).
//
// Semantics: an unset value compares equal to '' and to null (json columns
// are read as '' when NULL; null and '' compare as 0 against number and bool
// fields); true/false bind as 1/0; "a ~ b" is true when a contains b taken
// literally, ignoring ASCII case; "!~" is its negation.
//
// Errors are of kind kInvalid and read "invalid filter at N: what", N being
// the 1-based byte position in the expression.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "recordbase/app.h"
#include "recordbase/collection.h"
#include "util/error.h"

namespace lorvane::recordbase {

// A value bound to one `?`. Never NULL: unset values are compared as ''/0.
using SqlValue = std::variant<std::string, int64_t, double>;

// The kind of column a bound value is compared with; it decides how null, ''
// and booleans are bound.
enum class ValueTarget { kAny, kText, kNumber, kBool };

// One `?` of a compiled filter: a literal of the expression or a parameter.
struct FilterArg {
  bool is_param = false;
  ParamValue literal;  // when !is_param
  std::string param;   // when is_param
  size_t pos = 0;      // 1-based position in the expression
  ValueTarget target = ValueTarget::kAny;
  bool like = false;  // bound as a "contains" pattern for LIKE ... ESCAPE '\'
};

struct CompiledFilter {
  std::string where;            // boolean SQL expression; empty matches all
  std::vector<FilterArg> args;  // one per `?` of where, in order
};

util::Result<CompiledFilter> CompileFilter(const Collection& collection, std::string_view filter);

// The value to bind for arg. kInvalid "invalid filter at N: missing parameter
// \"name\"" when a parameter is not in params.
util::Result<SqlValue> ResolveFilterArg(const FilterArg& arg, const Params& params);
util::Result<std::vector<SqlValue>> ResolveFilterArgs(const CompiledFilter& filter,
                                                      const Params& params);

// "ORDER BY ..." for a sort expression: comma-separated field names (or id),
// each with an optional "-" (descending) or "+" prefix; id is appended as the
// last key so that pages are stable. An empty sort orders by insertion.
// kInvalid for an unknown field or an empty item.
util::Result<std::string> CompileSort(const Collection& collection, std::string_view sort);

// Escapes \, % and _ with a backslash for LIKE ... ESCAPE '\'.
std::string EscapeLike(std::string_view s);

}  // namespace lorvane::recordbase
