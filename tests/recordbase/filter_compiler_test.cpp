/*
 * Tests the path from filter text to matching rows. CompileFilter turns an expression into SQL,
 * ResolveFilterArgs supplies the values to bind from literals and the caller's parameters, and the
 * app's query methods run the same text against four fixed records. Matches reduces a query to a
 * string of initials or an error text, so tables of cases can state answers, order and failures in
 * one form. The last test needs no store: it compiles a list of filters and sorts against a
 * collection built in memory.
 */
#include "recordbase/filter_compiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace lorvane::recordbase {
namespace {

using testing::StoreTest;
using Values = std::vector<SqlValue>;

// Four records, A to D by rel_path order, chosen so that unescaped LIKE
// wildcards or a wrong null rule would change the answers.
class FilterTest : public StoreTest {
 protected:
  // The base SetUp comes first because Add saves through the fixture's app_. The values are close
  // to one another on purpose: A's "1000" contains "100" without the percent sign, C leaves most
  // fields empty, and D's path holds both quote characters and a backslash.
  void SetUp() override {
    StoreTest::SetUp();
    Add("docs/a.md", "Alpha 1000", 10, true, "synced", "2024-01-01 00:00:00.000Z", R"({"k":1})");
    Add("docs/b_1.md", "beta 100%", 20.5, false, "pending", "", "");
    Add("notes/C1.MD", "", 0, false, "", "2024-06-01 12:00:00.000Z", "");
    Add(R"(x'y"z\w)", "quote's", -3, true, "failed", "", "[]");
  }

