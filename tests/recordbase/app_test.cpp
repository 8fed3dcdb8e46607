/*
 * Drives the record store through App: opening a data directory, defining and upgrading
 * collections, saving and finding records, transactions, the request log and the release of page
 * caches. Cases on StoreTest share the fixture's app_ and its "docs" collection, while the others
 * open their own App on a temporary directory. Outcomes are judged by returned values, error kinds
 * and exact error texts. Where it matters what reached the disk, QueryText reads the file over a
 * second connection, or the store is reopened so that nothing comes from memory.
 */
#include "recordbase/app.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store_fixture.h"
#include "util/timefmt.h"

namespace lorvane::recordbase {
namespace {

using testing::DocsCollection;
using testing::MakeField;
using testing::StoreTest;
using testing::TempDir;
using util::ErrorKind;

// Runs the statement on its own read-only connection, so it sees committed data and not what App
// holds in memory. A failed prepare, an empty result and an SQL NULL all give "", so a broken
// query shows up as a mismatch with the expected "wal", "0" or "1".
std::string QueryText(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied into
    // out first. A NULL column gives a null pointer, from which a std::string must not be built.
    const unsigned char* t = sqlite3_column_text(s, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  // The statement has to go before the connection, because sqlite3_close refuses to close while
  // one is still open. Finalizing null does nothing, so the path of a failed prepare can end here
  // too.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// Checks the form of ids the store assigns: exactly 15 characters from a-z and 0-9. An id set by
// hand can look different, such as the "abc" used in RecordValueTest.
bool IsRecordId(const std::string& id) {
  if (id.size() != 15) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The inner block destroys the first App before the directory is opened again, so the second one
// can know the secret only from disk. A secret made anew on each open would fail the comparison.
TEST(AppOpenTest, CreatesPrivateWalDatabaseAndKeepsItsSecret) {
  TempDir dir;
  std::string secret;
  {
    auto app = App::Open(dir.path());
    ASSERT_TRUE(app.has_value()) << app.error().text();
    secret = (*app)->token_secret();
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ((*app)->database_path(), dir.path() + "/data.db");
    // Open wrote its migrations, so -wal and -shm exist while it is open.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st;
      std::string p = dir.path() + "/data.db" + suffix;
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      // The mask drops the file type bits of st_mode and keeps the permissions, where 0600 is read
      // and write for the owner alone. The side files carry database content too, so they need the
      // same mode as data.db.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
    // WAL mode is recorded in the database file itself, which is why a separate connection reports
    // it as well.
    EXPECT_EQ(QueryText((*app)->database_path(), "PRAGMA journal_mode"), "wal");
  }
  auto again = App::Open(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->token_secret(), secret);
  auto su = (*again)->FindCollectionByNameOrId("_superusers");
  ASSERT_TRUE(su.has_value());
  // A new store holds one collection, _superusers, and opening it a second time must not create
  // another.
  EXPECT_EQ((*again)->ListCollections().size(), 1u);
}

// The parent directory exists and only the last part of the path is missing, so this shows that
// Open does not create the data directory.
TEST(AppOpenTest, MissingDirectoryIsNotFound) {
  TempDir dir;
  auto app = App::Open(dir.path() + "/nope");
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(app.error().Is(ErrorKind::kNotFound));
}

// A data file that is there but is no database is an operator's mistake
// (a truncated copy, a wrong file): opening it must not start a new store
// over it, and the file is left as it was.
TEST(AppOpenTest, ExistingFileThatIsNotADatabaseIsRefused) {
  // The zero-byte case matters because SQLite itself takes an empty file for a new database and
  // would fill it. "SQLite format" is the true beginning of the file header but stops short, so
  // comparing only the bytes present would let it pass.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"zero bytes", ""},
      {"text", "this is not a database\n"},
      {"short header", "SQLite format"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string db = dir.path() + "/data.db";
    { std::ofstream(db, std::ios::binary) << c.content; }
    // The stream above lives only inside its own braces, so the content is flushed and the file
    // closed before Open looks at it.
    auto app = App::Open(dir.path());
    ASSERT_FALSE(app.has_value()) << c.name;
    EXPECT_TRUE(app.error().Is(ErrorKind::kInvalid)) << c.name << ": " << app.error().text();
    EXPECT_NE(app.error().text().find(db + " exists but is not a SQLite database"), std::string::npos)
        << c.name << ": " << app.error().text();
    struct stat st;
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    // An unchanged size and no -wal file show that the refusal came before SQLite wrote anything.
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.content.size()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(db + "-wal")) << c.name;
  }
}

// The mode must be corrected on a file that already exists, not just set when it is created. Both
// Apps are temporaries that end with their statement, so the store is closed when chmod runs and
// again when the mode is read.
TEST(AppOpenTest, TightensLooseFileModes) {
  TempDir dir;
  { ASSERT_TRUE(App::Open(dir.path()).has_value()); }
  std::string db = dir.path() + "/data.db";
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  ASSERT_TRUE(App::Open(dir.path()).has_value());
  struct stat st;
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, SaveCollectionAssignsIdAndAutomaticDates) {
  auto docs = app_->FindCollectionByNameOrId("docs");
  ASSERT_TRUE(docs.has_value());
  EXPECT_TRUE(IsRecordId(docs->id)) << docs->id;
  // Seven fields of docs itself come first, then the two automatic dates, which puts created at
  // index 7 and updated at index 8.
  ASSERT_EQ(docs->fields.size(), 9u);
  EXPECT_EQ(docs->fields[7].name, "created");
  EXPECT_EQ(docs->fields[8].name, "updated");
  EXPECT_TRUE(docs->fields[8].system);
  EXPECT_EQ(docs->fields[8].type, FieldType::kDate);
  // Ids and names go through the same lookup, so either one finds the collection.
  auto by_id = app_->FindCollectionByNameOrId(docs->id);
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->name, "docs");
  auto missing = app_->FindCollectionByNameOrId("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

TEST_F(StoreTest, SaveCollectionRejectsBadDefinitions) {
  struct Case {
    std::string what;
    Collection c;
    ErrorKind kind;
  };
  // Builds each case from a valid definition with one change, so that change is the only possible
  // reason for the refusal.
  auto with = [](auto change) {
    Collection c = DocsCollection();
    c.name = "other";
    // Index names are unique across a whole SQLite database. Keeping the ones from docs would make
    // every case a conflict, and the last case adds one back to test exactly that.
    c.indexes.clear();
    change(c);
    return c;
  };
  // Names are compared without regard to case: "DOCS" clashes with the stored docs, and a field
  // "Title" with the existing title. A clash with something already stored is kConflict, while a
  // definition that is wrong in itself is kInvalid.
  const std::vector<Case> cases = {
      {"bad name", with([](Collection& c) { c.name = "bad-name"; }), ErrorKind::kInvalid},
      {"leading digit", with([](Collection& c) { c.name = "1abc"; }), ErrorKind::kInvalid},
      {"injection in name", with([](Collection& c) { c.name = "x\"; DROP TABLE docs; --"; }), ErrorKind::kInvalid},
      {"reserved name", with([](Collection& c) { c.name = "_collections"; }), ErrorKind::kInvalid},
      {"same name other case", with([](Collection& c) { c.name = "DOCS"; }), ErrorKind::kConflict},
      {"field id", with([](Collection& c) { c.fields.push_back(MakeField("id", FieldType::kText)); }),
       ErrorKind::kInvalid},
      {"field with ;", with([](Collection& c) { c.fields.push_back(MakeField("a;b", FieldType::kText)); }),
       ErrorKind::kInvalid},
      {"duplicate field", with([](Collection& c) { c.fields.push_back(MakeField("Title", FieldType::kText)); }),
       ErrorKind::kInvalid},
      {"select without values", with([](Collection& c) { c.fields.push_back(MakeField("s", FieldType::kSelect)); }),
       ErrorKind::kInvalid},
      {"index on unknown field", with([](Collection& c) { c.indexes.push_back({"idx_x", {"nope"}, false}); }),
       ErrorKind::kInvalid},
      {"index name of another table",
       with([](Collection& c) { c.indexes.push_back({"idx_docs_status", {"status"}, false}); }),
       ErrorKind::kConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Collection copy = c.c;
    auto st = app_->SaveCollection(copy);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(c.kind)) << st.error().text();
  }
  // The two are _superusers and docs. The query after it makes sure that no refused definition
  // left a table behind in the file either.
  EXPECT_EQ(app_->ListCollections().size(), 2u);
  EXPECT_EQ(QueryText(app_->database_path(), "SELECT count(*) FROM sqlite_master WHERE name = 'other'"), "0");
}

// The text is "validate", the collection, then each field with its problem. Validation goes on
// after the first problem and joins them with "; ", so a caller gets them all from one save.
TEST_F(StoreTest, SaveValidatesFieldsAndNamesThem) {
  struct Case {
    std::string what;
    std::function<void(Record&)> change;
    std::string error;
  };
  // The bad UTF-8 value is split into two literals because a hex escape takes in every hex digit
  // after it: "\xffb" would be read as one escape that is too large for a char.
  const std::vector<Case> cases = {
      {"required blank", [](Record& r) { r.Set("rel_path", ""); }, "validate docs: rel_path: cannot be blank"},
      {"select outside list", [](Record& r) { r.Set("status", "done"); },
       "validate docs: status: value must be one of \"pending\", \"synced\", \"failed\""},
      {"bad json", [](Record& r) { r.Set("meta", "{nope"); }, "validate docs: meta: invalid JSON"},
      {"bad date", [](Record& r) { r.Set("at", "yesterday"); }, "validate docs: at: invalid date"},
      {"bad utf-8", [](Record& r) { r.Set("title", "a\xff" "b"); }, "validate docs: title: invalid UTF-8"},
      {"two problems", [](Record& r) { r.Set("rel_path", ""); r.Set("meta", "["); },
       "validate docs: rel_path: cannot be blank; meta: invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = app_->NewRecord("docs");
    ASSERT_TRUE(r.has_value());
    // rel_path is required, so it gets a valid value first. Otherwise every case would also report
    // it as blank.
    r->Set("rel_path", "a.md");
    c.change(*r);
    auto st = app_->Save(*r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_TRUE(st.error().Is(ErrorKind::kInvalid));
    // A refused save leaves the record new, so the caller can correct it and save the same object
    // again as an insert.
    EXPECT_TRUE(r->IsNew());
  }
  EXPECT_EQ(*app_->CountRecords("docs", ""), 0);
}

// A number or bool that was never set counts as blank, and so does the JSON text null, although it
// is a string of four characters. The second half corrects the same record and shows that a
// negative number is a valid value.
TEST_F(StoreTest, RequiredNumberAndBoolMustBeSet) {
  Collection c;
  c.name = "counters";
  c.fields = {MakeField("n", FieldType::kNumber, true), MakeField("flag", FieldType::kBool, true),
              MakeField("doc", FieldType::kJson, true)};
  ASSERT_TRUE(app_->SaveCollection(c).has_value());
  auto r = app_->NewRecord("counters");
  r->Set("doc", "null");
  auto st = app_->Save(*r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "validate counters: n: cannot be blank; flag: cannot be blank; doc: cannot be blank");
  r->SetInt("n", -1);
  r->SetBool("flag", true);
  r->SetRaw("doc", nlohmann::json{{"a", 1}});
  EXPECT_TRUE(app_->Save(*r).has_value());
}

TEST_F(StoreTest, UniqueIndexViolationIsConflictNamingTheField) {
  MustSave("a.md");
  auto dup = app_->NewRecord("docs");
  dup->Set("rel_path", "a.md");
  auto st = app_->Save(*dup);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::kConflict));
  // The text has the same form as a validation error, so only the kind tells a duplicate from a
  // malformed value.
  EXPECT_EQ(st.error().text(), "validate docs: rel_path: value must be unique");
  // A taken id is a conflict as well.
  Record first = *app_->FindFirstRecordByFilter("docs", "rel_path = 'a.md'");
  auto same_id = app_->NewRecord("docs");
  same_id->SetId(first.Id());
  // A different rel_path keeps the unique index on that field out of play, leaving the id as the
  // only clash.
  same_id->Set("rel_path", "b.md");
  auto again = app_->Save(*same_id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrorKind::kConflict));
  EXPECT_EQ(again.error().text(), "validate docs: id: value must be unique");
}

TEST_F(StoreTest, SaveSetsIdCreatedAndUpdated) {
  auto before = util::Now();
  Record r = MustSave("a.md");
  EXPECT_TRUE(IsRecordId(r.Id())) << r.Id();
  EXPECT_FALSE(r.IsNew());
  std::string created = r.GetString("created");
  auto created_at = util::ParseStoreTime(created);
  ASSERT_TRUE(created_at.has_value()) << created;
  // Stored times have milliseconds only. A save at .1239 is stored as .123, which would lie before
  // an untruncated start time, so the start is cut to milliseconds as well.
  EXPECT_GE(*created_at, std::chrono::time_point_cast<std::chrono::milliseconds>(before));
  EXPECT_EQ(r.GetString("updated"), created);

  // Without the pause both saves could fall in the same millisecond and updated would not move.
  // The strings can be compared directly below because the format has a fixed width and runs from
  // year to millisecond, so text order is time order.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r.Set("title", "changed");
  ASSERT_TRUE(app_->Save(r).has_value());
  auto stored = app_->FindRecordById("docs", r.Id());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->GetString("title"), "changed");
  EXPECT_EQ(stored->GetString("created"), created);
  EXPECT_GT(stored->GetString("updated"), created);

  stored->Set("created", "2020-01-02 03:04:05.000Z");
  stored->Set("updated", "2020-01-02T03:04:06Z");
  // An ordinary Save would set updated to the current time, so dates that must survive, as these
  // do, need this call. The value with "T" and no fraction comes back with a space and ".000",
  // which keeps stored dates sortable as text.
  ASSERT_TRUE(app_->SaveKeepingTimestamps(*stored).has_value());
  auto kept = app_->FindRecordById("docs", r.Id());
  EXPECT_EQ(kept->GetString("created"), "2020-01-02 03:04:05.000Z");
  EXPECT_EQ(kept->GetString("updated"), "2020-01-02 03:04:06.000Z");  // normalised
}

TEST_F(StoreTest, FindAndDeleteById) {
  Record r = MustSave("a.md");
  auto found = app_->FindRecordById("docs", r.Id());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->GetString("rel_path"), "a.md");
  // Delete does not turn r back into a new record. The later Save is therefore an update of a row
  // that is gone and fails, instead of inserting it again.
  ASSERT_TRUE(app_->Delete(r).has_value());
  auto gone = app_->FindRecordById("docs", r.Id());
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNotFound));
  auto twice = app_->Delete(r);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(ErrorKind::kNotFound));
  // Updating a record that was deleted meanwhile does not bring it back.
  r.Set("title", "x");
  auto st = app_->Save(r);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotFound));
}

