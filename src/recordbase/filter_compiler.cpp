/*
 * Turns filter and sort expressions into SQL text and keeps the values apart from it.
 * CompileFilter runs Tokenizer over the whole expression and gives the tokens to Parser, a
 * recursive descent whose ParseOr, ParseAnd and ParsePrimary pass finished SQL strings upward,
 * while ParseComparison collects the values in args_ in the order of their placeholders.
 * ResolveFilterArgs is a later, separate step: it joins a compiled filter with a set of
 * parameters, so one compiled filter can serve many sets. CompileSort needs no such step, since a
 * sort holds only columns and directions.
 */
#include "recordbase/filter_compiler.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "recordbase/schema.h"
#include "util/strings.h"

namespace lorvane::recordbase {
namespace {

using util::ErrorKind;

constexpr size_t kMaxFilterLength = 64 * 1024;
// Each open parenthesis costs one round of recursion through ParsePrimary, so this bounds the
// stack. The outermost one is checked at depth 0: 64 nested parentheses pass and the 65th fails.
constexpr int kMaxDepth = 64;

// A token list ends in exactly one kEnd or kError, and neither occurs earlier in it. Parser relies
// on this to look at the current token without a bounds check.
enum class Tok {
  kIdent,
  kText,
  kInt,
  kFloat,
  kTrue,
  kFalse,
  kNull,
  kParam,
  kOp,
  kAnd,
  kOr,
  kLParen,
  kRParen,
  kEnd,
  kError,  // a scan error; the parser reports it when it gets there
};

// The first six stand in the order of the kOps table in ParseComparison, which is indexed by this
// value. kLike and kNotLike have no entry there and must stay behind them.
enum class Op { kEq, kNe, kGt, kGe, kLt, kLe, kLike, kNotLike };

struct Token {
  Tok type = Tok::kEnd;
  std::optional<util::Error> error;  // kError
  // Set for kEnd too, where it is one past the last byte: the filter "a =" is 3 bytes long and its
  // end is reported at 4.
  size_t pos = 0;    // 1-based
  std::string text;  // identifier, unquoted text or parameter name
  int64_t i = 0;
  double d = 0;
  Op op = Op::kEq;
};

util::Error FilterError(size_t pos, std::string_view what) {
  return util::Errorf(ErrorKind::kInvalid, "invalid filter at {}: {}", pos, what);
}

// Plain byte ranges do not depend on the locale and accept a negative char. Bytes from 0x80 up
// match nothing here, so a non-ASCII letter outside quotes is a scan error.
bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Keeps the message in printable ASCII: '#' is shown as itself, the byte c3 as "byte 0xc3".
std::string Printable(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

class Tokenizer {
 public:
  // Keeps only a view, so the text must outlive Run. The tokens copy what they need and do not
  // depend on it afterwards.
  explicit Tokenizer(std::string_view s) : s_(s) {}

  // Scans the whole expression. A scan error ends the list with a kError
  // token, so that an earlier syntax error is reported first.
  std::vector<Token> Run() {
    std::vector<Token> out;
    while (true) {
      SkipSpace();
      Token t;
      t.pos = i_ + 1;
      if (i_ >= s_.size()) {
        t.type = Tok::kEnd;
        out.push_back(std::move(t));
        return out;
      }
      char c = s_[i_];
      // The NUL stands for "no next character", which lets the two-character tests below go
      // without a bounds check of their own.
      char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
      if (c == '(') {
        t.type = Tok::kLParen;
        i_++;
      } else if (c == ')') {
        t.type = Tok::kRParen;
        i_++;
      } else if (c == '&' && next == '&') {
        t.type = Tok::kAnd;
        i_ += 2;
      } else if (c == '|' && next == '|') {
        t.type = Tok::kOr;
        i_ += 2;
      } else if (c == '=') {
        SetOp(&t, Op::kEq, 1);
      } else if (c == '!' && next == '=') {
        SetOp(&t, Op::kNe, 2);
      } else if (c == '!' && next == '~') {
        SetOp(&t, Op::kNotLike, 2);
      } else if (c == '~') {
        SetOp(&t, Op::kLike, 1);
      } else if (c == '>') {
        // The longer operator wins. With a space, "> =" becomes two operators, and the parser
        // rejects the second where it expects an operand.
        next == '=' ? SetOp(&t, Op::kGe, 2) : SetOp(&t, Op::kGt, 1);
      } else if (c == '<') {
        next == '=' ? SetOp(&t, Op::kLe, 2) : SetOp(&t, Op::kLt, 1);
      } else if (c == '\'' || c == '"') {
        if (auto st = ScanText(&t); !st) return Stop(std::move(out), std::move(t), st.error());
      } else if (c == '{') {
        if (auto st = ScanParam(&t); !st) return Stop(std::move(out), std::move(t), st.error());
      } else if (IsDigit(c) || ((c == '-' || c == '+' || c == '.') && (IsDigit(next) || next == '.'))) {
        if (auto st = ScanNumber(&t); !st) return Stop(std::move(out), std::move(t), st.error());
      } else if (IsIdentStart(c)) {
        size_t start = i_;
        while (i_ < s_.size() && IsIdentChar(s_[i_])) i_++;
        t.text = std::string(s_.substr(start, i_ - start));
        // Keywords match in lower case only; "True" becomes an identifier and is looked up as a
        // field. A field named true, false or null cannot be reached from a filter.
        if (t.text == "true") {
          t.type = Tok::kTrue;
        } else if (t.text == "false") {
          t.type = Tok::kFalse;
        } else if (t.text == "null") {
          t.type = Tok::kNull;
        } else {
          t.type = Tok::kIdent;
        }
      } else {
        return Stop(std::move(out), std::move(t), FilterError(t.pos, "unexpected character " + Printable(c)));
      }
      out.push_back(std::move(t));
    }
  }

 private:
  static std::vector<Token> Stop(std::vector<Token> out, Token t, util::Error e) {
    // The token keeps the position it was given before the scan failed; only its type and error
    // are replaced.
    t.type = Tok::kError;
    t.error = std::move(e);
    out.push_back(std::move(t));
    return out;
  }

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      i_++;
    }
  }