  // An empty meta is left unset rather than stored as text, which the cases comparing meta with
  // null rely on.
  void Add(std::string_view rel_path, std::string_view title, double size, bool ok, std::string_view status,
           std::string_view at, std::string_view meta) {
    auto r = app_->NewRecord("docs");
    ASSERT_TRUE(r.has_value());
    r->Set("rel_path", rel_path);
    r->Set("title", title);
    r->SetFloat("size", size);
    r->SetBool("ok", ok);
    r->Set("status", status);
    r->Set("at", at);
    if (!meta.empty()) r->Set("meta", meta);
    auto st = app_->Save(*r);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // rel_path initials (A-D) of the records matching filter, by rel_path.
  std::string Matches(std::string_view filter, const Params& params, std::string_view sort = "rel_path") {
    // A limit and offset of 0 ask for all matches. Failures become text beginning with "error: ",
    // so a failed query cannot pass for one that found no rows.
    auto found = app_->FindRecordsByFilter("docs", filter, sort, 0, 0, params);
    if (!found) return "error: " + found.error().text();
    std::string out;
    for (const Record& r : *found) out += Initial(r.GetString("rel_path"));
    return out;
  }

  // An unexpected path yields '?', so a stray record shows up in the comparison instead of being
  // dropped.
  static char Initial(const std::string& rel_path) {
    if (rel_path == "docs/a.md") return 'A';
    if (rel_path == "docs/b_1.md") return 'B';
    if (rel_path == "notes/C1.MD") return 'C';
    if (rel_path == R"(x'y"z\w)") return 'D';
    return '?';
  }

  // Loads the collection on first use and keeps a copy, which lasts for one test because
  // GoogleTest builds a new fixture object for each.
  const Collection& Docs() {
    if (!docs_) docs_ = *app_->FindCollectionByNameOrId("docs");
    return *docs_;
  }

  std::optional<Collection> docs_;
};

// One filter with its parameters, the values it must bind in order, and the initials it must
// match; empty matches means that no record fits.
struct ValidCase {
  std::string filter;
  Params params;
  Values bound;
  std::string matches;
};

// A backslash directly before a quote yields the quote, and elsewhere it stays in the text, so
// z\\w keeps both of its backslashes. && binds tighter than ||, so the parentheses in the first
// grouping case matter: with them B alone is found, without them A would match as well.
const std::vector<ValidCase>& ValidCases() {
  // Values take on the field's type: ok = 'true' binds 1, size = null binds 0 and title = null
  // binds ''. Comparing two fields, as in updated >= created, binds nothing. '100%' binds %100\%%
  // and finds B, where an unescaped percent sign would also find A's "1000"; likewise an unescaped
  // _1 would match the C1 in C's path. An unset meta satisfies !~, so B and C are among those
  // matches.
  static const std::vector<ValidCase> cases = {
      {"", {}, {}, "ABCD"},
      {"1=1", {}, {int64_t{1}, int64_t{1}}, "ABCD"},
      {"1 = 2", {}, {int64_t{1}, int64_t{2}}, ""},
      {"'a' = 'a'", {}, {"a", "a"}, "ABCD"},
      {"rel_path = {:p}", {{"p", "docs/a.md"}}, {"docs/a.md"}, "A"},
      {"{:p} = rel_path", {{"p", "docs/b_1.md"}}, {"docs/b_1.md"}, "B"},
      {" \n rel_path\t=\t'docs/a.md' ", {}, {"docs/a.md"}, "A"},
      // unset values equal '' and null
      {"title = ''", {}, {""}, "C"},
      {"title = null", {}, {""}, "C"},
      {"title = {:t}", {{"t", nullptr}}, {""}, "C"},
      {"title != null", {}, {""}, "ABD"},
      {"meta = null", {}, {""}, "BC"},
      {"meta != ''", {}, {""}, "AD"},
      {"size = null", {}, {int64_t{0}}, "C"},
      {"ok = null", {}, {int64_t{0}}, "BC"},
      // booleans bind 1/0
      {"ok = true", {}, {int64_t{1}}, "AD"},
      {"ok = false", {}, {int64_t{0}}, "BC"},
      {"ok = {:b}", {{"b", true}}, {int64_t{1}}, "AD"},
      {"ok = 'true'", {}, {int64_t{1}}, "AD"},
      // numbers
      {"size > 10", {}, {int64_t{10}}, "B"},
      {"size >= 10 && size < 20.5", {}, {int64_t{10}, 20.5}, "A"},
      {"size > -1", {}, {int64_t{-1}}, "ABC"},
      {"size <= -3.0", {}, {-3.0}, "D"},
      {"size = 2.05e1", {}, {20.5}, "B"},
      {"size = {:n}", {{"n", 10}}, {int64_t{10}}, "A"},
      // contains, with %, _ and \ taken literally
      {"title ~ 'ALPHA'", {}, {"%ALPHA%"}, "A"},
      {"title ~ '100%'", {}, {"%100\\%%"}, "B"},
      {"rel_path ~ '_1'", {}, {"%\\_1%"}, "B"},
      {"rel_path ~ 'z\\w'", {}, {"%z\\\\w%"}, "D"},
      {"rel_path ~ {:q}", {{"q", "%"}}, {"%\\%%"}, ""},
      {"title ~ ''", {}, {"%%"}, "ABCD"},
      {"title !~ 'alpha'", {}, {"%alpha%"}, "BCD"},
      {"meta ~ 'k'", {}, {"%k%"}, "A"},
      {"meta !~ 'k'", {}, {"%k%"}, "BCD"},
      // precedence and grouping
      {"(status = 'synced' || status = 'pending') && ok = false", {}, {"synced", "pending", int64_t{0}}, "B"},
      {"status = 'synced' || status = 'pending' && ok = true", {}, {"synced", "pending", int64_t{1}}, "A"},
      {"status = 'synced' || (ok = true && (size < 0))", {}, {"synced", int64_t{1}, int64_t{0}}, "AD"},
      // quoting and escapes
      {R"(rel_path = "x'y\"z\w")", {}, {R"(x'y"z\w)"}, "D"},
      {R"(rel_path = 'x\'y"z\w')", {}, {R"(x'y"z\w)"}, "D"},
      {R"(rel_path = "x'y\"z\\w")", {}, {R"(x'y"z\\w)"}, ""},
      // dates and automatic fields
      {"at >= {:from} && at != ''", {{"from", "2024-03-01 00:00:00.000Z"}}, {"2024-03-01 00:00:00.000Z", ""}, "C"},
      {"created != '' && updated >= created", {}, {""}, "ABCD"},
  };
  return cases;
}

