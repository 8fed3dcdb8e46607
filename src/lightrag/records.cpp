/*
 * Reads LightRAG's JSON into plain records and judges from them how a track ended and whether a
 * listed document matches a text. The parsers use typed readers that return a default for a
 * missing or mistyped field, so the rules treat empty values as unknown. Eval and
 * DuplicateOriginalDocID work on the documents ParseTrackStatus collected, comparing stored names
 * through SamePath and errors through TrackDoc's helpers.
 */
#include "lightrag/records.h"

#include <nlohmann/json.hpp>

#include "lightrag/names.h"
#include "util/strings.h"

namespace lorvane::lightrag {
namespace {

using nlohmann::json;

std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int64_t Int(const json& j, const char* key, int64_t fallback = 0) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  return fallback;
}

// Only a JSON boolean counts: 1 or "true" reads as false.
bool Bool(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string Upper(std::string_view s) {
  std::string out(util::TrimSpace(s));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// True when a track document's stored name belongs to the preferred path:
// the path itself, its upload name or one of its versioned upload names.
bool SamePath(std::string_view file_path, std::string_view preferred) {
  // Only file_path is converted here; callers pass preferred with "/" already, or the direct
  // comparison would miss.
  const std::string fp = Slashes(file_path);
  if (fp == preferred) return true;
  return fp == UploadName(preferred) || IsVersionedUploadName(fp, preferred);
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte "é"
    // counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string TrackDoc::ErrorText() const {
  std::string e = util::TrimSpaceCopy(error_msg);
  return e.empty() ? util::TrimSpaceCopy(error) : e;
}

bool TrackDoc::IsDuplicate() const {
  return is_duplicate || util::ToLowerAscii(ErrorText()).find("already exists") != std::string::npos;
}

TrackEvaluation TrackStatus::Eval(std::string_view preferred_path) const {
  TrackEvaluation ev;
  // No documents yet means not done, so polling can go on.
  if (documents.empty()) return ev;
  const std::string preferred = Slashes(preferred_path);
  // A pass of its own, so a duplicate anywhere in the track outranks a processed document listed
  // before it. doc_id stays empty when the record names no original.
  for (const TrackDoc& d : documents) {
    if (d.IsDuplicate()) {
      ev.done = true;
      ev.doc_id = d.original_doc_id;
      std::string e = d.ErrorText();
      ev.error = e.empty() ? "Content already exists" : e;
      return ev;
    }
  }
  bool failed = false;
  bool all_processed = true;
  std::string kept_error;
  const TrackDoc* picked = nullptr;
  for (const TrackDoc& d : documents) {
    const std::string st = Upper(d.status);
    if (st == "FAILED") {
      failed = true;
      if (kept_error.empty()) kept_error = d.ErrorText();
    }
    if (st != "PROCESSED") all_processed = false;
    // No break: the last matching document is picked.
    if (!preferred.empty() && SamePath(d.file_path, preferred)) picked = &d;
  }
  if (picked == nullptr) picked = &documents.front();
  // Runs before the failure check, so a processed document of the preferred path succeeds even
  // when another document of the track failed. Without a preferred path the first processed one
  // decides.
  for (const TrackDoc& d : documents) {
    if (Upper(d.status) != "PROCESSED") continue;
    if (preferred.empty() || SamePath(d.file_path, preferred)) {
      ev.done = ev.ok = true;
      ev.doc_id = d.id;
      ev.chunks = d.chunks_count;
      return ev;
    }
  }
  if (failed) {
    ev.done = true;
    // The picked document need not be the one that failed, while the error is the first non-empty
    // one among the failed.
    ev.doc_id = picked->id;
    ev.error = kept_error.empty() ? "LightRAG document processing failed" : kept_error;
    return ev;
  }
  // Reached with a preferred path that no stored name matches, so picked is the first document.
  if (all_processed) {
    ev.done = ev.ok = true;
    ev.doc_id = picked->id;
    ev.chunks = picked->chunks_count;
  }
  return ev;
}

std::string TrackStatus::DuplicateOriginalDocID(std::string_view preferred_path) const {
  const std::string preferred = Slashes(preferred_path);
  for (const TrackDoc& d : documents) {
    if (d.original_doc_id.empty() || !d.IsDuplicate()) continue;
    if (preferred.empty() || d.file_path.empty() || SamePath(d.file_path, preferred)) {
      return d.original_doc_id;
    }
  }
  // Second choice: the path no longer matters, but the explicit flag is required; an "already
  // exists" text is not enough.
  for (const TrackDoc& d : documents) {
    if (!d.original_doc_id.empty() && d.is_duplicate) return d.original_doc_id;
  }
  return {};
}

std::string TrackStatus::SummaryText() const {
  std::string s = "map[";
  bool first = true;
  // The map is sorted by name, giving for example "map[FAILED:1 PROCESSED:2]", or "map[]" when
  // empty.
  for (const auto& [k, v] : status_summary) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + std::to_string(v);
  }
  return s + "]";
}

bool DocDetail::IsProcessed() const {
  const std::string st = Upper(status);
  // Wider than Eval, which accepts only PROCESSED.
  return st == "PROCESSED" || st == "DONE" || st == "SUCCESS";
}

TrackStatus ParseTrackStatus(const json& j) {
  TrackStatus t;
  if (!j.is_object()) return t;
  t.track_id = Str(j, "track_id");
  t.total_count = Int(j, "total_count");
  if (auto it = j.find("status_summary"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_number()) t.status_summary[k] = v.get<int64_t>();
    }
  }
  if (auto it = j.find("documents"); it != j.end() && it->is_array()) {
    for (const json& dj : *it) {
      if (!dj.is_object()) continue;
      TrackDoc d;
      d.id = Str(dj, "id");
      d.status = Str(dj, "status");
      d.error_msg = Str(dj, "error_msg");
      d.error = Str(dj, "error");
      d.chunks_count = Int(dj, "chunks_count");
      d.file_path = Str(dj, "file_path");
      d.is_duplicate = Bool(dj, "is_duplicate");
      d.original_doc_id = Str(dj, "original_doc_id");
      d.original_track_id = Str(dj, "original_track_id");
      if (auto m = dj.find("metadata"); m != dj.end() && m->is_object()) {
        // Metadata only fills gaps: either flag is enough, and ids at the top level win.
        d.is_duplicate = d.is_duplicate || Bool(*m, "is_duplicate");
        if (d.original_doc_id.empty()) d.original_doc_id = Str(*m, "original_doc_id");
        if (d.original_track_id.empty()) d.original_track_id = Str(*m, "original_track_id");
      }
      t.documents.push_back(std::move(d));
    }
  }
  return t;
}

DocDetail ParseDocDetail(const json& j) {
  DocDetail d;
  if (!j.is_object()) return d;
  d.id = Str(j, "id");
  d.file_path = Str(j, "file_path");
  d.status = Str(j, "status");
  d.error = Str(j, "error");
  // The reverse of TrackDoc::ErrorText: here error comes before error_msg.
  if (d.error.empty()) d.error = Str(j, "error_msg");
  d.chunks_count = Int(j, "chunks_count");
  // -1 keeps an unknown length apart from an empty document's 0.
  d.content_length = Int(j, "content_length", -1);
  d.content_summary = Str(j, "content_summary");
  return d;
}

bool DocMatchesContent(const DocDetail& doc, std::string_view content) {
  const std::string_view trimmed = util::TrimSpace(content);
  if (doc.content_length < 0) return false;
  const auto len = static_cast<size_t>(doc.content_length);
  if (len != Utf8Length(content) && len != Utf8Length(trimmed)) return false;
  std::string_view summary = util::TrimSpace(doc.content_summary);
  // A closing "..." is taken as the mark of a shortened summary: "Hello..." is compared as
  // "Hello". ends_with guarantees three bytes, so the subtraction cannot wrap.
  if (summary.ends_with("...") && summary.size() - 3 < trimmed.size()) {
    summary.remove_suffix(3);
  }
  // Every text starts with an empty string, so without this line an empty summary would match any
  // text of the right length.
  if (summary.empty()) return trimmed.empty();
  return trimmed.starts_with(summary);
}

}  // namespace lorvane::lightrag