  void SetOp(Token* t, Op op, size_t len) {
    t->type = Tok::kOp;
    t->op = op;
    i_ += len;
  }

  util::Status ScanText(Token* t) {
    char quote = s_[i_];
    size_t start = t->pos;
    i_++;
    std::string text;
    while (i_ < s_.size()) {
      char c = s_[i_];
      // Only the quote that opened the text can be escaped. 'it\'s' reads as it's, while in 'a\"b'
      // the backslash stays, because the double quote is an ordinary character there.
      if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == quote) {
        text.push_back(s_[i_ + 1]);
        i_ += 2;
        continue;
      }
      if (c == quote) {
        i_++;
        t->type = Tok::kText;
        t->text = std::move(text);
        return util::Ok();
      }
      text.push_back(c);
      i_++;
    }
    // Points at the opening quote, not at the end of the input where the scan gave up.
    return util::Fail(FilterError(start, "unterminated quoted text"));
  }

  util::Status ScanParam(Token* t) {
    size_t start = i_;
    if (i_ + 1 >= s_.size() || s_[i_ + 1] != ':') {
      return util::Fail(FilterError(t->pos, "invalid parameter, expected {:name}"));
    }
    i_ += 2;
    size_t name_start = i_;
    while (i_ < s_.size() && IsIdentChar(s_[i_])) i_++;
    // The name needs at least one character and the brace must follow it at once, so {:} and {:a
    // b} both fail. A leading digit is allowed: {:1} names the parameter "1".
    if (i_ == name_start || i_ >= s_.size() || s_[i_] != '}') {
      i_ = start;
      return util::Fail(FilterError(t->pos, "invalid parameter, expected {:name}"));
    }
    t->type = Tok::kParam;
    t->text = std::string(s_.substr(name_start, i_ - name_start));
    i_++;
    return util::Ok();
  }

