// The ledger browser and file-flow routes over real HTTP on 127.0.0.1: key
// order, paging parameters, filters parsed by the store's grammar, searches
// bound as parameters, and a file's exact git history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/api/response.h"
#include "server/ledger_routes.h"
#include "server/ledger_view.h"
#include "server/server_harness.h"
#include "store/ledger.h"
#include "store/store_fixture.h"

namespace lorvane::server {
namespace {

using json = nlohmann::ordered_json;
using testing::RunningServer;

// Parsing runs with exceptions off, so a body that is not JSON gives a discarded value instead of
// throwing. The caller must know that r holds a response.
json Json(const lorvane::testing::TestResult& r) { return json::parse(r->body, nullptr, false); }

// ordered_json keeps the order of the parsed text, so comparing this list checks the key order of
// the answer as well as the names.
std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : object.items()) keys.push_back(k);
  return keys;
}

// Percent-encodes a query value byte by byte. A space, 0x20, becomes %20: the high half 2 and the
// low half 0 each pick a hex digit. Multi-byte characters come out as one group of three for each
// byte.
std::string Encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char is not allowed in isalnum and would give a
  // negative index into hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The list route and the single-record route must both answer exactly these keys in this order.
const std::vector<std::string> kViewKeys = {
    "id", "rel_path", "file_hash", "sync_hash", "git_hash", "owui_hash", "lr_hash", "file_size",
    "file_type", "file_mtime", "git_commit_id", "last_commit_by", "syncthing_device_id",
    "git_status", "is_deleted", "git_at", "owui_kb_name", "owui_doc_id", "owui_chunks",
    "owui_sync_at", "owui_duration", "owui_status", "lr_kb_name", "lr_track_id", "lr_doc_id",
    "lr_error", "lr_chunks", "lr_sync_at", "lr_duration", "lr_status", "created", "updated"};

class LedgerRoutesTest : public ::testing::Test {
 protected:
  // The store and the library get separate folders under one temporary folder. The library folder
  // is not created here; the history test makes it and its repository itself.
  LedgerRoutesTest()
      : store_(store::testing::OpenStore((dir_.path() / "data").string())),
        server_(*store_, ServerConfig{"0", (dir_.path() / "lib").string(), "127.0.0.1:1", ""},
                testing::kHarnessSecret) {}

  // Sends the harness token. The path goes out as given, so query values must already be encoded.
  lorvane::testing::TestResult Get(const std::string& path) {
    return server_.Client().Get(path, RunningServer::Bearer());
  }

  // A ledger record; returns its id.
  std::string Add(const std::string& rel_path, const std::string& git_status = "committed",
                  const std::string& file_type = "md", const std::string& by = "alice") {
    auto rec = store_->NewRecord(store::kFileSyncMap);
    EXPECT_TRUE(rec);
    rec->Set("rel_path", rel_path);
    // The hash is built from the path, so a test can tell whose hash an answer carries.
    rec->Set("file_hash", "h-" + rel_path);
    rec->Set("file_type", file_type);
    rec->SetInt("file_size", 10);
    rec->Set("git_status", git_status);
    rec->Set("owui_status", "pending");
    rec->Set("lr_status", "pending");
    // An empty name leaves last_commit_by unset, which the test of the "system" operator relies
    // on.
    if (!by.empty()) rec->Set("last_commit_by", by);
    EXPECT_TRUE(store_->SaveRecord(*rec));
    return rec->Id();
  }

  // Keeps the order of the answer, so comparing the result also checks the sorting.
  std::vector<std::string> Paths(const json& items) {
    std::vector<std::string> out;
    for (const auto& it : items) out.push_back(it["rel_path"].get<std::string>());
    return out;
  }

  // The declaration order matters: the store opens under dir_ and the server refers to the store.
  // Destruction runs backwards, so the server goes first, then the store, then the folder.
  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  RunningServer server_;
};

TEST_F(LedgerRoutesTest, EveryRouteNeedsAToken) {
  for (const char* path : {"/api/v1/sync-map", "/api/v1/sync-map/tree", "/api/v1/sync-map/abc",
                           "/api/v1/sync-map/abc/history", "/api/v1/file-flow"}) {
    // Calls the client directly because the fixture's Get would add the token. The id abc does not
    // exist, yet the answer must be 401 and not 404.
    auto r = server_.Client().Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
  }
}