// A save writes the fields set since the record was read, so two copies
// that change different fields both keep their change; on the same field
// the later save wins.
TEST_F(StoreTest, SaveWritesOnlyTheFieldsThatWereSet) {
  Record r = MustSave("a.md");
  Record first = *app_->FindRecordById("docs", r.Id());
  Record second = *app_->FindRecordById("docs", r.Id());
  first.Set("title", "from first");
  first.SetInt("size", 1);
  second.Set("status", "synced");
  second.SetInt("size", 2);
  ASSERT_TRUE(app_->Save(first).has_value());
  // second was read before first was saved and still holds the old title, so writing all its
  // fields would wipe out "from first". size was set by both and goes from 1 to 2.
  ASSERT_TRUE(app_->Save(second).has_value());
  auto stored = app_->FindRecordById("docs", r.Id());
  EXPECT_EQ(stored->GetString("title"), "from first");
  EXPECT_EQ(stored->GetString("status"), "synced");
  EXPECT_EQ(stored->GetInt("size"), 2);
  // Saving again without changes still checks that the record exists.
  ASSERT_TRUE(app_->Save(*stored).has_value());
  ASSERT_TRUE(app_->Delete(*stored).has_value());
  auto gone = app_->Save(*stored);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNotFound));
}

TEST_F(StoreTest, LimitOffsetAndCount) {
  for (int i = 0; i < 5; i++) MustSave("p" + std::to_string(i));
  // The filter leaves p1 to p4 and the minus sign sorts them downwards: p4, p3, p2, p1. Offset 1
  // skips p4 and limit 2 takes p3 and p2.
  auto page = app_->FindRecordsByFilter("docs", "rel_path != 'p0'", "-rel_path", 2, 1);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].GetString("rel_path"), "p3");
  EXPECT_EQ((*page)[1].GetString("rel_path"), "p2");
  // A limit of 0 means no limit, so all five records come back.
  EXPECT_EQ(app_->FindRecordsByFilter("docs", "1=1", "", 0, 0)->size(), 5u);
  EXPECT_EQ(*app_->CountRecords("docs", "rel_path != 'p0'"), 4);
  auto unknown = app_->FindRecordsByFilter("nope", "", "", 0, 0);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrorKind::kNotFound));
}