// The compiled SQL may quote only its own fixed fragments; nothing of the
// expression's text is ever part of it.
void ExpectOnlyFixedSql(const std::string& filter, std::string where) {
  // The text is passed by value so that the known fragments can be cut out of the copy. A quote
  // still present afterwards cannot belong to one of them.
  for (const char* fixed : {"'\\\\'", "'\\%'", "'\\_'", "'\\'", "'%'", "''"}) {
    for (size_t p; (p = where.find(fixed)) != std::string::npos;) where.erase(p, std::strlen(fixed));
  }
  EXPECT_EQ(where.find('\''), std::string::npos) << filter << " -> " << where;
  EXPECT_EQ(where.find(';'), std::string::npos) << filter << " -> " << where;
  EXPECT_EQ(where.find("--"), std::string::npos) << filter << " -> " << where;
}

TEST_F(FilterTest, ValidFiltersBindTheirValuesAndMatch) {
  for (const ValidCase& c : ValidCases()) {
    SCOPED_TRACE(c.filter);
    auto compiled = CompileFilter(Docs(), c.filter);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().text();
    auto bound = ResolveFilterArgs(*compiled, c.params);
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    EXPECT_EQ(*bound, c.bound);
    ExpectOnlyFixedSql(c.filter, compiled->where);
    EXPECT_EQ(Matches(c.filter, c.params), c.matches);
    auto count = app_->CountRecords("docs", c.filter, c.params);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, static_cast<int64_t>(c.matches.size()));
  }
}

TEST_F(FilterTest, MalformedFiltersNameThePosition) {
  // Seventy levels go past the accepted depth; the error names position 65, the first parenthesis
  // beyond 64 levels.
  std::string deep = std::string(70, '(') + "size = 1" + std::string(70, ')');
  struct Case {
    std::string filter;
    std::string error;
  };
  // Positions count from 1. An unclosed quote or parenthesis is reported where it opens, so
  // "rel_path = 'abc" gives 12, and a filter that stops too early is reported one past its end:
  // "rel_path =" has 10 characters and gives 11.
  const std::vector<Case> cases = {
      {"foo = 1", "invalid filter at 1: unknown field \"foo\""},
      {"rel_path = 1 && foo = 2", "invalid filter at 17: unknown field \"foo\""},
      {"lower(rel_path) = 'a'", "invalid filter at 1: unknown field \"lower\""},
      {"rel_path = 'abc", "invalid filter at 12: unterminated quoted text"},
      {"rel_path = \"abc\\\"", "invalid filter at 12: unterminated quoted text"},
      {"(rel_path = 'a'", "invalid filter at 1: unclosed parenthesis"},
      {"((rel_path = 'a')", "invalid filter at 1: unclosed parenthesis"},
      {"rel_path = 'a')", "invalid filter at 15: unexpected ')'"},
      {"()", "invalid filter at 2: expected an operand, found ')'"},
      {"rel_path = {:missing}", "invalid filter at 12: missing parameter \"missing\""},
      {"rel_path = {:p", "invalid filter at 12: invalid parameter, expected {:name}"},
      {"rel_path = {p}", "invalid filter at 12: invalid parameter, expected {:name}"},
      {"rel_path =", "invalid filter at 11: unexpected end of filter, expected an operand"},
      {"rel_path = 'a' &&", "invalid filter at 18: unexpected end of filter, expected an operand"},
      {"rel_path", "invalid filter at 9: unexpected end of filter, expected an operator"},
      {"rel_path 'a'", "invalid filter at 10: expected an operator, found value"},
      {"rel_path = 'a' title = 'b'", "invalid filter at 16: unexpected \"title\""},
      {"rel_path == 'a'", "invalid filter at 11: expected an operand, found operator"},
      {"rel_path = 'a' & size = 1", "invalid filter at 16: unexpected character '&'"},
      {"rel_path ! 'a'", "invalid filter at 10: unexpected character '!'"},
      {"size = 1abc", "invalid filter at 8: invalid number"},
      {"size = 1.2.3", "invalid filter at 8: invalid number"},
      {deep, "invalid filter at 65: parentheses nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto found = app_->FindRecordsByFilter("docs", c.filter, "", 0, 0);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().text(), c.error);
    EXPECT_TRUE(found.error().Is(util::ErrorKind::kInvalid));
    // The single-record lookup has to report the bad filter too, not answer that nothing was
    // found.
    auto first = app_->FindFirstRecordByFilter("docs", c.filter);
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().Is(util::ErrorKind::kInvalid));
  }
}

