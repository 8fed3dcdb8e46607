// The LightRAG client against the LightRAG double.
#include "lightrag/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/free_port.h"
#include "support/lightrag_double.h"

namespace lorvane::lightrag {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The key the double is started with. Tests also search error texts for it, so it has to be a
// string that would not turn up there by chance.
constexpr const char* kKey = "k-secret-1";

// Each test gets its own temporary directory, double and client, so documents, faults and request
// counts never carry over from one test to the next. Paths handed to the client are relative to
// docs_, which is where Write puts the files.
class LightRAGClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated buffer; that
    // is why the template is a non-const string passed by data().
    std::string tmpl = (fs::temp_directory_path() / "lv-lightrag-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    docs_ = dir_ / "docs";
    fs::create_directories(docs_);
    double_ = std::make_unique<testing::LightRAGDouble>((dir_ / "double.log").string(), kKey);
    ASSERT_GT(double_->port(), 0) << "the double did not start";
    // The trailing slash and the doubled Bearer prefix are extra. They have to be gone from the
    // settings; ASessionKeepsItsSettingsWhenTheyChange compares against the plain URL and key.
    client_.Configure(double_->URL() + "/", std::string("Bearer  bearer ") + kKey, "kb",
                      docs_.string());
  }
  void TearDown() override {
    // The double goes first because its log lies inside dir_. The error_code overload keeps a
    // failed removal from throwing out of TearDown.
    double_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Write(const std::string& rel, const std::string& content) {
    fs::path p = docs_ / rel;
    // rel may name folders that do not exist yet. The temporary stream below closes at the end of
    // its statement, so the content is in the file before the client reads it.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Polls the track until it is done (or 5 s pass).
  TrackEvaluation WaitDone(const std::string& track, const std::string& path) {
    TrackEvaluation ev;
    // 250 rounds of 20 ms make 5 s of sleeping, with the time of the requests on top. A failed
    // status request just costs one round. When the rounds run out, the last evaluation is
    // returned with done false, so callers must check done or ok.
    for (int i = 0; i < 250; ++i) {
      auto st = client_.Use().GetTrackStatus(track);
      if (st) {
        ev = st->Eval(path);
        if (ev.done) return ev;
      }
      std::this_thread::sleep_for(20ms);
    }
    return ev;
  }

  // The documents the double holds, by file path.
  std::map<std::string, json> Held() {
    std::map<std::string, json> out;
    const json state = double_->State();
    // The path is the map key, so of two documents with the same file_path only the later one is
    // kept.
    for (const json& d : state["documents"]) out[d["file_path"]] = d;
    return out;
  }

  fs::path dir_, docs_;
  std::unique_ptr<testing::LightRAGDouble> double_;
  Client client_;
};

TEST_F(LightRAGClientTest, InsertsFollowsTheTrackAndFindsTheDocument) {
  Write("docs/team/a.md", "# Title\n\nbody text\n");
  std::string dup;
  auto ins = client_.Use().InsertOnce("docs/team/a.md", &dup);
  ASSERT_TRUE(ins) << ins.error().text();
  // The insert answers with a track only; the document id becomes known later, from the evaluated
  // track.
  EXPECT_FALSE(ins->track_id.empty());
  EXPECT_TRUE(ins->immediate_doc_id.empty());
  TrackEvaluation ev = WaitDone(ins->track_id, "docs/team/a.md");
  ASSERT_TRUE(ev.done && ev.ok) << ev.error;
  EXPECT_GT(ev.chunks, 0);

  Session s = client_.Use();
  auto id = s.FindDocIDByPath("docs/team/a.md");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, ev.doc_id);
  // The blanks around the id must be trimmed before the lookup.
  auto doc = s.GetDocByID(" " + ev.doc_id + " ");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_TRUE(doc->IsProcessed());
  // The service stores the flattened upload name, while callers go on using the path with its
  // folders, as FindDocIDByPath does above.
  EXPECT_EQ(doc->file_path, "docs__team__a.md");
  EXPECT_TRUE(DocMatchesContent(*doc, "# Title\n\nbody text\n"));
  EXPECT_FALSE(DocMatchesContent(*doc, "# Title\n\nother text\n"));

  auto missing = s.GetDocByID("doc-nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(util::ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().text(), "doc_id not found: doc-nope");
  auto none = s.FindDocIDByPath("docs/other.md");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "document not found: docs/other.md");
}

TEST_F(LightRAGClientTest, SendsTheKeyInTheHeaderOnly) {
  Write("a.md", "alpha\n");
  ASSERT_TRUE(client_.Use().InsertOnce("a.md"));
  ASSERT_TRUE(client_.Use().List());
  const json state = double_->State(true);
  EXPECT_EQ(state["auth_failures"], 0);
  // An upload and a listing have been sent by now, so both kinds of request are checked for
  // carrying the key in the header and not in the query.
  EXPECT_TRUE(state["query_keys"].empty()) << state["query_keys"].dump();
  for (const json& r : state["log"]) EXPECT_TRUE(r["x_api_key"].get<bool>()) << r.dump();
}

TEST_F(LightRAGClientTest, AuthFailuresNameTheKeyProblemWithoutShowingTheKey) {
  Write("a.md", "alpha\n");
  struct Case {
    const char* key;
    const char* service_text;
  } cases[] = {{"wrong-key", "Invalid API Key"}, {"", "API Key required"}};
  for (const auto& c : cases) {
    // Use() is called after Configure in each round, so the session takes the key of this case.
    client_.Configure(double_->URL(), c.key, "", docs_.string());
    auto r = client_.Use().InsertOnce("a.md");
    ASSERT_FALSE(r) << c.key;
    const std::string text = r.error().text();
    EXPECT_NE(text.find("LightRAG insert forbidden (403)"), std::string::npos) << text;
    EXPECT_NE(text.find(c.service_text), std::string::npos) << text;
    // An empty string is found at position 0 of any text, so this check makes sense for a
    // non-empty key only.
    if (*c.key) {
      EXPECT_EQ(text.find(c.key), std::string::npos) << text;
    }
  }
  // A transport failure names the URL but never the key.
  client_.Configure("http://127.0.0.1:" + std::to_string(testing::FreePort()), kKey, "",
                    docs_.string());
  // Nothing is expected to listen on that port, so the failure comes from the connection and there
  // is no HTTP status to report.
  auto r = client_.Use().InsertOnce("a.md");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("upload request to http://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(r.error().text().find(kKey), std::string::npos) << r.error().text();
}

TEST_F(LightRAGClientTest, DuplicateNamesAndDuplicateContent) {
  Write("a.md", "same content\n");
  Write("b.md", "same content\n");
  Session s = client_.Use();
  auto first = s.InsertOnce("a.md");
  ASSERT_TRUE(first) << first.error().text();
  // The first document has to be processed before the next inserts, so that they meet one the
  // double already holds.
  ASSERT_TRUE(WaitDone(first->track_id, "a.md").ok);

  // A known file name answers 200 "duplicated": not a success.
  std::string dup;
  auto again = s.InsertOnce("a.md", &dup);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(util::ErrorKind::kConflict));
  EXPECT_TRUE(again.error().text().starts_with("LightRAG duplicate: ")) << again.error().text();

  // The same content under another name is accepted; its track reports the
  // original document.
  auto copy = s.InsertOnce("b.md", &dup);
  ASSERT_TRUE(copy) << copy.error().text();
  // The track of the copy ends as done but not ok, and its doc_id is that of the original document
  // rather than of the duplicate's own record.
  TrackEvaluation ev = WaitDone(copy->track_id, "b.md");
  EXPECT_TRUE(ev.done);
  EXPECT_FALSE(ev.ok);
  EXPECT_EQ(ev.doc_id, WaitDone(first->track_id, "a.md").doc_id);
  EXPECT_TRUE(ev.error.starts_with("Content already exists. Original doc_id: doc-")) << ev.error;
  auto st = s.GetTrackStatus(copy->track_id);
  ASSERT_TRUE(st);
  // The original's id can be had in two ways, from the track's record and from the error text
  // alone, and both must agree with the evaluation.
  EXPECT_EQ(st->DuplicateOriginalDocID("b.md"), ev.doc_id);
  EXPECT_EQ(ExtractDuplicateDocID(util::Error(ev.error)), ev.doc_id);
}

// Success needs a track as well as a good status. A duplicate is recognized by its is_duplicate
// mark even on a 500, or by its message on a 200, and only then is the original's id handed out
// through dup. The wanted texts are prefixes because the rest depends on the answer.
TEST_F(LightRAGClientTest, InsertAnswerRules) {
  Write("a.md", "alpha\n");
  struct Case {
    const char* name;
    int status;
    json body;
    const char* want_prefix;
    const char* want_dup;
  } cases[] = {
      {"accepted without a track", 200, {{"status", "success"}, {"message", "ok"}},
       "LightRAG 已受理但未返回 track_id: ", ""},
      {"duplicate on a 500", 500,
       {{"status", "failure"}, {"is_duplicate", true}, {"original_doc_id", "doc-o1"}},
       "LightRAG: content already exists (doc doc-o1)", "doc-o1"},
      {"duplicate by message", 200,
       {{"status", "failure"}, {"message", "Content already exists"}, {"original_doc_id", "doc-o2"}},
       "Content already exists", "doc-o2"},
      {"rejected", 200, {{"status", "failure"}, {"message", "bad file"}},
       "LightRAG insert rejected (failure): bad file", ""},
      {"rejected without message", 200, {{"status", "nope"}}, "LightRAG insert rejected: nope", ""},
      {"unauthorized", 401, {{"detail", "no"}}, "LightRAG insert unauthorized (401): ", ""},
      {"conflict", 409, {{"detail", "x"}}, "LightRAG insert conflict (409): ", ""},
      {"server error", 500, {{"detail", "boom"}}, "LightRAG insert failed (500): ", ""},
  };
  for (const auto& c : cases) {
    // The braces nest as list, object and pair, so "faults" is an array with one object. Count 1
    // means the fault is used up by the single insert below and cannot reach the next case.
    ASSERT_TRUE(double_->Control({{"faults", {{{"path", "/documents/upload"}, {"status", c.status},
                                              {"body", c.body}, {"count", 1}}}}}));
    // Declared inside the loop, so an id left by an earlier case cannot satisfy this one.
    std::string dup;
    auto r = client_.Use().InsertOnce("a.md", &dup);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.want_prefix)) << c.name << ": " << r.error().text();
    EXPECT_EQ(dup, c.want_dup) << c.name;
  }
}