TEST_F(StoreTest, UpgradeAddsFieldsInPlaceAndClearsRequired) {
  Record old = MustSave("keep.md");
  old.Set("title", "t");
  ASSERT_TRUE(app_->Save(old).has_value());
  // Reopening makes the upgrade start from the definition as it is stored, and the second Reopen
  // below does the same for the checks.
  Reopen();

  Collection docs = *app_->FindCollectionByNameOrId("docs");
  std::string id = docs.id;
  docs.fields.push_back(MakeField("lr_error", FieldType::kText));
  docs.fields.push_back(MakeField("extra", FieldType::kJson));
  // The pointer from FindField leads into docs.fields, so it is used at once and not kept across a
  // push_back, which may move the fields.
  docs.FindField("rel_path")->required = false;
  docs.indexes.push_back({"idx_docs_lr_error", {"lr_error"}, false});
  ASSERT_TRUE(app_->SaveCollection(docs).has_value());
  EXPECT_EQ(docs.id, id);
  Reopen();

  Collection stored = *app_->FindCollectionByNameOrId("docs");
  ASSERT_NE(stored.FindField("lr_error"), nullptr);
  EXPECT_FALSE(stored.FindField("rel_path")->required);
  // Two indexes came with docs and the upgrade added the third.
  EXPECT_EQ(stored.indexes.size(), 3u);
  auto kept = app_->FindRecordById("docs", old.Id());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->GetString("title"), "t");
  // A row older than the field reads as blank text, or as null for JSON. The count below shows
  // that a filter on '' finds that row too, so callers need no special case for old records.
  EXPECT_EQ(kept->GetString("lr_error"), "");
  EXPECT_TRUE(kept->GetRaw("extra").is_null());
  EXPECT_EQ(*app_->CountRecords("docs", "lr_error = ''"), 1);

  auto blank = app_->NewRecord("docs");
  EXPECT_TRUE(app_->Save(*blank).has_value());  // rel_path no longer required
  EXPECT_EQ(QueryText(app_->database_path(),
                      "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_docs_lr_error'"),
            "1");
}