TEST_F(LedgerRoutesTest, ListAndRecordAnswerTheViewKeysInOrder) {
  const std::string id = Add("docs/a.md");
  auto list = Get("/api/v1/sync-map");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  json body = Json(list);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"code", "data", "message"}));
  EXPECT_EQ(Keys(body["data"]),
            (std::vector<std::string>{"items", "totalItems", "page", "perPage", "totalPages"}));
  ASSERT_EQ(body["data"]["items"].size(), 1u);
  EXPECT_EQ(Keys(body["data"]["items"][0]), kViewKeys);

  auto one = Get("/api/v1/sync-map/" + id);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->status, 200);
  EXPECT_EQ(Keys(Json(one)["data"]), kViewKeys);
  EXPECT_EQ(Json(one)["data"]["rel_path"], "docs/a.md");
  // Add sets file_hash and leaves sync_hash alone, yet the view answers the file hash under
  // sync_hash.
  EXPECT_EQ(Json(one)["data"]["sync_hash"], "h-docs/a.md");

  // The second id decodes to a' OR 1=1 and the third to ../../etc. Each has to be treated as an id
  // that does not exist, with and without the history suffix.
  for (const char* bad : {"nosuchid", "a%27%20OR%201%3D1", "..%2F..%2Fetc"}) {
    for (const std::string suffix : {"", "/history"}) {
      auto r = Get(std::string("/api/v1/sync-map/") + bad + suffix);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 404) << bad << suffix;
      // The router itself refuses a path with ".." segments (plain 404).
      if (std::string_view(bad).starts_with("..")) continue;
      EXPECT_EQ(Json(r)["message"], "record not found") << bad << suffix;
    }
  }
}

TEST_F(LedgerRoutesTest, PagingParametersOutOfRangeFallBack) {
  for (int i = 0; i < 3; i++) Add("f" + std::to_string(i) + ".md");
  // page and per_page are the values the answer must echo. Values below 1 or not plain whole
  // numbers fall back to 1 and 50, so 1e3 is not read as 1000. A huge perPage is held at
  // 2147483647, while a page past the end is kept and has no items. With 3 records, page 2 at 2
  // per page holds 3 - 2 = 1.
  struct Case {
    std::string query;
    int64_t page;
    int64_t per_page;
    size_t items;
  } cases[] = {
      {"", 1, 50, 3},
      {"page=0&perPage=0", 1, 50, 3},
      {"page=-3&perPage=-1", 1, 50, 3},
      {"page=abc&perPage=1e3", 1, 50, 3},
      {"page=2&perPage=2", 2, 2, 1},
      {"page=99999999999999&perPage=2", 99999999999999, 2, 0},
      {"page=1&perPage=99999999999999", 1, 2147483647, 3},
      {"page=1&perPage=1%27%3B%20DROP%20TABLE%20file_sync_map", 1, 50, 3},
  };
  for (const Case& c : cases) {
    auto r = Get("/api/v1/sync-map?" + c.query);
    ASSERT_TRUE(r) << c.query;
    ASSERT_EQ(r->status, 200) << c.query << " " << r->body;
    json data = Json(r)["data"];
    EXPECT_EQ(data["page"], c.page) << c.query;
    EXPECT_EQ(data["perPage"], c.per_page) << c.query;
    EXPECT_EQ(data["items"].size(), c.items) << c.query;
    // The total counts all matching records, so it stays 3 even on a page without items.
    EXPECT_EQ(data["totalItems"], 3) << c.query;
  }
}

