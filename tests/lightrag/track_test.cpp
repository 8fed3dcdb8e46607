/*
 * Checks how track answers and document details from the service are judged, without a running
 * service. Track records, built by hand or parsed from JSON, go through Eval, which decides
 * whether waiting is over, whether it went well and which document counts. The last test covers
 * the comparison of a stored document with local text by length and summary.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lightrag/records.h"

namespace lorvane::lightrag {
namespace {

using nlohmann::json;

TrackDoc Doc(std::string id, std::string status, std::string file_path, int64_t chunks = 0) {
  TrackDoc d;
  d.id = std::move(id);
  d.status = std::move(status);
  d.file_path = std::move(file_path);
  d.chunks_count = chunks;
  return d;
}

// Status words are compared without regard to case, and a path also matches its flattened name.
// The path's own record decides: while docs__a.md is pending, a processed other.md does not end
// the wait. If every record is processed and none has the path, the first one is taken, here doc-x
// with 2 chunks.
TEST(TrackEvalTest, DecidesDoneOkAndTheDocument) {
  // The record's own id is dup-1, but the evaluation must name the original, doc-o.
  TrackDoc dup = Doc("dup-1", "failed", "b.md");
  dup.error_msg = "Content already exists. Original doc_id: doc-o, Status: processed";
  dup.original_doc_id = "doc-o";
  TrackDoc failed = Doc("doc-f", "FAILED", "docs__a.md");
  failed.error = " llm down ";
  struct Case {
    const char* name;
    std::vector<TrackDoc> docs;
    const char* preferred;
    bool done, ok;
    const char* doc_id;
    int64_t chunks;
    const char* error;
  } cases[] = {
      {"no documents", {}, "a.md", false, false, "", 0, ""},
      {"pending", {Doc("doc-1", "pending", "a.md")}, "a.md", false, false, "", 0, ""},
      {"processed by upload name",
       {Doc("doc-1", "processed", "docs__a.md", 3)}, "docs/a.md", true, true, "doc-1", 3, ""},
      {"other path processed, own pending",
       {Doc("doc-x", "PROCESSED", "other.md", 2), Doc("doc-1", "PENDING", "docs__a.md")},
       "docs/a.md", false, false, "", 0, ""},
      {"all processed, none is the path",
       {Doc("doc-x", "processed", "x.md", 2), Doc("doc-y", "processed", "y.md", 5)},
       "docs/a.md", true, true, "doc-x", 2, ""},
      {"duplicate record", {dup}, "b.md", true, false, "doc-o", 0,
       "Content already exists. Original doc_id: doc-o, Status: processed"},
      {"failed keeps the trimmed error", {failed}, "docs/a.md", true, false, "doc-f", 0, "llm down"},
      {"failed without a text", {Doc("doc-f", "failed", "a.md")}, "a.md", true, false, "doc-f", 0,
       "LightRAG document processing failed"},
      {"no preferred path takes any processed",
       {Doc("doc-p", "pending", "x.md"), Doc("doc-q", "processed", "y.md", 1)}, "", true, true,
       "doc-q", 1, ""},
  };
  for (const auto& c : cases) {
    TrackStatus t;
    t.documents = c.docs;
    TrackEvaluation ev = t.Eval(c.preferred);
    EXPECT_EQ(ev.done, c.done) << c.name;
    EXPECT_EQ(ev.ok, c.ok) << c.name;
    EXPECT_EQ(ev.doc_id, c.doc_id) << c.name;
    EXPECT_EQ(ev.chunks, c.chunks) << c.name;
    EXPECT_EQ(ev.error, c.error) << c.name;
  }
}

TEST(TrackEvalTest, ReadsDuplicateMarksFromMetadata) {
  // The duplicate marks stand only inside metadata, and error_msg and chunks_count are null, which
  // the parser has to accept.
  json j = json::parse(R"({"track_id":"t1","total_count":1,"status_summary":{"failed":1},
    "documents":[{"id":"dup-9","status":"failed","file_path":"b.md","error_msg":null,
      "chunks_count":null,"metadata":{"is_duplicate":true,"original_doc_id":"doc-o",
      "original_track_id":"t0"}}]})");
  TrackStatus t = ParseTrackStatus(j);
  ASSERT_EQ(t.documents.size(), 1u);
  EXPECT_TRUE(t.documents[0].is_duplicate);
  EXPECT_EQ(t.DuplicateOriginalDocID("b.md"), "doc-o");
  // No record has this path, yet the duplicate in the track is still used.
  EXPECT_EQ(t.DuplicateOriginalDocID("elsewhere.md"), "doc-o");
  TrackEvaluation ev = t.Eval("b.md");
  EXPECT_TRUE(ev.done);
  EXPECT_FALSE(ev.ok);
  EXPECT_EQ(ev.doc_id, "doc-o");
  // The record brings no error text, so a fixed one stands in.
  EXPECT_EQ(ev.error, "Content already exists");
  EXPECT_EQ(t.SummaryText(), "map[failed:1]");
  // A body that is not an object reads as an empty track.
  EXPECT_TRUE(ParseTrackStatus(json::parse("[1,2]")).documents.empty());
}

TEST(DocMatchesContentTest, ComparesLengthInCharactersAndTheSummary) {
  const std::string text = "  第一行 hello\nsecond line\n";
  DocDetail d;
  // 第一行 is 3 characters, and with " hello", the line break and "second line" the sum is 3 + 6 + 1
  // + 11 = 21. Counting bytes would give 27.
  d.content_length = 21;  // characters of the trimmed text
  d.content_summary = "第一行 hello\nsecond line";
  EXPECT_TRUE(DocMatchesContent(d, text));
  // The two leading blanks and the final line break add 3 to the 21. Either count is accepted, but
  // 22 is neither.
  d.content_length = 24;  // characters of the whole text
  EXPECT_TRUE(DocMatchesContent(d, text));
  d.content_length = 22;
  EXPECT_FALSE(DocMatchesContent(d, text));
  d.content_length = 21;
  d.content_summary = "第一行 HELLO";
  EXPECT_FALSE(DocMatchesContent(d, text));
  // Without a length, a summary that is only the beginning of the text is no proof of a match.
  d.content_length = -1;  // the service gave no length
  d.content_summary = "第一行";
  EXPECT_FALSE(DocMatchesContent(d, text));

  std::string long_text(400, 'x');
  DocDetail cut;
  cut.content_length = 400;
  // A summary ending in "..." is compared as a prefix: 250 equal characters match, while a y in
  // the 250th place does not.
  cut.content_summary = std::string(250, 'x') + "...";
  EXPECT_TRUE(DocMatchesContent(cut, long_text));
  cut.content_summary = std::string(249, 'x') + "y...";
  EXPECT_FALSE(DocMatchesContent(cut, long_text));
}

}  // namespace
}  // namespace lorvane::lightrag