// Leaving a field out of the definition is accepted but has no effect, so a program that knows
// fewer fields cannot lose data. A changed type is refused, since stored values would no longer
// fit it.
TEST_F(StoreTest, UpgradeNeverDropsOrRetypesFields) {
  Collection docs = *app_->FindCollectionByNameOrId("docs");
  Collection fewer = docs;
  fewer.fields.erase(fewer.fields.begin() + 1);  // title
  auto saved = app_->SaveCollection(fewer);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_NE(app_->FindCollectionByNameOrId("docs")->FindField("title"), nullptr);

  // Starts again from docs and not from fewer, so the type is the only difference from the stored
  // definition.
  Collection retyped = docs;
  retyped.FindField("title")->type = FieldType::kNumber;
  auto st = app_->SaveCollection(retyped);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::kInvalid));
}

TEST_F(StoreTest, RecordLoadedBeforeAnUpgradeStillSaves) {
  Record r = MustSave("a.md");
  Collection docs = *app_->FindCollectionByNameOrId("docs");
  docs.fields.push_back(MakeField("late", FieldType::kText));
  ASSERT_TRUE(app_->SaveCollection(docs).has_value());
  r.Set("title", "after upgrade");
  ASSERT_TRUE(app_->Save(r).has_value());
  // Setting a field the record's collection does not know stores nothing, as the "nope" case in
  // RecordValueTest shows. This value can be kept only if the record is on the upgraded definition
  // by now.
  r.Set("late", "now known");
  ASSERT_TRUE(app_->Save(r).has_value());
  auto stored = app_->FindRecordById("docs", r.Id());
  EXPECT_EQ(stored->GetString("title"), "after upgrade");
  EXPECT_EQ(stored->GetString("late"), "now known");
}