// Text built to break out of a literal either fails to parse or is compared
// literally; the table and its rows are untouched either way.
TEST_F(FilterTest, InjectionAttemptsFailOrMatchLiterally) {
  struct Case {
    std::string filter;
    Params params;
    std::string expect;  // initials of the matches, or the start of the error
  };
  // OR is no operator here, so it is rejected at 15. In 'a\\' || 1=1 || 'b' the second backslash
  // still escapes the quote: the literal runs on to the quote at 28, which leaves the b at 29 as a
  // stray token. The zero byte is appended as a char because a string built from a C literal would
  // end there. Parameter text is not parsed, so ' OR '1'='1 is compared as a plain path.
  const std::vector<Case> cases = {
      {"rel_path = '' OR 1=1 --'", {}, "error: invalid filter at 15: unexpected \"OR\""},
      {"rel_path = 'a'; DROP TABLE docs; --", {}, "error: invalid filter at 15: unexpected character ';'"},
      {"a'; DROP TABLE x; --", {}, "error: invalid filter at 1: unknown field \"a\""},
      {"rel_path = 'a'; DROP TABLE x; --", {}, "error: invalid filter at 15: unexpected character ';'"},
      {"rel_path = 'a' || '; DROP TABLE x; --", {}, "error: invalid filter at 19: unterminated quoted text"},
      {"rel_path;DROP = 1", {}, "error: invalid filter at 9: unexpected character ';'"},
      {"rel_path = 'a\\\\' || 1=1 || 'b'", {}, "error: invalid filter at 29: unexpected \"b\""},
      {"rel_path = 'a\\' || 1=1 || 'b'", {}, "error: invalid filter at 28: unexpected \"b\""},
      {"rel_path = 'a' /* x */", {}, "error: invalid filter at 16: unexpected character '/'"},
      {std::string("rel_path = 'a' ") + '\0' + " || 1=1", {}, "error: invalid filter at 16: unexpected character byte 0x00"},
      {R"(rel_path = "a\" || 1=1 || \"b")", {}, ""},
      {"rel_path = {:p}", {{"p", "' OR '1'='1"}}, ""},
      {"rel_path = {:p}", {{"p", "docs/a.md' --"}}, ""},
      {"title ~ {:p}", {{"p", "%' OR 1=1 --"}}, ""},
      {"rel_path = {:p}", {{"p", R"(x'y"z\w)"}}, "D"},
      {"rel_path ~ {:p}", {{"p", "'"}}, "D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::string got = Matches(c.filter, c.params);
    // expect may be just the start of an error, hence the prefix comparison. An empty prefix fits
    // anything, so a case expecting no match needs the exact check below.
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect);
    if (c.expect.empty()) {
      EXPECT_EQ(got, "");
    }
    auto compiled = CompileFilter(Docs(), c.filter);
    if (compiled) ExpectOnlyFixedSql(c.filter, compiled->where);
  }
  EXPECT_EQ(Matches("", {}), "ABCD");
}

// Callers that build a filter by putting a backslash before every double
// quote of a text get exactly that text back.
TEST_F(FilterTest, QuoteEscapedTextReadsBackUnchanged) {
  for (std::string text : {"plain", "with \"quotes\"", "back\\slash", "both\\\"mixed", "'single'", "100%_x"}) {
    SCOPED_TRACE(text);
    std::string escaped;
    // Existing backslashes are not doubled: both\"mixed becomes both\\"mixed. Reading it drops the
    // backslash next to the quote and keeps the other, which restores the input.
    for (char ch : text) {
      if (ch == '"') escaped += '\\';
      escaped += ch;
    }
    auto compiled = CompileFilter(Docs(), "title ~ \"" + escaped + "\"");
    ASSERT_TRUE(compiled.has_value()) << compiled.error().text();
    auto bound = ResolveFilterArgs(*compiled, {});
    ASSERT_TRUE(bound.has_value());
    // The ~ operator wraps the text in percent signs and escapes LIKE wildcards, so 100%_x is
    // expected as %100\%\_x%.
    EXPECT_EQ(*bound, Values{"%" + EscapeLike(text) + "%"});
  }
}

TEST_F(FilterTest, CachedFilterRebindsNewParameterValues) {
  // The filter text is identical throughout, so a value carried over from an earlier call would
  // show. The last call passes no parameters and must fail although the same text has just worked.
  EXPECT_EQ(Matches("rel_path = {:p}", {{"p", "docs/a.md"}}), "A");
  EXPECT_EQ(Matches("rel_path = {:p}", {{"p", "notes/C1.MD"}}), "C");
  EXPECT_EQ(Matches("rel_path = {:p}", {{"p", "' OR 1=1"}}), "");
  auto missing = app_->FindFirstRecordByFilter("docs", "rel_path = {:p}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "invalid filter at 12: missing parameter \"p\"");
}

TEST_F(FilterTest, OversizedFiltersAreInvalid) {
  // 1501 comparisons in about 18 KB without a single parenthesis, so the limit on nested
  // parentheses is not what stops it.
  std::string chain = "size = 1";
  for (int i = 0; i < 1500; i++) chain += " || size = 1";
  auto deep = app_->FindRecordsByFilter("docs", chain, "", 0, 0);
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().Is(util::ErrorKind::kInvalid)) << deep.error().text();
  // Here one comparison carries a literal of 71,680 bytes. The plain query at the end shows that
  // the store still answers.
  std::string huge = "title = '" + std::string(70 * 1024, 'x') + "'";
  auto big = app_->FindRecordsByFilter("docs", huge, "", 0, 0);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(util::ErrorKind::kInvalid));
  EXPECT_EQ(Matches("", {}), "ABCD");
}