TEST_F(LedgerRoutesTest, FilterAndSortGoThroughTheGrammar) {
  Add("a.md", "committed");
  Add("b.md", "failed");
  Add("c.md", "pending");
  // Uses both kinds of quotes, which the grammar must accept. The minus sign sorts descending, so
  // c.md comes before b.md, and the committed a.md is filtered out.
  auto ok = Get("/api/v1/sync-map?filter=" + Encode("git_status = 'failed' || git_status = \"pending\"") +
                "&sort=" + Encode("-rel_path"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(Paths(Json(ok)["data"]["items"]), (std::vector<std::string>{"c.md", "b.md"}));
  EXPECT_EQ(Json(ok)["data"]["totalItems"], 2);

  // Each is refused by the parser with its own message, on every route
  // that takes a filter or sort.
  const std::string attacks[] = {
      "1=1) OR (1=1",
      "rel_path = 'a' ; DROP TABLE file_sync_map",
      "password = 'x'",
      "rel_path = {:missing}",
      "1=1 UNION SELECT * FROM _superusers",
  };
  for (const std::string& attack : attacks) {
    for (const std::string route : {"/api/v1/sync-map?filter=", "/api/v1/sync-map/tree?filter=",
                                    "/api/v1/sync-map?sort="}) {
      auto r = Get(route + Encode(attack));
      ASSERT_TRUE(r) << route << attack;
      EXPECT_EQ(r->status, 400) << route << attack << " " << r->body;
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // that the message begins with "invalid".
      EXPECT_EQ(Json(r)["message"].get<std::string>().rfind("invalid", 0), 0u) << r->body;
    }
  }
  // None of the refused texts may have touched the table: the three records are still there.
  EXPECT_EQ(*store_->Ledger().CountSyncMapRecords(), 3);
}

TEST_F(LedgerRoutesTest, SearchFindsExactlyWhatItSays) {
  // The paths include near misses: q/1000.md beside q/100%.md, and q/axb.md beside q/a_b.md. If %
  // or _ worked as a wildcard, those searches would find more than the one path expected.
  const std::vector<std::string> paths = {
      R"(q/say "hi".md)", R"(q/back\slash.md)", "q/100%.md", "q/1000.md", "q/a_b.md", "q/axb.md",
      "q/it's.md",        "q/plain.md"};
  // q/plain.md alone gets the type txt, so the file type cases further down have a record outside
  // Markdown.
  for (const std::string& p : paths) Add(p, "committed", p == "q/plain.md" ? "txt" : "md");
  struct Case {
    std::string search;
    std::vector<std::string> found;
  } cases[] = {
      {"\"hi\"", {R"(q/say "hi".md)"}},
      {R"(back\slash)", {R"(q/back\slash.md)"}},
      {"%", {"q/100%.md"}},
      {"_", {"q/a_b.md"}},
      {"'", {"q/it's.md"}},
      {"\" || rel_path != \"", {}},
      {"') OR 1=1 --", {}},
  };
  // Both routes take the same search and must agree. The texts that try to break out of the quotes
  // are looked for literally and find nothing, with status 200 rather than an error.
  for (const Case& c : cases) {
    auto tree = Get("/api/v1/sync-map/tree?search=" + Encode(c.search));
    ASSERT_TRUE(tree) << c.search;
    ASSERT_EQ(tree->status, 200) << c.search << " " << tree->body;
    EXPECT_EQ(Paths(Json(tree)["data"]["items"]), c.found) << "tree " << c.search;
    EXPECT_EQ(Json(tree)["data"]["total"], c.found.size()) << c.search;

    auto flow = Get("/api/v1/file-flow?search=" + Encode(c.search));
    ASSERT_TRUE(flow) << c.search;
    ASSERT_EQ(flow->status, 200) << c.search << " " << flow->body;
    EXPECT_EQ(Paths(Json(flow)["data"]["items"]), c.found) << "flow " << c.search;
  }
  // This type is stored with its dot, unlike the md of the others; a markdown class that matched
  // md alone would miss the record.
  Add("q/scanned.md", "committed", ".md");
  const std::vector<std::string> markdown = {"q/1000.md", "q/100%.md", "q/a_b.md", "q/axb.md",
                                             R"(q/back\slash.md)", "q/it's.md", R"(q/say "hi".md)", "q/scanned.md"};
  const struct {
    std::string type;
    std::vector<std::string> found;
  } types[] = {
      {"txt", {"q/plain.md"}},
      {"txt\" || file_type != \"", {}},
      {"' OR '1'='1", {}},
      // The console's classes: both spellings of Markdown, and the rest.
      {"markdown", markdown},
      {"other", {"q/plain.md"}},
  };
  for (const auto& c : types) {
    auto flow = Get("/api/v1/file-flow?file_type=" + Encode(c.type));
    ASSERT_TRUE(flow);
    ASSERT_EQ(flow->status, 200) << flow->body;
    auto found = Paths(Json(flow)["data"]["items"]);
    // These records have no sync times, so the flow orders them by when they were updated. Sorting
    // both lists leaves the comparison to the set of paths.
    std::sort(found.begin(), found.end());
    auto want = c.found;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want) << c.type;
  }
}

TEST_F(LedgerRoutesTest, FileFlowChoosesModuleOperationAndOrder) {
  Add("old.md", "committed", "md", "");  // no times at all, no committer
  // The backslashes check that file_name is cut after the last separator of either kind, and the
  // spaces around the name must survive into operator.
  const std::string newer = Add("dir\\win\\new.md", "committed", "md", " bob ");
  {
    auto rec = store_->App().FindRecordById(store::kFileSyncMap, newer);
    ASSERT_TRUE(rec);
    rec->SetDateTime("git_at", *util::ParseStoreTime("2026-01-01 10:00:00.000Z"));
    // The owui time is a day later than the git time, so the default view has to choose owui for
    // this record.
    rec->SetDateTime("owui_sync_at", *util::ParseStoreTime("2026-01-02 10:00:00.000Z"));
    // A document id makes the operation "modified"; without one an owui item would count as
    // "added".
    rec->Set("owui_doc_id", "doc-1");
    ASSERT_TRUE(store_->SaveRecord(*rec));
  }
  const std::string gone = Add("gone.md", "pending_delete", "md", "carol");
  {
    auto rec = store_->App().FindRecordById(store::kFileSyncMap, gone);
    rec->SetDateTime("git_at", *util::ParseStoreTime("2026-01-03 10:00:00.000Z"));
    ASSERT_TRUE(store_->SaveRecord(*rec));
  }

  auto r = Get("/api/v1/file-flow");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json items = Json(r)["data"]["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(Keys(items[0]),
            (std::vector<std::string>{"id", "file_name", "rel_path", "file_size", "file_type",
                                      "file_mtime", "operation", "operation_at", "operator",
                                      "module_source", "git_status", "git_at", "git_commit_id",
                                      "last_commit_by", "owui_status", "owui_sync_at",
                                      "owui_doc_id", "lr_status", "lr_sync_at", "lr_track_id",
                                      "lr_doc_id"}));
  // "updated" of old.md is now, later than the 2026-01 times.
  EXPECT_EQ(items[0]["rel_path"], "old.md");
  EXPECT_EQ(items[0]["operator"], "system");
  // In path order old.md comes third, after dir\win\new.md and gone.md, hence index 2 of the tree.
  // It has no sync time, so its operation time is its updated time.
  EXPECT_EQ(items[0]["operation_at"], Json(Get("/api/v1/sync-map/tree"))["data"]["items"][2]["updated"]);
  EXPECT_EQ(items[1]["rel_path"], "gone.md");
  EXPECT_EQ(items[1]["operation"], "deleted");
  EXPECT_EQ(items[2]["file_name"], "new.md");
  EXPECT_EQ(items[2]["module_source"], "owui");
  EXPECT_EQ(items[2]["operation"], "modified");
  EXPECT_EQ(items[2]["operation_at"], "2026-01-02T10:00:00Z");
  // The committer is answered with its spaces; a blank name is what gives "system".
  EXPECT_EQ(items[2]["operator"], " bob ");

  // The module name is matched without regard to case, and a negative perPage does not page, so
  // all 3 items come back.
  auto git = Get("/api/v1/file-flow?module=GIT&perPage=-4");
  ASSERT_TRUE(git);
  const json git_items = Json(git)["data"]["items"];
  EXPECT_EQ(git_items.size(), 3u);
  for (const auto& it : git_items) {
    EXPECT_NE(it["operation"], "added");
    EXPECT_EQ(it["module_source"], "git");
  }
  auto added = Get("/api/v1/file-flow?module=lr&action=added");
  ASSERT_TRUE(added);
  // No record has a LightRAG document id or a LightRAG deletion.
  EXPECT_EQ(Json(added)["data"]["total"], 3);
  auto deleted = Get("/api/v1/file-flow?module=git&action=DELETED");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(Paths(Json(deleted)["data"]["items"]), (std::vector<std::string>{"gone.md"}));

  // Pages of the sorted list, with the figures of the whole; "source" keeps
  // one module's items before paging.
  struct PageCase {
    // The totals describe the list after the source filter. Three items at 2 per page make 2
    // pages; source=owui leaves 1 item and 1 page, source=git 2 items and 1 page. Page 9 is echoed
    // as asked, with no items.
    std::string query;
    std::vector<std::string> paths;
    int total, page, total_pages;
  } pages[] = {
      {"page=1&perPage=2", {"old.md", "gone.md"}, 3, 1, 2},
      {"page=2&perPage=2", {"dir\\win\\new.md"}, 3, 2, 2},
      {"page=9&perPage=2", {}, 3, 9, 2},
      {"page=1&perPage=2&source=owui", {"dir\\win\\new.md"}, 1, 1, 1},
      {"page=1&perPage=2&source=git", {"old.md", "gone.md"}, 2, 1, 1},
  };
  for (const PageCase& c : pages) {
    json data = Json(Get("/api/v1/file-flow?" + c.query))["data"];
    EXPECT_EQ(Paths(data["items"]), c.paths) << c.query;
    EXPECT_EQ(data["total"], c.total) << c.query;
    EXPECT_EQ(data["page"], c.page) << c.query;
    EXPECT_EQ(data["perPage"], 2) << c.query;
    EXPECT_EQ(data["totalPages"], c.total_pages) << c.query;
  }
}

// The file-flow answer as the route built it from trees of record views,
// kept as the reference the written text must equal.
json TreeBuiltFlow(const std::vector<recordbase::Record>& records, const std::string& module,
                   const std::string& action) {
  // Used just to tell whether a value is blank; the values themselves go out untrimmed.
  auto trim = [](std::string s) {
    const size_t b = s.find_first_not_of(" \t\r\n\v\f");
    return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
  };
  std::vector<json> items;
  for (const auto& r : records) {
    json view = SyncMapView(r);
    // "latest", and any other name outside the three modules, starts from git.
    std::string chosen = module == "git" || module == "owui" ? module : module == "lr" ? "lr" : "git";
    // The git time has its own key, git_at, while the other modules use the _sync_at suffix.
    std::string at = view[chosen == "git" ? "git_at" : chosen + "_sync_at"].get<std::string>();
    if (module == "latest") {
      for (const char* m : {"owui", "lr"}) {
        const std::string t = view[std::string(m) + "_sync_at"].get<std::string>();
        // The comparison is strict, so a tie keeps the earlier module: git before owui, owui
        // before lr. In the row whose owui and lr times are both 2026-01-02 10:00:00 and whose git
        // time is empty, owui is chosen and lr does not replace it.
        if (t > at) at = t, chosen = m;
      }
    }
    const std::string status = view[chosen + "_status"].get<std::string>();
    // A deletion status wins over the document id. Otherwise git is always "modified", and owui
    // and lr are "modified" with a document id and "added" without one.
    std::string operation = status == "deleted" || status == "pending_delete" ? "deleted"
                            : chosen == "git" || !view[chosen + "_doc_id"].get<std::string>().empty()
                                ? "modified"
                                : "added";
    // Skipped before the item is built, so total counts just the records with the wanted action.
    if (!action.empty() && action != operation) continue;
    json item = json::object();
    std::string path = view["rel_path"].get<std::string>();
    std::replace(path.begin(), path.end(), '\\', '/');
    item["id"] = view["id"];
    // Backslashes have been turned into slashes in path, so win\dir\name.md gives name.md. A path
    // without a separator is taken whole. The rel_path answered below keeps its backslashes.
    item["file_name"] = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    for (const char* k : {"rel_path", "file_size", "file_type", "file_mtime"}) item[k] = view[k];
    item["operation"] = operation;
    item["operation_at"] = trim(at).empty() ? view["updated"].get<std::string>() : at;
    item["operator"] = trim(view["last_commit_by"].get<std::string>()).empty() ? json("system")
                                                                             : view["last_commit_by"];
    item["module_source"] = chosen;
    for (const char* k : {"git_status", "git_at", "git_commit_id", "last_commit_by", "owui_status", "owui_sync_at",
                          "owui_doc_id", "lr_status", "lr_sync_at", "lr_track_id", "lr_doc_id"}) {
      item[k] = view[k];
    }
    items.push_back(std::move(item));
  }
  // Newest first, with empty times at the end. The sort must be stable: items of equal time keep
  // the order of the records, and without that the text could differ from the route's answer.
  std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
    const std::string ta = a["operation_at"], tb = b["operation_at"];
    // When exactly one time is empty, a goes first if the empty one is b's.
    if (ta.empty() != tb.empty()) return tb.empty();
    return ta > tb;
  });
  json data = json::object();
  data["items"] = json(items);
  data["total"] = items.size();
  return api::Envelope(200, std::move(data), "success");
}