TEST_F(StoreTest, UniqueIndexOnDuplicateDataFailsWithoutChangingTheSchema) {
  MustSave("a.md");
  auto r = app_->NewRecord("docs");
  r->Set("rel_path", "b.md");
  r->Set("title", "same");
  ASSERT_TRUE(app_->Save(*r).has_value());
  auto s = app_->FindFirstRecordByFilter("docs", "rel_path = 'a.md'");
  s->Set("title", "same");
  ASSERT_TRUE(app_->Save(*s).has_value());
  Collection docs = *app_->FindCollectionByNameOrId("docs");
  docs.fields.push_back(MakeField("added", FieldType::kText));
  // The last value makes the index unique, and two records already have the title "same", so it
  // cannot be built. The new field "added" travels in the same call to show that the change is all
  // or nothing.
  docs.indexes.push_back({"idx_docs_title", {"title"}, true});
  auto st = app_->SaveCollection(docs);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::kConflict));
  // Checks the definition App hands out, and the query after it the table in the file. The two
  // would disagree if only one of them were undone.
  EXPECT_EQ(app_->FindCollectionByNameOrId("docs")->FindField("added"), nullptr);
  EXPECT_EQ(QueryText(app_->database_path(), "SELECT count(*) FROM pragma_table_info('docs') WHERE name = 'added'"),
            "0");
}

TEST(SuperuserTest, PasswordIsHashedAndChecked) {
  TempDir dir;
  auto app = std::move(*App::Open(dir.path()));
  Collection su = *app->FindCollectionByNameOrId("_superusers");
  EXPECT_EQ(su.type, "auth");
  EXPECT_TRUE(su.system);
  ASSERT_NE(su.FindField("password"), nullptr);
  EXPECT_TRUE(su.FindField("password")->hidden);

  auto r = app->NewRecord("_superusers");
  r->Set("email", "Admin@Example.com");
  auto blank = app->Save(*r);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().text(), "validate _superusers: password: cannot be blank");

  r->SetPassword("s3cret pass");
  r->SetBool("verified", true);
  auto saved = app->Save(*r);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  std::string hash = r->GetString("password");
  // "$2b$10$" is the start of a bcrypt hash: the variant 2b, then the cost 10. It shows that what
  // GetString returns after the save is the hash and not the password.
  EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
  EXPECT_EQ(hash.find("s3cret"), std::string::npos);
  // Hidden fields are left out of the JSON by default and appear only when ToJson is given true,
  // so output meant for clients must use the default.
  EXPECT_FALSE(r->ToJson().contains("password"));
  EXPECT_FALSE(r->ToJson().contains("tokenKey"));
  EXPECT_TRUE(r->ToJson(true).contains("password"));

  auto exact = app->FindAuthRecordByEmail("_superusers", "Admin@Example.com");
  ASSERT_TRUE(exact.has_value());
  // The stored address has capitals and the lookup ignores their case, yet it must reach the same
  // record as the exact spelling.
  auto folded = app->FindAuthRecordByEmail("_superusers", "admin@example.com");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->Id(), r->Id());
  EXPECT_TRUE(folded->ValidatePassword("s3cret pass"));
  EXPECT_FALSE(folded->ValidatePassword("s3cret pas"));
  EXPECT_FALSE(folded->ValidatePassword(""));
  // The 11 characters of the password, a NUL and "x" make 13 bytes. The length is passed because
  // the constructor would otherwise stop at the NUL and yield the right password. The longer value
  // must be refused, even though bcrypt libraries commonly read a C string.
  EXPECT_FALSE(folded->ValidatePassword(std::string("s3cret pass\0x", 13)));
  EXPECT_GE(folded->GetString("tokenKey").size(), 30u);

  auto none = app->FindAuthRecordByEmail("_superusers", "other@example.com");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrorKind::kNotFound));

  auto dup = app->NewRecord("_superusers");
  dup->Set("email", "Admin@Example.com");
  dup->SetPassword("x");
  auto st = app->Save(*dup);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::kConflict));
  EXPECT_EQ(st.error().text(), "validate _superusers: email: value must be unique");

  // An empty address must not match any record.
  auto base = app->FindAuthRecordByEmail("_superusers", "");
  EXPECT_FALSE(base.has_value());
}

