// The values the Open WebUI client hands out, and the pure helpers that turn
// library paths and settings into what Open WebUI expects. Plain values and
// pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lorvane::owui {

// One file of Open WebUI's file store.
struct DocInfo {
  std::string id;
  std::string filename;
  std::string hash;
};

struct KnowledgeBaseInfo {
  std::string id;
  std::string name;
};

// What an upload or an update stored: the file id and the content hash to
// record (the local file's SHA-256 when it could be computed).
struct UploadResult {
  std::string id;
  std::string hash;
};

// How FindDocIDByPath may match.
struct FindOptions {
  // Accept a file named by the path's last element alone (when unique).
  bool allow_bare_name = false;
  // A listing of the file store to search instead of asking Open WebUI
  // (a bulk run lists once); null to ask.
  const std::vector<DocInfo>* listing = nullptr;
};

// The name a library path is uploaded under: the cleaned path with its
// folders flattened by "__" (docs/a/b.md -> docs__a__b.md); "document.md"
// for an empty path.
std::string UploadFilename(std::string_view rel_path);

// An API key without white space and without any leading "Bearer " prefixes
// (compared without regard to case).
std::string NormalizeAPIKey(std::string_view key);

// A knowledge-base name for comparison: lower case, trimmed, "_" as "-".
std::string NormalizeKBName(std::string_view name);

}  // namespace lorvane::owui