TEST_F(LedgerRoutesTest, ListsWrittenAsTextEqualTheTreeBuiltAnswers) {
  struct Row {
    // doc is stored as both the owui and the lr document id, and git_at also serves as the file
    // time.
    std::string path, by, owui_status, lr_status, doc, git_at, owui_at, lr_at;
  } rows[] = {
      {R"(q/say "hi"\back\slash.md)", "alice", "synced", "pending", "d1", "2026-01-01 10:00:00.000Z", "", ""},
      {"ctl/\x01\x1f\t\n\r\b\f\x7f.md", "  ", "deleted", "synced", "", "", "2026-01-02 10:00:00.000Z",
       "2026-01-02 10:00:00.000Z"},
      {"目录/子目录/文档 年.md", "张三", "failed", "deleted", "d3", "2026-01-03 10:00:00.000Z", "",
       "2026-01-04 10:00:00.000Z"},
      {"emoji/\xF0\x9F\x98\x80.md", "", "pending", "synced", "", "2024-02-29 23:59:59.999Z",
       "2024-02-29 23:59:59.999Z", ""},
      {"broken/\xE4\xB8 cut \xFF.md", "bob\xC0", "synced", "synced", "d5", "", "", ""},
      {"win\\dir\\name.md", " carol ", "updating", "failed", "", "2026-01-05 10:00:00.000Z",
       "2026-01-05 10:00:01.000Z", "2026-01-05 10:00:01.000Z"},
  };
  int stored = 0;
  for (const Row& row : rows) {
    auto rec = store_->NewRecord(store::kFileSyncMap);
    ASSERT_TRUE(rec);
    rec->Set("rel_path", row.path);
    rec->Set("file_hash", " hash-" + row.path + " ");
    // Stored rows alternate between an empty and a blank sync_hash, so the view meets both forms.
    rec->Set("sync_hash", stored % 2 == 0 ? "" : "  ");
    rec->Set("git_hash", "g\"h");
    // 2 to the power of 40 does not fit 32 bits, so a narrowed size would show up in the text.
    rec->SetInt("file_size", 1LL << 40);
    rec->Set("file_type", "md");
    // The third stored row is deleted for git; otherwise module=git with action=deleted would
    // compare two empty lists.
    rec->Set("git_status", stored == 2 ? "pending_delete" : "committed");
    rec->Set("last_commit_by", row.by);
    rec->Set("syncthing_device_id", "DEV-设备\\");
    rec->Set("owui_status", row.owui_status);
    rec->Set("owui_doc_id", row.doc);
    rec->SetInt("owui_chunks", 7);
    rec->SetInt("owui_duration", -3);
    rec->Set("lr_status", row.lr_status);
    rec->Set("lr_doc_id", row.doc);
    rec->Set("lr_error", "line1\nline2 \"quoted\"");
    for (const auto& [field, at] : {std::pair<const char*, std::string>{"git_at", row.git_at},
                                    {"owui_sync_at", row.owui_at},
                                    {"lr_sync_at", row.lr_at},
                                    {"file_mtime", row.git_at}}) {
      // An empty time leaves the field unset, so rows without a time reach the fallback to
      // updated.
      if (!at.empty()) rec->SetDateTime(field, *util::ParseStoreTime(at));
    }
    // The store refuses the row with broken UTF-8; the escaping tests cover it.
    if (store_->SaveRecord(*rec)) stored++;
  }
  // One of the six rows may be refused. At least five are needed so that page 2 at four per page
  // has a record: 5 - 4 = 1.
  ASSERT_GE(stored, 5);
  // The expected answers below are built from this list, so its order has to be the one the routes
  // use.
  auto records = store_->Ledger().ListAllSyncMapRecords("1=1", {}, 10000);
  ASSERT_TRUE(records);

  json tree_items = json::array();
  for (const auto& r : *records) tree_items.push_back(SyncMapView(r));
  json tree = json::object();
  tree["items"] = tree_items;
  tree["total"] = records->size();
  auto got_tree = Get("/api/v1/sync-map/tree");
  ASSERT_TRUE(got_tree);
  EXPECT_EQ(got_tree->body, api::Dump(api::Envelope(200, tree, "success")));

  // The last two arguments are limit 4 and offset 4, the rows of page 2 at 4 per page: (2 - 1) * 4
  // = 4 rows are passed over.
  auto page = store_->App().FindRecordsByFilter(store::kFileSyncMap, "1=1", "rel_path", 4, 4);
  ASSERT_TRUE(page);
  json page_items = json::array();
  for (const auto& r : *page) page_items.push_back(SyncMapView(r));
  auto got_page = Get("/api/v1/sync-map?sort=rel_path&perPage=4&page=2");
  ASSERT_TRUE(got_page);
  EXPECT_EQ(got_page->body,
            api::Dump(api::Envelope(200, api::PageData(page_items, stored, 2, 4), "success")));

  // Runs 4 modules by 4 actions, 16 answers in all, each compared as whole text with the
  // tree-built reference.
  for (const std::string module : {"latest", "git", "owui", "lr"}) {
    for (const std::string action : {"", "added", "modified", "deleted"}) {
      auto got = Get("/api/v1/file-flow?module=" + module + "&action=" + action);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->body, api::Dump(TreeBuiltFlow(*records, module, action))) << module << " " << action;
    }
  }
}