TEST(SuperuserTest, NewPasswordReplacesTheOldOne) {
  TempDir dir;
  auto app = std::move(*App::Open(dir.path()));
  auto r = app->NewRecord("_superusers");
  r->Set("email", "a@b.c");
  r->SetPassword("first");
  ASSERT_TRUE(app->Save(*r).has_value());
  // Copied now because the password change replaces it. Whatever was derived from the old tokenKey
  // no longer matches after the second save.
  std::string token_key = r->GetString("tokenKey");
  r->SetPassword("second");
  ASSERT_TRUE(app->Save(*r).has_value());
  auto stored = app->FindAuthRecordByEmail("_superusers", "a@b.c");
  EXPECT_TRUE(stored->ValidatePassword("second"));
  EXPECT_FALSE(stored->ValidatePassword("first"));
  EXPECT_NE(stored->GetString("tokenKey"), token_key);
}

TEST(RequestLogTest, ListsNewestFirstWithPaging) {
  TempDir dir;
  auto app = std::move(*App::Open(dir.path()));
  for (int i = 0; i < 3; i++) {
    RequestLog e;
    e.method = "GET";
    e.url = "/api/x/" + std::to_string(i);
    e.status = 200 + i;
    e.duration_ms = 1.5;
    e.remote_ip = "127.0.0.1";
    app->LogRequest(e);
  }
  auto all = app->ListRequestLogs(0, 0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].url, "/api/x/2");
  EXPECT_EQ((*all)[0].status, 202);
  EXPECT_EQ((*all)[2].url, "/api/x/0");
  EXPECT_DOUBLE_EQ((*all)[1].duration_ms, 1.5);
  // The entries were logged without a time, so created is filled in by the store.
  EXPECT_TRUE(util::ParseStoreTime((*all)[0].created).has_value());
  // Limit 1 and offset 1 on the order 2, 1, 0 skip the newest entry and return "/api/x/1".
  auto page = app->ListRequestLogs(1, 1);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].url, "/api/x/1");
}

TEST(RequestLogTest, QueuedEntriesAreAllStoredInOrderAndOnClose) {
  TempDir dir;
  auto entry = [](const std::string& url) {
    RequestLog e;
    e.method = "GET";
    e.url = url;
    e.status = 200;
    return e;
  };
  {
    auto app = std::move(*App::Open(dir.path()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 250; i++) app->LogRequest(entry("/t" + std::to_string(t) + "/" + std::to_string(i)));
      });
    }
    // All four threads must have finished queuing before the list is taken, or the count could
    // fall short of 4 x 250 = 1000.
    for (auto& th : threads) th.join();
    // Listing waits for the writer: everything queued before is there, and
    // one thread's entries keep their order.
    auto all = app->ListRequestLogs(0, 0);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1000u);
    // The list runs from newest to oldest, so the numbers of one thread must count down from 249
    // to 0. Starting at 250 makes the first expected value 249. Entries of other threads may lie
    // between them in any order and are skipped.
    int last = 250;
    for (const RequestLog& l : *all) {
      if (!l.url.starts_with("/t2/")) continue;
      // Skips the four characters of "/t2/" to get at the number.
      const int i = std::stoi(l.url.substr(4));
      EXPECT_EQ(i, last - 1);
      last = i;
    }
    // Entries still queued when the store closes are written first.
    for (int i = 0; i < 50; i++) app->LogRequest(entry("/closing/" + std::to_string(i)));
  }
  // The block above ended with 50 entries just queued, so they can be here only if destroying the
  // App waited for them: 1000 + 50 = 1050, with "/closing/49" as the newest.
  auto reopened = std::move(*App::Open(dir.path()));
  auto all = reopened->ListRequestLogs(0, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1050u);
  EXPECT_EQ((*all)[0].url, "/closing/49");
}