TEST_F(LightRAGClientTest, UploadNotAvailableFallsBackToTextInsertUnderThePath) {
  Write("docs/a.md", "alpha text\n");
  ASSERT_TRUE(double_->Control(
      {{"faults", {{{"path", "/documents/upload"}, {"status", 404}, {"count", 1}}}}}));
  // The 404 on the upload route makes the client post the text instead. That way the name is not
  // flattened: the double holds "docs/a.md", not "docs__a.md".
  auto r = client_.Use().InsertOnce("docs/a.md");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(double_->Requests("POST /documents/text"), 1);
  auto held = Held();
  ASSERT_TRUE(held.count("docs/a.md")) << double_->State().dump();
}

TEST_F(LightRAGClientTest, UpdateWithoutUpdateRoutesInsertsTheVersionedName) {
  Write("docs/a.md", "version one\n");
  Session s = client_.Use();
  auto first = s.InsertOnce("docs/a.md");
  ASSERT_TRUE(first);
  std::string old_id = WaitDone(first->track_id, "docs/a.md").doc_id;
  ASSERT_FALSE(old_id.empty());

  Write("docs/a.md", "version two\n");
  // The client tries four update routes, once each as the counts below show, and then inserts the
  // new text under a name that carries its content hash: docs/a.md becomes docs__a__, 12 hex
  // digits and .md. The result is a new document with its own id.
  auto upd = s.UpdateByID("docs/a.md", old_id);
  ASSERT_TRUE(upd) << upd.error().text();
  TrackEvaluation ev = WaitDone(upd->track_id, "docs/a.md");
  ASSERT_TRUE(ev.ok) << ev.error;
  EXPECT_NE(ev.doc_id, old_id);
  const std::string versioned = VersionedUploadName("docs/a.md", "version two\n");
  EXPECT_TRUE(Held().count(versioned)) << double_->State().dump();
  const json req = double_->State()["requests"];
  // value() with a default gives 0 for a route that was never requested, so a missing count fails
  // the comparison instead of throwing.
  EXPECT_EQ(req.value("POST /documents/update", 0), 1);
  EXPECT_EQ(req.value("POST /documents/update_document", 0), 1);
  EXPECT_EQ(req.value("PUT /documents/" + old_id, 0), 1);
  EXPECT_EQ(req.value("PATCH /documents/" + old_id, 0), 1);

  // An id of blanks counts as no id and is refused.
  auto no_id = s.UpdateByID("docs/a.md", "  ");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().text(), "LightRAG update requires doc_id");
}