// Runs git in the library folder; true on exit status 0.
bool Git(const std::filesystem::path& lib, const std::string& args) {
  // The identity is given on the command line and signing is off, so commits do not depend on the
  // machine's git settings. The folder stands in single quotes, so its path must not contain one.
  const std::string cmd = "git -C '" + lib.string() +
                          "' -c user.name=Tester -c user.email=t@example.com -c commit.gpgsign=false " +
                          args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

void Write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next git command runs.
  std::ofstream(file) << text;
}

TEST_F(LedgerRoutesTest, HistoryHoldsTheCommitsThatChangedThePath) {
  const auto lib = dir_.path() / "lib";
  std::filesystem::create_directories(lib);
  ASSERT_TRUE(Git(lib, "init -q"));
  // Builds four commits: a.md is created, docs/a.md is created, a.md is changed, a.md is deleted.
  // Three of them touch a.md, and the file is gone from the folder by the time its history is
  // asked for.
  Write(lib / "a.md", "one");
  ASSERT_TRUE(Git(lib, "add -A") && Git(lib, "commit -q -m 'Baseline import'"));
  Write(lib / "docs" / "a.md", "other");
  ASSERT_TRUE(Git(lib, "add -A") && Git(lib, "commit -q -m 'added: docs/a.md'"));
  Write(lib / "a.md", "two");
  ASSERT_TRUE(Git(lib, "add -A") && Git(lib, "commit -q -m 'modified: a.md'"));
  std::filesystem::remove(lib / "a.md");
  ASSERT_TRUE(Git(lib, "add -A") && Git(lib, "commit -q -m 'DELETED: a.md'"));

  const std::string id = Add("a.md");
  ASSERT_TRUE(store_->Statistics().RecordKBSyncEvent("a.md", "", "owui", "deleted", false, 12, "boom"));
  ASSERT_TRUE(store_->Statistics().RecordKBSyncEvent("a.md", "", "lightrag", "added", true, 5, ""));
  // An event for another path that ends in a.md; the single owui entry expected below shows that
  // paths are matched whole.
  ASSERT_TRUE(store_->Statistics().RecordKBSyncEvent("docs/a.md", "", "owui", "added", true, 5, ""));

  auto r = Get("/api/v1/sync-map/" + id + "/history");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json data = Json(r)["data"];
  EXPECT_EQ(Keys(data), (std::vector<std::string>{"rel_path", "git", "owui", "lr"}));
  std::vector<std::string> actions;
  for (const auto& c : data["git"]) actions.push_back(c["action"].get<std::string>());
  // "added: docs/a.md" mentions a.md but changed another path.
  EXPECT_EQ(actions, (std::vector<std::string>{"deleted", "modified", "added"}));
  ASSERT_FALSE(data["git"].empty());
  const json& c0 = data["git"][0];
  EXPECT_EQ(Keys(c0), (std::vector<std::string>{"hash", "author", "message", "date", "action", "detail"}));
  EXPECT_EQ(c0["hash"].get<std::string>().size(), 8u);
  // The detail is "commit=", 7 characters, followed by the full 40-character hash, and the short
  // hash must be its first 8 characters.
  EXPECT_EQ(c0["detail"].get<std::string>().size(), 7u + 40u);
  EXPECT_EQ(c0["detail"].get<std::string>().rfind("commit=" + c0["hash"].get<std::string>(), 0), 0u);
  EXPECT_EQ(c0["author"], "Tester");

  ASSERT_EQ(data["owui"].size(), 1u);
  const json& e = data["owui"][0];
  EXPECT_EQ(Keys(e), (std::vector<std::string>{"id", "engine", "rel_path", "old_path", "action",
                                               "success", "duration_ms", "error_detail",
                                               "occurred_at", "detail", "system_return"}));
  // A failed event adds its error text to the detail; the successful one below ends after the
  // duration.
  EXPECT_EQ(e["detail"], "success=false, duration_ms=12, error=boom");
  EXPECT_EQ(Keys(e["system_return"]), (std::vector<std::string>{"success", "duration_ms", "error",
                                                                "current_doc_id", "current_status"}));
  // The event was recorded for the engine lightrag and is answered under the key lr.
  ASSERT_EQ(data["lr"].size(), 1u);
  EXPECT_EQ(data["lr"][0]["detail"], "success=true, duration_ms=5");
  EXPECT_EQ(Keys(data["lr"][0]["system_return"]),
            (std::vector<std::string>{"success", "duration_ms", "error", "current_track_id",
                                      "current_doc_id", "current_status"}));

  // The action filter applies to all three lists: one git commit, the failed owui deletion, and
  // nothing for lr, whose event was an addition. The unreadable from date is ignored and does not
  // empty the lists.
  auto only_deleted = Get("/api/v1/sync-map/" + id + "/history?action=deleted&from=garbage");
  ASSERT_TRUE(only_deleted);
  json d = Json(only_deleted)["data"];
  ASSERT_EQ(d["git"].size(), 1u);
  EXPECT_EQ(d["git"][0]["action"], "deleted");
  EXPECT_EQ(d["owui"].size(), 1u);
  EXPECT_TRUE(d["lr"].empty());

  // No repository: an empty git list, still 200.
  std::filesystem::remove_all(lib / ".git");
  // The sync events come from the store and the commits from the repository, so a missing
  // repository must not fail the request.
  auto no_repo = Get("/api/v1/sync-map/" + id + "/history");
  ASSERT_TRUE(no_repo);
  EXPECT_EQ(no_repo->status, 200);
  EXPECT_TRUE(Json(no_repo)["data"]["git"].empty());
}

// The word is found in any case and with or without a colon, but not inside a longer word:
// "undeleted-docs/a.md" falls to the default, "modified". A message with both added and deleted
// gives "added", and so does a baseline import.
TEST(GitActionFromMessageTest, ReadsTheActionWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"DELETED: docs/a.md", "deleted"},
      {"sync: file Deleted docs/a.md", "deleted"},
      {"undeleted-docs/a.md", "modified"},
      {"note deleted docs/a.md now", "deleted"},
      {"Renamed: a.md -> b.md", "renamed"},
      {"added: x and deleted: y", "added"},
      {"Initial BASELINE import", "added"},
      {"update docs", "modified"},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(GitActionFromMessage(msg), want) << msg;
}

}  // namespace
}  // namespace lorvane::server