TEST_F(StoreTest, TransactionCommitsOrRollsBackAsAWhole) {
  auto ok = app_->RunInTransaction([&]() -> util::Status {
    MustSave("t1");
    MustSave("t2");
    // Reads inside the transaction see its own writes.
    EXPECT_EQ(*app_->CountRecords("docs", "rel_path ~ 't'"), 2);
    return util::Ok();
  });
  ASSERT_TRUE(ok.has_value());
  // A failed status from the callback undoes its writes and is handed to the caller unchanged. t3
  // is gone and the count stays at 2.
  auto failed = app_->RunInTransaction([&]() -> util::Status {
    MustSave("t3");
    return util::Fail("stop here");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "stop here");
  EXPECT_EQ(*app_->CountRecords("docs", ""), 2);
  // A collection cannot be changed inside a transaction. SaveCollection reports kInvalid, which
  // the callback passes on, and the definition in memory stays as it was.
  auto schema = app_->RunInTransaction([&]() -> util::Status {
    Collection c = *app_->FindCollectionByNameOrId("docs");
    c.fields.push_back(MakeField("in_tx", FieldType::kText));
    return app_->SaveCollection(c);
  });
  ASSERT_FALSE(schema.has_value());
  EXPECT_TRUE(schema.error().Is(ErrorKind::kInvalid));
  EXPECT_EQ(app_->FindCollectionByNameOrId("docs")->FindField("in_tx"), nullptr);
}

TEST_F(StoreTest, ScopedTransactionRollsBackUnlessCommittedAndHoldsOffOtherWriters) {
  {
    auto tx = app_->BeginTransaction();
    ASSERT_TRUE(tx.has_value());
    MustSave("dropped");
  }  // neither committed nor rolled back: rolled back
  EXPECT_EQ(*app_->CountRecords("docs", ""), 0);

  {
    auto outer = app_->BeginTransaction();
    ASSERT_TRUE(outer.has_value());
    MustSave("kept");
    {
      // A transaction begun inside another on the same thread can fail alone: its record is
      // dropped, while "kept" and the outer transaction live on.
      auto inner = app_->BeginTransaction();
      ASSERT_TRUE(inner.has_value());
      MustSave("inner dropped");
      // Given a failure, Commit rolls back and returns that failure, so a function can end with
      // its own result in one step.
      EXPECT_FALSE(inner->Commit(util::Fail("no")).has_value());
    }
    // Another thread's write waits for the outer transaction to end.
    std::atomic<bool> written{false};
    std::thread other([&] {
      MustSave("other");
      written = true;
    });
    // Gives the other thread time to reach its save. If it starts late, the check below still
    // passes, so a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written.load());
    EXPECT_EQ(*app_->CountRecords("docs", ""), 1) << "reads on this thread see its own writes";
    // The commit has to come before join: the other thread waits for this transaction to end, so
    // joining first would block both for good.
    ASSERT_TRUE(outer->Commit().has_value());
    other.join();
    EXPECT_FALSE(outer->Commit().has_value()) << "a transaction ends once";
  }
  auto rows = app_->FindRecordsByFilter("docs", "", "rel_path", 0, 0);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].GetString("rel_path"), "kept");
  EXPECT_EQ((*rows)[1].GetString("rel_path"), "other");

  // A successful result passes through Commit with its value, here 7. The temporary transaction
  // lives until the end of the statement, long enough to be committed.
  util::Result<int> passed = app_->BeginTransaction()->Commit(util::Result<int>(7));
  EXPECT_EQ(passed.value_or(0), 7);
}

TEST(RecordValueTest, SettersAndGettersConvertByFieldType) {
  auto c = std::make_shared<Collection>(DocsCollection());
  Record r(c);
  struct Case {
    std::string field;
    std::function<void(Record&)> set;
    std::string as_string;
    int64_t as_int;
    nlohmann::json raw;
  };
  // Conversion never fails. A number field turns "abc" into 0, and GetInt cuts 12.5 to 12. Of the
  // bool texts here "true" and "1" are true and "yes" is false. GetInt on text reads the leading
  // digits, so "42abc" gives 42. Setting an unknown field is ignored.
  const std::vector<Case> cases = {
      {"size", [](Record& x) { x.Set("size", "12.5"); }, "12.5", 12, 12.5},
      {"size", [](Record& x) { x.Set("size", "abc"); }, "0", 0, 0},
      {"size", [](Record& x) { x.SetInt("size", 3); }, "3", 3, 3},
      {"size", [](Record& x) { x.SetRaw("size", 7); }, "7", 7, 7},
      {"ok", [](Record& x) { x.Set("ok", "true"); }, "true", 1, true},
      {"ok", [](Record& x) { x.Set("ok", "1"); }, "true", 1, true},
      {"ok", [](Record& x) { x.Set("ok", "yes"); }, "false", 0, false},
      {"title", [](Record& x) { x.Set("title", "42abc"); }, "42abc", 42, "42abc"},
      {"title", [](Record& x) { x.SetFloat("title", 2.0); }, "2", 2, "2"},
      {"title", [](Record& x) { x.SetRaw("title", nullptr); }, "", 0, ""},
      {"meta", [](Record& x) { x.SetRaw("meta", nlohmann::json{{"a", 1}}); }, R"({"a":1})", 0,
       nlohmann::json{{"a", 1}}},
      {"meta", [](Record& x) { x.SetRaw("meta", nullptr); }, "", 0, nullptr},
      {"nope", [](Record& x) { x.Set("nope", "x"); }, "", 0, nullptr},
  };
  // All cases write to the same record, so their order counts: size goes through 12.5, 0 and 3 to
  // 7, the value the JSON check at the end expects.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.field + " <- " + k.as_string);
    k.set(r);
    EXPECT_EQ(r.GetString(k.field), k.as_string);
    EXPECT_EQ(r.GetInt(k.field), k.as_int);
    EXPECT_EQ(r.GetRaw(k.field), k.raw);
  }
  auto t = util::ParseStoreTime("2024-05-06 07:08:09.123Z");
  r.SetDateTime("at", *t);
  EXPECT_EQ(r.GetString("at"), "2024-05-06 07:08:09.123Z");
  EXPECT_EQ(r.GetDateTime("at"), t);
  // A blank date is allowed and reads back as no value, not as some default time.
  r.Set("at", "");
  EXPECT_FALSE(r.GetDateTime("at").has_value());

  r.SetId("abc");
  auto j = r.ToJson();
  std::vector<std::string> keys;
  // Walking the object shows its key order, which is part of the result: the collection's id and
  // name, the record id, then the fields beginning with rel_path. Sorted keys would put others,
  // such as meta, ahead of rel_path.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys[0], "collectionId");
  EXPECT_EQ(keys[1], "collectionName");
  EXPECT_EQ(keys[2], "id");
  EXPECT_EQ(keys[3], "rel_path");
  EXPECT_EQ(j["size"], 7);
}

}  // namespace
}  // namespace lorvane::recordbase