TEST_F(FilterTest, FindFirstAnswersNotFoundWhenNothingMatches) {
  auto first = app_->FindFirstRecordByFilter("docs", "size > {:n}", {{"n", 15}});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->GetString("rel_path"), "docs/b_1.md");
  auto none = app_->FindFirstRecordByFilter("docs", "size > 100");
  ASSERT_FALSE(none.has_value());
  // No match has its own error kind, which lets callers tell it from a malformed filter.
  EXPECT_TRUE(none.error().Is(util::ErrorKind::kNotFound));
}

TEST_F(FilterTest, SortOrdersByKnownFieldsOnly) {
  struct Case {
    std::string sort;
    std::string expect;
  };
  // A leading - sorts descending, + ascending, and spaces around sign and name are ignored. For
  // ok,-size the records that are not ok come first, B (20.5) before C (0), then A (10) before D
  // (-3). An item is looked up as a whole, which makes rel_path;DROP an unknown field.
  const std::vector<Case> cases = {
      {"rel_path", "ABCD"},
      {"-rel_path", "DCBA"},
      {"+rel_path", "ABCD"},
      {"-size", "BACD"},
      {"ok,-size", "BCAD"},
      {" + title , rel_path", "CABD"},
      {"status", "CDBA"},
      {"nope", "error: invalid sort: unknown field \"nope\""},
      {"rel_path;DROP", "error: invalid sort: unknown field \"rel_path;DROP\""},
      {"rel_path,", "error: invalid sort: empty item"},
      {"-", "error: invalid sort: empty item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    EXPECT_EQ(Matches("", {}, c.sort), c.expect);
  }
}

TEST_F(FilterTest, PagesOfEqualSortKeysNeitherRepeatNorSkip) {
  // Seven more records make 11 with the fixture's four. ok has two possible values, so rows tie,
  // and pages line up only if ties are ordered the same way in each query.
  for (int i = 0; i < 7; i++) MustSave("same/" + std::to_string(i));
  std::set<std::string> seen;
  // Six pages at offsets 0 to 10, the last holding one record. insert reports a repeat, and the
  // final size of 11 rules out a skipped record.
  for (int offset = 0; offset < 11; offset += 2) {
    auto page = app_->FindRecordsByFilter("docs", "", "ok", 2, offset);
    ASSERT_TRUE(page.has_value());
    for (const Record& r : *page) EXPECT_TRUE(seen.insert(r.Id()).second) << r.Id();
  }
  EXPECT_EQ(seen.size(), 11u);
  auto tail = app_->FindRecordsByFilter("docs", "", "ok", 5, 9);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->size(), 2u);
}

}  // namespace
}  // namespace lorvane::recordbase