  // Finds the extent of the number by hand first, then has from_chars convert exactly that
  // stretch. Digits are counted on both sides of the dot, so "5." and ".5" pass and a lone "-."
  // does not.
  util::Status ScanNumber(Token* t) {
    size_t start = i_;
    if (s_[i_] == '+' || s_[i_] == '-') i_++;
    bool is_float = false;
    size_t digits = 0;
    while (i_ < s_.size() && IsDigit(s_[i_])) i_++, digits++;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      i_++;
      while (i_ < s_.size() && IsDigit(s_[i_])) i_++, digits++;
    }
    if (digits > 0 && i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t save = i_;
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (i_ < s_.size() && IsDigit(s_[i_])) {
        is_float = true;
        while (i_ < s_.size() && IsDigit(s_[i_])) i_++;
      } else {
        // No digit follows the exponent letter, so step back to it. The check below then sees a
        // letter right after the number and rejects input such as "1e" or "1e+".
        i_ = save;
      }
    }
    // A number must not run into a word or a second dot: "5abc" and "1.2.3" are errors here and
    // are not split into two tokens.
    if (digits == 0 || (i_ < s_.size() && (IsIdentChar(s_[i_]) || s_[i_] == '.'))) {
      return util::Fail(FilterError(t->pos, "invalid number"));
    }
    std::string_view num = s_.substr(start, i_ - start);
    // from_chars takes a leading minus but not a plus.
    std::string_view parse = num[0] == '+' ? num.substr(1) : num;
    if (!is_float) {
      auto [p, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), t->i);
      // An integer too large for int64_t falls through and is read as a double:
      // 9223372036854775808 becomes a kFloat.
      if (ec == std::errc() && p == parse.data() + parse.size()) {
        t->type = Tok::kInt;
        return util::Ok();
      }
    }
    auto [p, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), t->d);
    // Rejects what a double cannot hold, such as 1e999.
    if (ec != std::errc() || p != parse.data() + parse.size() || !std::isfinite(t->d)) {
      return util::Fail(FilterError(t->pos, "invalid number"));
    }
    t->type = Tok::kFloat;
    return util::Ok();
  }

  std::string_view s_;
  size_t i_ = 0;
};

// One side of a comparison: a column of the collection or a bound value.
struct Operand {
  bool is_column = false;
  std::string sql;  // column expression when is_column
  // Used for the other side of the comparison: a value there takes this type as its target.
  ValueTarget column_type = ValueTarget::kAny;
  FilterArg arg;  // when !is_column
};

// Works on one token list once: k_ only moves forward and Run hands args_ over to the result. The
// collection is held by reference and must outlive the parser, but the compiled filter copies the
// names it uses.
class Parser {
 public:
  Parser(const Collection& c, std::vector<Token> tokens) : c_(c), t_(std::move(tokens)) {}

  util::Result<CompiledFilter> Run() {
    CompiledFilter out;
    // An empty or all-blank filter has kEnd as its first token and yields an empty where with no
    // arguments.
    if (t_[0].type == Tok::kEnd) return out;
    auto where = ParseOr(0);
    if (!where) return util::Fail(where.error());
    // ParseOr stops at the first token it cannot use, so anything left over is an error: "a = 1 )"
    // fails at the parenthesis.
    if (Peek().type != Tok::kEnd) {
      return util::Fail(At(FilterError(Peek().pos, fmt::format("unexpected {}", Describe(Peek())))));
    }
    out.where = std::move(*where);
    out.args = std::move(args_);
    return out;
  }

 private:
  const Token& Peek() const { return t_[k_]; }
  // The error to report at the current token: its scan error when it is
  // one, else the given syntax error.
  util::Error At(util::Error syntax) const {
    if (Peek().type == Tok::kError) return *Peek().error;
    return syntax;
  }
  // Stays on the last token instead of passing it, which keeps k_ a valid index however often this
  // is called.
  const Token& Take() { return t_[k_ < t_.size() - 1 ? k_++ : k_]; }

  static std::string Describe(const Token& t) {
    switch (t.type) {
      case Tok::kEnd:
        return "end of filter";
      case Tok::kRParen:
        return "')'";
      case Tok::kLParen:
        return "'('";
      case Tok::kAnd:
        return "'&&'";
      case Tok::kOr:
        return "'||'";
      case Tok::kOp:
        return "operator";
      case Tok::kIdent:
        return fmt::format("\"{}\"", t.text);
      default:
        return "value";
    }
  }