namespace lorvane::recordbase::testing {

TEST_F(StoreTest, WriteGenerationMovesOnEveryWriteAndNeverOnReads) {
  uint64_t g = app_->WriteGeneration();
  // Tells whether the generation differs from the last one seen and then remembers the new one, so
  // each call covers just the steps since the call before it.
  auto moved = [&] {
    const uint64_t now = app_->WriteGeneration();
    const bool changed = now != g;
    g = now;
    return changed;
  };
  Record a = MustSave("a.md");
  EXPECT_TRUE(moved()) << "save";
  (void)app_->FindRecordsByFilter("docs", "1=1", "", 0, 0);
  (void)app_->CountRecords("docs", "");
  EXPECT_FALSE(moved()) << "reads";
  // The blank rel_path makes validation refuse the save, so nothing is written. The record itself
  // is still stored, and the Delete below can remove it.
  a.Set("rel_path", "");
  EXPECT_FALSE(app_->Save(a).has_value());
  EXPECT_FALSE(moved()) << "refused save";
  ASSERT_TRUE(app_->Delete(a).has_value());
  EXPECT_TRUE(moved()) << "delete";
  {
    auto tx = app_->BeginTransaction();
    ASSERT_TRUE(tx.has_value());
    MustSave("b.md");
    (void)moved();
    // The moved() call above has taken in the change made by the save, so the check after the
    // block sees only what the commit adds.
    ASSERT_TRUE(tx->Commit().has_value());
  }
  EXPECT_TRUE(moved()) << "commit";
  {
    auto tx = app_->BeginTransaction();
    ASSERT_TRUE(tx.has_value());
    MustSave("c.md");
    (void)moved();
    // A rollback counts as a move too, since reads made inside the transaction may have seen
    // records that are now gone.
    tx->Rollback();
  }
  EXPECT_TRUE(moved()) << "rollback";
}

// A quiet store gives its page caches back, while a connection that worked
// since the previous call keeps its cache; reads after a release still see
// every record.
TEST_F(StoreTest, ReleaseIdleMemoryFreesOnlyCachesUnusedSinceThePreviousCall) {
  // 3000 titles of 400 bytes are about 1.2 million bytes, which takes the caches past the 1 MiB (1
  // << 20 = 1048576) that the checks below rely on.
  const std::string title(400, 't');
  // One transaction around all the saves spares 3000 separate commits.
  ASSERT_TRUE(app_->RunInTransaction([&]() -> util::Status {
                    for (int i = 0; i < 3000; i++) {
                      auto r = app_->NewRecord("docs");
                      if (!r) return util::Fail(r.error());
                      r->Set("rel_path", "doc-" + std::to_string(i) + ".md");
                      r->Set("title", title);
                      if (auto st = app_->Save(*r); !st) return st;
                    }
                    return util::Ok();
                  })
                  .has_value());
  auto read_all = [&] {
    auto all = app_->FindRecordsByFilter("docs", "1=1", "", 0, 0);
    // A failed read gives 0, so it fails the comparison with 3000 instead of dereferencing an
    // error.
    return all ? all->size() : 0u;
  };
  ASSERT_EQ(read_all(), 3000u);
  const int64_t warm = app_->CachedPageBytes();
  ASSERT_GT(warm, 1 << 20);

  app_->ReleaseIdleMemory();  // the writer and the reader both worked since they opened
  // The first call frees nothing and only starts a new period. A connection must stay unused from
  // one call to the next before its cache goes, so it takes two calls in a row to empty a busy
  // store.
  EXPECT_EQ(app_->CachedPageBytes(), warm);
  app_->ReleaseIdleMemory();  // nothing since
  const int64_t cold = app_->CachedPageBytes();
  EXPECT_LT(cold, warm / 10);

  ASSERT_EQ(read_all(), 3000u);
  // read_all puts just the reader to work, so this save is needed to make the writer busy as well.
  MustSave("after.md");
  const int64_t used = app_->CachedPageBytes();
  // Reading everything again must bring back more than 1 MiB, which shows that the release did
  // empty the cache and that it refills normally.
  EXPECT_GT(used, cold + (1 << 20));
  app_->ReleaseIdleMemory();  // both worked since the previous call
  EXPECT_EQ(app_->CachedPageBytes(), used);
  app_->ReleaseIdleMemory();
  EXPECT_LT(app_->CachedPageBytes(), warm / 10);
  EXPECT_EQ(*app_->CountRecords("docs", ""), 3001);
}

}  // namespace lorvane::recordbase::testing