TEST_F(LightRAGClientTest, ListsEveryPageWithinThePageSizeLimit) {
  for (int i = 0; i < 205; ++i) {
    // Starting at 1000 gives all names the same width, so text order equals number order: the
    // first is f1000.md and the last, for i = 204, is f1204.md.
    ASSERT_TRUE(double_->Seed({{"file_path", "f" + std::to_string(1000 + i) + ".md"},
                               {"text", "text " + std::to_string(i)},
                               {"status", "processed"}}));
  }
  auto all = client_.Use().List();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 205u);
  EXPECT_EQ(all->front().doc_name, "f1000.md");
  EXPECT_EQ(all->back().doc_name, "f1204.md");
  // 205 documents in exactly two requests: the first page cannot hold them all, and no third page
  // is asked for once the second is read.
  EXPECT_EQ(double_->Requests("POST /documents/paginated"), 2);

  // The listing stops at an empty page even when has_next says more.
  ASSERT_TRUE(double_->Control(
      {{"faults", {{{"path", "/documents/paginated"}, {"status", 200}, {"count", 1},
                    {"body", {{"documents", json::array()}, {"pagination", {{"has_next", true}}}}}}}}}));
  // The double still holds the 205 documents and the fault covers one request only. A second
  // request would bring real entries, so an empty result shows that the loop stopped.
  auto empty = client_.Use().List();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(LightRAGClientTest, DeleteRetriesBusyUntilItsTimeout) {
  Write("a.md", "alpha\n");
  Session s = client_.Use();
  auto ins = s.InsertOnce("a.md");
  ASSERT_TRUE(ins);
  const std::string id = WaitDone(ins->track_id, "a.md").doc_id;
  ASSERT_FALSE(id.empty());

  // Busy twice, then accepted.
  ASSERT_TRUE(double_->Control({{"busy_deletes", 2}}));
  // The fields are the pause between tries, the total time allowed and an optional stop signal.
  BusyRetry quick{20ms, 2s, nullptr};
  ASSERT_TRUE(s.DeleteByID(id, quick));
  // Two busy answers and the accepted one make three requests.
  EXPECT_EQ(double_->Requests("DELETE /documents/delete_document"), 3);
  // An accepted delete may take effect a little later, so this polls for up to 100 × 10 ms = 1 s.
  for (int i = 0; i < 100 && Held().count("a.md"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Held().count("a.md"));

  // Busy for longer than the timeout: a clear failure, not a success.
  ASSERT_TRUE(double_->Control({{"busy_deletes", 1000}}));
  // 1000 busy answers at 20 ms apart would last about 20 s, so the 100 ms limit is what ends this
  // call.
  auto busy = s.DeleteByID("doc-x", BusyRetry{20ms, 100ms, nullptr});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(util::ErrorKind::kTimeout));
  EXPECT_NE(busy.error().text().find("LightRAG delete busy"), std::string::npos);

  // A stop signal ends the wait.
  util::StopSignal stop;
  // The signal is raised before the call, so the delete must give up at once instead of using its
  // 1 s pause and 1 min limit.
  stop.Raise();
  auto cancelled = s.DeleteByID("doc-x", BusyRetry{1s, 1min, &stop});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(util::ErrorKind::kCancelled));

  // Nothing to delete: an empty id sends nothing, an unknown path succeeds.
  const int before = double_->Requests("DELETE /documents/delete_document");
  // The count taken above is the baseline: both calls below must report success without sending a
  // delete request.
  EXPECT_TRUE(s.DeleteByID(" "));
  EXPECT_TRUE(s.Delete("never/there.md", quick));
  EXPECT_EQ(double_->Requests("DELETE /documents/delete_document"), before);

  // A listing that fails is no proof the document is gone.
  ASSERT_TRUE(double_->Control(
      {{"faults", {{{"path", "/documents/paginated"}, {"status", 500}, {"count", 1}}}}}));
  // The same path succeeded a moment ago because the listing did not contain it. With the listing
  // answering 500, Delete has to fail, and not as kNotFound, which a caller could take for
  // "already gone".
  auto unlisted = s.Delete("never/there.md", quick);
  ASSERT_FALSE(unlisted);
  EXPECT_FALSE(unlisted.error().Is(util::ErrorKind::kNotFound));
}