  // Joins the terms of one level into a single bracketed group, so the result can be placed inside
  // any other. For fields a, b and c, "a = 1 || b = 2 && c = 3" becomes (("a" = ?) OR (("b" = ?)
  // AND ("c" = ?))).
  util::Result<std::string> ParseOr(int depth) {
    auto first = ParseAnd(depth);
    if (!first) return first;
    // A single term goes up as it is, since ParseComparison has already put brackets around it.
    if (Peek().type != Tok::kOr) return first;
    std::string sql = "(" + *first;
    while (Peek().type == Tok::kOr) {
      Take();
      auto next = ParseAnd(depth);
      if (!next) return next;
      sql += " OR " + *next;
    }
    sql += ")";
    return sql;
  }

  // Calls ParsePrimary for its terms and is itself called by ParseOr for each of its own; this
  // nesting is what makes && bind tighter.
  util::Result<std::string> ParseAnd(int depth) {
    auto first = ParsePrimary(depth);
    if (!first) return first;
    if (Peek().type != Tok::kAnd) return first;
    std::string sql = "(" + *first;
    while (Peek().type == Tok::kAnd) {
      Take();
      auto next = ParsePrimary(depth);
      if (!next) return next;
      sql += " AND " + *next;
    }
    sql += ")";
    return sql;
  }

  util::Result<std::string> ParsePrimary(int depth) {
    if (Peek().type == Tok::kLParen) {
      const Token& open = Take();
      if (depth >= kMaxDepth) return util::Fail(FilterError(open.pos, "parentheses nested too deeply"));
      // Kept for the "unclosed parenthesis" message, which names the opening one and not the end
      // of the filter.
      size_t open_pos = open.pos;
      auto inner = ParseOr(depth + 1);
      if (!inner) return inner;
      if (Peek().type != Tok::kRParen) {
        if (Peek().type == Tok::kEnd) return util::Fail(At(FilterError(open_pos, "unclosed parenthesis")));
        return util::Fail(At(FilterError(Peek().pos, fmt::format("expected ')', found {}", Describe(Peek())))));
      }
      Take();
      return inner;
    }
    return ParseComparison();
  }

  util::Result<Operand> ParseOperand() {
    const Token& t = Peek();
    Operand o;
    o.arg.pos = t.pos;
    switch (t.type) {
      case Tok::kIdent: {
        // Tested before the field list, so "id" means the record id whatever fields the collection
        // has.
        if (t.text == "id") {
          o.is_column = true;
          o.sql = "\"id\"";
          o.column_type = ValueTarget::kText;
          break;
        }
        const Field* f = c_.FindField(t.text);
        if (f == nullptr) return util::Fail(FilterError(t.pos, fmt::format("unknown field \"{}\"", t.text)));
        o.is_column = true;
        // The name comes from the field definition and not from the token, which keeps input text
        // out of the SQL.
        o.sql = QuoteIdent(f->name);
        switch (f->type) {
          case FieldType::kNumber:
            o.column_type = ValueTarget::kNumber;
            break;
          case FieldType::kBool:
            o.column_type = ValueTarget::kBool;
            break;
          case FieldType::kJson:
            // From here on a json column is compared as text, and an unset one equals ''.
            o.sql = "COALESCE(" + o.sql + ", '')";
            o.column_type = ValueTarget::kText;
            break;
          default:
            o.column_type = ValueTarget::kText;
            break;
        }
        break;
      }
      case Tok::kText:
        o.arg.literal = ParamValue(t.text);
        break;
      case Tok::kInt:
        o.arg.literal = ParamValue(t.i);
        break;
      case Tok::kFloat:
        o.arg.literal = ParamValue(t.d);
        break;
      case Tok::kTrue:
        o.arg.literal = ParamValue(true);
        break;
      case Tok::kFalse:
        o.arg.literal = ParamValue(false);
        break;
      case Tok::kNull:
        o.arg.literal = ParamValue(nullptr);
        break;
      case Tok::kParam:
        o.arg.is_param = true;
        o.arg.param = t.text;
        break;
      case Tok::kEnd:
        return util::Fail(At(FilterError(t.pos, "unexpected end of filter, expected an operand")));
      default:
        return util::Fail(At(FilterError(t.pos, fmt::format("expected an operand, found {}", Describe(t)))));
    }
    Take();
    return o;
  }

