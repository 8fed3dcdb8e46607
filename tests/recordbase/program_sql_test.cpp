// Queries and indexes that the program writes in SQL: binding, refusals,
// query indexes kept apart from the collection's schema.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "recordbase/app.h"
#include "store_fixture.h"

namespace lorvane::recordbase {
namespace {

using testing::StoreTest;
using util::ErrorKind;

// The stored SQL of a schema object, "" when there is none.
std::string MasterSql(const std::string& db_path, const std::string& name) {
  // A separate read-only connection reads the database file directly, so the text comes from what
  // the program has committed and the check itself can change nothing.
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  std::string out;
  // Binding lets a name be looked up without quoting it; SQLITE_TRANSIENT makes SQLite take its
  // own copy of the text.
  sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = ?", -1, &s, nullptr);
  sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  // The text pointer belongs to the statement and dies with it, so the string is copied before the
  // finalize below.
  if (sqlite3_step(s) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  // The statement goes first: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// Adds two helpers to the store fixture: Put fills "docs" through the record layer, and Paths
// reduces a query result to its rel_path values, which is enough to identify the rows and check
// their order.
class ProgramSqlTest : public StoreTest {
 protected:
  // Leaves title, ok, meta and at unset, which tests below rely on. A failed ASSERT leaves only
  // this helper; the calling test goes on with the row missing.
  void Put(std::string_view path, std::string_view status, double size) {
    auto r = app_->NewRecord("docs");
    ASSERT_TRUE(r.has_value());
    r->Set("rel_path", path);
    r->Set("status", status);
    r->SetFloat("size", size);
    ASSERT_TRUE(app_->Save(*r).has_value());
  }

  // A failed query is reported with its error text and yields an empty list, so the caller's
  // comparison still runs.
  std::vector<std::string> Paths(const util::Result<std::vector<Record>>& rows) {
    std::vector<std::string> out;
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text());
    if (rows) {
      for (const Record& r : *rows) out.push_back(r.GetString("rel_path"));
    }
    return out;
  }
};

// The four rows have distinct sizes and paths, so each expected list has a single valid order. In
// the query with two parameters no path equals the quoted text, and of the sizes only d's 4
// exceeds 3, which leaves d.
TEST_F(ProgramSqlTest, SelectsSortsLimitsAndCountsWithBoundValues) {
  Put("c", "pending", 3);
  Put("a", "failed", 1);
  Put("b", "synced", 2);
  Put("d", "", 4);
  using V = std::vector<std::string>;
  const std::string_view open = R"("status" IN ('pending', 'failed'))";
  // A limit of 0 means no limit: both open rows, a and c, come back in path order. The minus sign
  // in the next query reverses the order, and its limit of 1 then keeps c.
  EXPECT_EQ(Paths(app_->FindRecordsBySql("docs", open, "rel_path", 0)), (V{"a", "c"}));
  EXPECT_EQ(Paths(app_->FindRecordsBySql("docs", open, "-rel_path", 1)), (V{"c"}));
  EXPECT_EQ(Paths(app_->FindRecordsBySql("docs", "", "-size", 0)), (V{"d", "c", "b", "a"}));
  // Values from outside are bound, never spliced: a quote is just text.
  EXPECT_EQ(Paths(app_->FindRecordsBySql("docs", R"("rel_path" = ? OR "size" > ?)", "rel_path", 0,
                                         {"x' OR '1'='1", 3})),
            (V{"d"}));
  EXPECT_EQ(Paths(app_->FindRecordsBySql("docs", R"("status" = ?)", "rel_path", 0, {""})), (V{"d"}));
  EXPECT_EQ(*app_->CountRecordsBySql("docs", open), 2);
  EXPECT_EQ(*app_->CountRecordsBySql("docs", ""), 4);
  // Put never sets ok, and the unset field matches a bound false. Sizes 3, 2 and 4 pass the bound
  // 2.0 and a's 1 does not, hence 3.
  EXPECT_EQ(*app_->CountRecordsBySql("docs", R"("size" >= ? AND "ok" = ?)", {2.0, false}), 3);
  // IS is needed because = with NULL is never true and would count 0 in any case. The 0 here shows
  // that an unset title is not stored as NULL.
  EXPECT_EQ(*app_->CountRecordsBySql("docs", R"("title" IS ?)", {nullptr}), 0);
}

// A row visit hands each record as the record read would show it: texts,
// numbers, bools, dates, unset JSON and the id, in the query's order, with
// the filter's parameters bound and its limit applied.
TEST_F(ProgramSqlTest, RowVisitsShowWhatTheRecordReadShows) {
  // The sizes cover a fraction, a negative number and a whole number beyond 32 bits, so both ways
  // of reading must convert them alike.
  Put("b", "pending", 2.5);
  Put("a", "failed", -7);
  Put("c", "synced", 1e15);
  {
    // Only a gets a title, a true bool, JSON and a date. The other two rows keep these unset, so
    // filled and unset fields are compared in the same run.
    auto r = app_->FindFirstRecordByFilter("docs", "rel_path = 'a'");
    ASSERT_TRUE(r.has_value());
    r->Set("title", "quote ' \"and\" 中文");
    r->SetBool("ok", true);
    r->Set("meta", R"({"k":[1,2]})");
    r->Set("at", "2026-01-02 03:04:05.678Z");
    ASSERT_TRUE(app_->Save(*r).has_value());
  }
  // RowView is asked by field position and Record by field name; FieldIndex on this definition
  // links the two.
  const Collection c = *app_->FindCollectionByNameOrId("docs");
  // The defaulted equality compares the double exactly. That works because both sides start from
  // the same stored number.
  struct Seen {
    std::string id, rel_path, title, status, at, meta;
    double size;
    bool ok;
    bool operator==(const Seen&) const = default;
  };
  // The texts are copied into strings, so a Seen stays valid after the visitor has returned.
  auto seen = [&](const RowView& r) {
    return Seen{std::string(r.Id()), std::string(r.Text(c.FieldIndex("rel_path"))),
                std::string(r.Text(c.FieldIndex("title"))), std::string(r.Text(c.FieldIndex("status"))),
                std::string(r.Text(c.FieldIndex("at"))), std::string(r.Text(c.FieldIndex("meta"))),
                r.Number(c.FieldIndex("size")), r.Bool(c.FieldIndex("ok"))};
  };
  auto from_record = [](const Record& r) {
    return Seen{r.Id(), r.GetString("rel_path"), r.GetString("title"), r.GetString("status"), r.GetString("at"),
                r.GetString("meta"), r.GetFloat("size"), r.GetBool("ok")};
  };
  // Pairs a visit with the record read that takes the same filter, sort, limit and parameters; the
  // read supplies the expected rows.
  struct Case {
    const char* name;
    std::function<util::Status(const std::function<void(const RowView&)>&)> visit;
    std::function<util::Result<std::vector<Record>>()> read;
  };
  // Worked through: the SQL case drops c (1e15 is not below 10) and gives b, a; the limited filter
  // matches all three and keeps a, b; the last case orders by falling size as c, b, a.
  const Case cases[] = {
      {"by sql", [&](const auto& v) { return app_->VisitRowsBySql("docs", R"("size" < ?)", "-rel_path", v, {10.0}); },
       [&] { return app_->FindRecordsBySql("docs", R"("size" < ?)", "-rel_path", 0, {10.0}); }},
      {"by filter with limit", [&](const auto& v) { return app_->VisitRowsByFilter("docs", "size > {:min}", "rel_path", 2, v, {{"min", -100}}); },
       [&] { return app_->FindRecordsByFilter("docs", "size > {:min}", "rel_path", 2, 0, {{"min", -100}}); }},
      {"by filter, all", [&](const auto& v) { return app_->VisitRowsByFilter("docs", "", "-size", 0, v); },
       [&] { return app_->FindRecordsByFilter("docs", "", "-size", 0, 0); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<Seen> visited, want;
    ASSERT_TRUE(k.visit([&](const RowView& r) { visited.push_back(seen(r)); }));
    auto records = k.read();
    ASSERT_TRUE(records.has_value());
    for (const Record& r : *records) want.push_back(from_record(r));
    // Without this, two empty lists would compare equal and the case would prove nothing.
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(visited == want);
  }
  // An unknown field must be refused before the visitor is called even once; the callback fails
  // the test if a row arrives.
  auto bad = app_->VisitRowsByFilter("docs", "nope = 1", "", 0, [](const RowView&) { FAIL() << "no rows"; });
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalid)) << bad.error().text();
}

TEST_F(ProgramSqlTest, RefusesBadSqlAndUnknownCollections) {
  Put("a", "pending", 1);
  struct Case {
    const char* name;
    std::string_view collection;
    std::string_view where;
    ErrorKind kind;
  };
  // The unknown collection comes without a condition, so its kNotFound cannot be mistaken for a
  // complaint about the SQL.
  const Case cases[] = {
      {"second statement", "docs", R"("size" > 0; DELETE FROM "docs")", ErrorKind::kInvalid},
      {"unknown column", "docs", R"("nope" = 1)", ErrorKind::kInvalid},
      {"syntax", "docs", R"("size" >)", ErrorKind::kInvalid},
      {"unknown collection", "nope", "", ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = app_->FindRecordsBySql(c.collection, c.where, "", 0);
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().Is(c.kind)) << rows.error().text();
    auto n = app_->CountRecordsBySql(c.collection, c.where);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Is(c.kind)) << n.error().text();
  }
  // The one stored row is still there, so the DELETE in the first case ran neither through the
  // find nor through the count.
  EXPECT_EQ(*app_->CountRecordsBySql("docs", ""), 1);
}

TEST_F(ProgramSqlTest, QueryIndexIsCreatedOnceReplacedWhenChangedAndSurvivesSchemaSaves) {
  const std::string db = app_->database_path();
  ASSERT_TRUE(app_->EnsureQueryIndex("docs", "qidx_docs_open", R"("rel_path")", R"("status" = 'pending')"));
  const std::string first = MasterSql(db, "qidx_docs_open");
  EXPECT_EQ(first, R"(CREATE INDEX "qidx_docs_open" ON "docs" ("rel_path") WHERE "status" = 'pending')");
  // Repeating an identical definition must succeed and leave the stored text as it was.
  ASSERT_TRUE(app_->EnsureQueryIndex("docs", "qidx_docs_open", R"("rel_path")", R"("status" = 'pending')"));
  EXPECT_EQ(MasterSql(db, "qidx_docs_open"), first);

  // The same name with other columns and another condition replaces the old definition; it is
  // neither refused nor silently kept.
  ASSERT_TRUE(app_->EnsureQueryIndex("docs", "qidx_docs_open", R"("rel_path", "id")", R"("status" = 'failed')"));
  EXPECT_EQ(MasterSql(db, "qidx_docs_open"),
            R"(CREATE INDEX "qidx_docs_open" ON "docs" ("rel_path", "id") WHERE "status" = 'failed')");

  // Saving the collection (new field, same indexes) keeps the query index.
  auto docs = app_->FindCollectionByNameOrId("docs");
  ASSERT_TRUE(docs.has_value());
  docs->fields.push_back(testing::MakeField("extra", FieldType::kText));
  ASSERT_TRUE(app_->SaveCollection(*docs).has_value());
  EXPECT_FALSE(MasterSql(db, "qidx_docs_open").empty());
  Reopen();
  EXPECT_FALSE(MasterSql(db, "qidx_docs_open").empty());
}

TEST_F(ProgramSqlTest, QueryIndexRefusesSchemaNamesAndBadDefinitions) {
  struct Case {
    const char* name;
    std::string_view collection, index, columns, where;
    ErrorKind kind;
  };
  // Each case has one defect in an otherwise usable request, so the expected kind points to that
  // defect.
  const Case cases[] = {
      {"name of a schema index", "docs", "idx_docs_status", R"("status")", "", ErrorKind::kConflict},
      {"bad name", "docs", "q idx", R"("status")", "", ErrorKind::kInvalid},
      {"no columns", "docs", "qidx_a", "", "", ErrorKind::kInvalid},
      {"second statement", "docs", "qidx_b", R"("status")", R"(1; DROP TABLE "docs")", ErrorKind::kInvalid},
      {"unknown collection", "nope", "qidx_c", R"("status")", "", ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = app_->EnsureQueryIndex(c.collection, c.index, c.columns, c.where);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(c.kind)) << st.error().text();
  }
  // The refused request left the schema's own index as it was. Its presence also shows that the
  // DROP TABLE case did not run, since dropping a table drops its indexes.
  EXPECT_EQ(MasterSql(app_->database_path(), "idx_docs_status"),
            R"(CREATE INDEX "idx_docs_status" ON "docs" ("status"))");
}

}  // namespace
}  // namespace lorvane::recordbase