namespace lorvane::recordbase {
namespace {

// The filter shapes the service's own queries use all compile.
TEST(FilterCompileTest, TheServicesFilterShapesCompile) {
  // Compiling needs just the collection's definition, so nothing is opened or saved here.
  Collection c;
  c.name = "ledger";
  for (const char* name : {"rel_path", "file_hash", "file_type", "git_status", "owui_status", "lr_status",
                           "lr_track_id", "lr_doc_id", "target_engine", "config_key", "category", "device_id",
                           "user_email", "engine", "action"}) {
    c.fields.push_back(testing::MakeField(name, FieldType::kText));
  }
  for (const char* name : {"updated", "git_at", "occurred_at", "time_bucket"}) {
    c.fields.push_back(testing::MakeField(name, FieldType::kDate));
  }
  c.fields.push_back(testing::MakeField("is_resolved", FieldType::kBool));
  const char* filters[] = {
      "1=1",
      "rel_path = {:path}",
      "config_key = {:key}",
      "category = {:cat}",
      "file_hash = {:hash} && rel_path != {:path}",
      "git_status = 'pending' || git_status = 'pending_delete' || git_status = 'failed'",
      "owui_status = 'pending' || lr_status = 'pending'",
      "git_status = 'committed' && (owui_status = 'pending' || lr_status = 'pending' || owui_status = 'failed' || "
      "lr_status = 'failed')",
      "(owui_status = 'pending' || owui_status = 'failed' || owui_status = 'updating') && updated <= {:cutoff}",
      "lr_status = 'updating' && lr_track_id != ''",
      "git_status = 'committed' && lr_doc_id != '' && (lr_status = 'updating' || lr_status = 'synced')",
      "(owui_status = 'pending' || owui_status = 'updating' || lr_status = 'pending' || lr_status = 'updating') && "
      "git_at <= {:cutoff}",
      "is_resolved = false",
      "is_resolved = false && (target_engine = 'owui' || target_engine = 'lightrag') && rel_path != ''",
      "device_id = {:id}",
      "user_email = {:email}",
      "occurred_at >= {:from} && occurred_at <= {:to} && engine = {:engine}",
      "rel_path = {:rel_path} && engine = {:engine} && action = {:action} && occurred_at >= {:from} && "
      "occurred_at <= {:to}",
      "time_bucket = {:tb}",
      "time_bucket >= {:cutoff}",
      R"(1=1 && file_type = "md" && rel_path ~ "a \"quoted\" name")",
  };
  Params params;
  // One map serves all the filters, so names that a given filter does not use must do no harm. The
  // value is irrelevant, since nothing is compared with stored data.
  for (const char* p : {"path", "key", "cat", "hash", "cutoff", "id", "email", "from", "to", "engine",
                        "rel_path", "action", "tb"}) {
    params[p] = "x";
  }
  for (const char* f : filters) {
    SCOPED_TRACE(f);
    auto compiled = CompileFilter(c, f);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().text();
    EXPECT_TRUE(ResolveFilterArgs(*compiled, params).has_value());
  }
  for (const char* sort : {"-id", "rel_path", "category", "-updated", "-git_at", "-alert_at,-created",
                           "-retry_count", "-owui_start_at", "-occurred_at", "time_bucket"}) {
    // Sort fields that the filters do not use are added to a copy, as dates throughout, because
    // the check asks just whether the sort compiles. id is not added here and still has to be
    // accepted.
    Collection with = c;
    for (const char* extra : {"alert_at", "created", "retry_count", "owui_start_at"}) {
      if (!with.FindField(extra)) with.fields.push_back(testing::MakeField(extra, FieldType::kDate));
    }
    EXPECT_TRUE(CompileSort(with, sort).has_value()) << sort;
  }
}

}  // namespace
}  // namespace lorvane::recordbase