TEST_F(LightRAGClientTest, FindsByExactNameBeforeTheLastElement) {
  for (const char* name : {"a.md", "docs__a.md", "x__b.md"}) {
    ASSERT_TRUE(double_->Seed({{"file_path", name}, {"text", std::string("t ") + name},
                               {"status", "processed"}}));
  }
  Session s = client_.Use();
  // The double assigns the ids, so the expected ones are read from its state.
  auto held = Held();
  // docs/a.md is docs__a.md, never the root a.md.
  auto exact = s.FindDocIDByPath("docs/a.md");
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, held["docs__a.md"]["id"]);
  // y/b.md has no exact name; "b.md" is no stored name either.
  EXPECT_FALSE(s.FindDocIDByPath("y/b.md"));
  // The last element matches only when no other ledger path claims it.
  auto by_last = s.FindDocIDByPath("other/a.md");
  ASSERT_TRUE(by_last);
  EXPECT_EQ(*by_last, held["a.md"]["id"]);
  // The callback says whether another ledger path owns a name. Here it claims "a.md", so the
  // fallback that matched just above is refused.
  auto claimed = s.FindDocIDByPath("other/a.md", [](std::string_view n) { return n == "a.md"; });
  EXPECT_FALSE(claimed);
}

// A caller can tell a service without the rebuild route (404, kNotFound) from one whose rebuild
// failed (500, another kind).
TEST_F(LightRAGClientTest, CommunityRebuildWithoutTheRouteIsNotFound) {
  Session s = client_.Use();
  auto r = s.CommunityRebuild();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(util::ErrorKind::kNotFound));
  EXPECT_TRUE(r.error().text().starts_with("LightRAG community rebuild failed (404): "));
  ASSERT_TRUE(double_->Control({{"community_rebuild_status", 200}}));
  EXPECT_TRUE(s.CommunityRebuild());
  ASSERT_TRUE(double_->Control({{"community_rebuild_status", 500}}));
  auto failed = s.CommunityRebuild();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Is(util::ErrorKind::kNotFound));
}

TEST_F(LightRAGClientTest, ASessionKeepsItsSettingsWhenTheyChange) {
  Session before = client_.Use();
  // A URL of blanks leaves the client unconfigured. The session taken before holds its own
  // settings and can still send requests with them.
  client_.Configure("  ", "", "", "");
  EXPECT_FALSE(client_.Configured());
  EXPECT_TRUE(before.Configured());
  EXPECT_EQ(before.settings().api_url, double_->URL());
  EXPECT_EQ(before.settings().api_key, kKey);
  auto r = before.List();
  EXPECT_TRUE(r) << r.error().text();
}

TEST_F(LightRAGClientTest, TestInsertReturnsTheBody) {
  auto r = client_.Use().TestInsert("sandbox text");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->find("\"track_id\""), std::string::npos);
  // The sandbox text is stored under this fixed name, and it must be listed as soon as the insert
  // has answered.
  EXPECT_TRUE(Held().count("__sandbox_test__"));
}

}  // namespace
}  // namespace lorvane::lightrag