  // Appends the SQL of a value operand and records its argument.
  void EmitValue(Operand& o, ValueTarget target, bool like, std::string* sql) {
    // Calls must follow the order in which the placeholders appear in the SQL, because binding
    // goes by position. The argument is moved out, so an operand can be emitted only once.
    o.arg.target = target;
    o.arg.like = like;
    args_.push_back(std::move(o.arg));
    *sql += "?";
  }

  util::Result<std::string> ParseComparison() {
    auto lhs = ParseOperand();
    if (!lhs) return util::Fail(lhs.error());
    const Token& op_tok = Peek();
    if (op_tok.type != Tok::kOp) {
      if (op_tok.type == Tok::kEnd) {
        return util::Fail(At(FilterError(op_tok.pos, "unexpected end of filter, expected an operator")));
      }
      return util::Fail(At(FilterError(op_tok.pos, fmt::format("expected an operator, found {}", Describe(op_tok)))));
    }
    Op op = op_tok.op;
    Take();
    auto rhs = ParseOperand();
    if (!rhs) return util::Fail(rhs.error());

    // Each value takes the type of the column on the opposite side. In "total = null" with a
    // number field total, the null gets kNumber and is later bound as 0. Between two values there
    // is no column and the target stays kAny.
    ValueTarget lhs_target = rhs->is_column ? rhs->column_type : ValueTarget::kAny;
    ValueTarget rhs_target = lhs->is_column ? lhs->column_type : ValueTarget::kAny;
    std::string sql = "(";
    // Handled apart from the other operators, as both sides are treated as text and only the right
    // one becomes a pattern.
    if (op == Op::kLike || op == Op::kNotLike) {
      if (lhs->is_column) {
        sql += lhs->sql;
      } else {
        EmitValue(*lhs, ValueTarget::kText, false, &sql);
      }
      sql += op == Op::kLike ? " LIKE " : " NOT LIKE ";
      if (rhs->is_column) {
        // Does in SQL what EscapeLike does for a bound value, since the pattern is a column known
        // only per row. The backslash must be replaced first; done later, it would double the
        // backslashes added for % and _.
        sql += "('%' || replace(replace(replace(" + rhs->sql +
               ", '\\', '\\\\'), '%', '\\%'), '_', '\\_') || '%')";
      } else {
        EmitValue(*rhs, ValueTarget::kText, true, &sql);
      }
      sql += " ESCAPE '\\')";
      return sql;
    }
    static constexpr const char* kOps[] = {" = ", " != ", " > ", " >= ", " < ", " <= "};
    if (lhs->is_column) {
      sql += lhs->sql;
    } else {
      EmitValue(*lhs, lhs_target, false, &sql);
    }
    sql += kOps[static_cast<int>(op)];
    if (rhs->is_column) {
      sql += rhs->sql;
    } else {
      EmitValue(*rhs, rhs_target, false, &sql);
    }
    sql += ")";
    return sql;
  }

  const Collection& c_;
  std::vector<Token> t_;
  size_t k_ = 0;
  std::vector<FilterArg> args_;
};

std::string NumberText(double d) {
  // Whole numbers below this bound are exact in a double and fit int64_t, so the cast loses
  // nothing: 3.0 gives "3". Infinity passes the first test but fails the second.
  if (std::floor(d) == d && std::fabs(d) < 9.0e15) return fmt::format("{}", static_cast<int64_t>(d));
  return fmt::format("{}", d);
}

}  // namespace

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    // The escape character needs escaping too, or a backslash in the input would swallow the
    // character after it. The text 50%_a becomes 50\%\_a.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

util::Result<CompiledFilter> CompileFilter(const Collection& collection, std::string_view filter) {
  // The limit itself is allowed: 65536 bytes pass, 65537 do not.
  if (filter.size() > kMaxFilterLength) {
    return util::Fail(util::Errorf(ErrorKind::kInvalid, "invalid filter: longer than {} bytes", kMaxFilterLength));
  }
  return Parser(collection, Tokenizer(filter).Run()).Run();
}

