// Records of LightRAG's answers as this service reads them, and the rules
// that evaluate a track. Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lorvane::lightrag {

// An accepted insert. immediate_doc_id is never filled by the service; an
// empty value tells the caller to poll the track.
struct InsertResult {
  std::string track_id;
  std::string immediate_doc_id;
};

// One document of a track. The duplicate fields are read at the top level
// and inside "metadata", where the service puts them.
struct TrackDoc {
  std::string id;
  std::string status;
  std::string error_msg;
  std::string error;
  int64_t chunks_count = 0;
  std::string file_path;
  bool is_duplicate = false;
  std::string original_doc_id;
  std::string original_track_id;

  // The trimmed error_msg, or the trimmed error when that is empty.
  std::string ErrorText() const;
  // is_duplicate, or an error text that says "already exists".
  bool IsDuplicate() const;
};

// What the polling of one track concludes.
struct TrackEvaluation {
  std::string doc_id;
  int64_t chunks = 0;
  bool done = false;
  bool ok = false;
  std::string error;
};

struct TrackStatus {
  std::string track_id;
  std::vector<TrackDoc> documents;
  int64_t total_count = 0;
  std::map<std::string, int64_t> status_summary;

  // Evaluates the track for the task's path (preferred_path, "" for none):
  // a duplicate ends it not ok; a processed document of that path ends it
  // ok; a failed document ends it not ok; all processed ends it ok;
  // otherwise it is not done.
  TrackEvaluation Eval(std::string_view preferred_path) const;

  // The original document id named by a duplicate record of this track,
  // preferring one for preferred_path; "" when there is none.
  std::string DuplicateOriginalDocID(std::string_view preferred_path) const;

  // status_summary as "map[name:count ...]".
  std::string SummaryText() const;
};

// One document as the paged listing shows it.
struct DocDetail {
  std::string id;
  std::string file_path;
  std::string status;
  std::string error;
  int64_t chunks_count = 0;
  int64_t content_length = -1;  // -1 when the service did not say
  std::string content_summary;

  // True for the statuses "PROCESSED", "DONE" and "SUCCESS" (any case).
  bool IsProcessed() const;
};

// A listed document: its id and its stored name (the service's file_path).
struct DocInfo {
  std::string id;
  std::string doc_name;
};

// Readers of the service's JSON; missing or mistyped fields read as empty.
TrackStatus ParseTrackStatus(const nlohmann::json& j);
DocDetail ParseDocDetail(const nlohmann::json& j);

// True when the document record agrees with content: its content_length
// equals content's length in characters (the whole text or the text with
// white space trimmed, as the service stores it) and its content_summary is
// the beginning of the trimmed text.
bool DocMatchesContent(const DocDetail& doc, std::string_view content);

}  // namespace lorvane::lightrag