util::Result<SqlValue> ResolveFilterArg(const FilterArg& arg, const Params& params) {
  // Points into arg or params without copying; both outlive the call.
  const ParamValue* value = &arg.literal;
  if (arg.is_param) {
    auto it = params.find(arg.param);
    if (it == params.end()) {
      return util::Fail(FilterError(arg.pos, fmt::format("missing parameter \"{}\"", arg.param)));
    }
    value = &it->second;
  }
  const auto& v = value->value();
  if (arg.like) {
    std::string text;
    if (const auto* s = std::get_if<std::string>(&v)) {
      text = *s;
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      text = std::to_string(*i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      text = NumberText(*d);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      text = *b ? "1" : "0";
    }
    // A null leaves text empty and gives the pattern %%, which matches any text, the empty one
    // included.
    return SqlValue("%" + EscapeLike(text) + "%");
  }
  if (std::holds_alternative<std::nullptr_t>(v)) {
    if (arg.target == ValueTarget::kNumber || arg.target == ValueTarget::kBool) return SqlValue(int64_t{0});
    return SqlValue(std::string());
  }
  if (const auto* b = std::get_if<bool>(&v)) return SqlValue(int64_t{*b ? 1 : 0});
  if (const auto* i = std::get_if<int64_t>(&v)) return SqlValue(*i);
  // Numbers keep their own type even against a text column; the target matters only for null and
  // for strings.
  if (const auto* d = std::get_if<double>(&v)) return SqlValue(*d);
  const std::string& s = std::get<std::string>(v);
  if (arg.target == ValueTarget::kNumber || arg.target == ValueTarget::kBool) {
    // An empty string counts as unset here, the same as null above.
    if (s.empty()) return SqlValue(int64_t{0});
    if (arg.target == ValueTarget::kBool) {
      // Only the exact words are translated, and only against a bool column. Other strings, such
      // as '5' against a number field, are bound as text.
      if (s == "true") return SqlValue(int64_t{1});
      if (s == "false") return SqlValue(int64_t{0});
    }
  }
  return SqlValue(s);
}

// Gives one value per placeholder in the same order, and stops at the first parameter that is
// missing.
util::Result<std::vector<SqlValue>> ResolveFilterArgs(const CompiledFilter& filter, const Params& params) {
  std::vector<SqlValue> out;
  out.reserve(filter.args.size());
  for (const FilterArg& a : filter.args) {
    auto v = ResolveFilterArg(a, params);
    if (!v) return util::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// For example "-created, title" becomes ORDER BY "created" DESC, "title" ASC, "id" ASC, given that
// both fields exist.
util::Result<std::string> CompileSort(const Collection& collection, std::string_view sort) {
  sort = util::TrimSpace(sort);
  if (sort.empty()) return std::string("ORDER BY rowid");
  std::string sql = "ORDER BY ";
  bool has_id = false;
  bool first = true;
  for (const std::string& raw : util::Split(sort, ',')) {
    std::string_view item = util::TrimSpace(raw);
    bool desc = false;
    if (!item.empty() && (item[0] == '-' || item[0] == '+')) {
      desc = item[0] == '-';
      item = util::TrimSpace(item.substr(1));
    }
    // Catches "a,,b", a trailing comma and a lone "-".
    if (item.empty()) return util::Fail(util::Errorf(ErrorKind::kInvalid, "invalid sort: empty item"));
    std::string column;
    if (item == "id") {
      column = "\"id\"";
      has_id = true;
    } else if (const Field* f = collection.FindField(item)) {
      column = QuoteIdent(f->name);
    } else {
      // Limits how much input the message repeats. The cut goes by bytes and can split a
      // character, in which case only "?" is shown.
      std::string shown(item.substr(0, 64));
      if (!util::IsValidUtf8(shown)) shown = "?";
      return util::Fail(util::Errorf(ErrorKind::kInvalid, "invalid sort: unknown field \"{}\"", shown));
    }
    if (!first) sql += ", ";
    first = false;
    sql += column;
    sql += desc ? " DESC" : " ASC";
  }
  // Left out when the sort names id itself, in whatever place, since the order is then already
  // total.
  if (!has_id) sql += ", \"id\" ASC";
  return sql;
}

}  // namespace lorvane::recordbase
