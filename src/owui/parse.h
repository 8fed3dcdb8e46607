// Readers of Open WebUI's answers: file-list pages, knowledge-base lists, the
// knowledge-base detail walk and the hash of an upload answer. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "owui/types.h"
#include "util/error.h"

namespace lorvane::owui {

// One page of the file list and the total it announces.
struct FileListPage {
  std::vector<DocInfo> items;
  int total = 0;
};

// A JSON value read as text: a string (trimmed), an integer-valued number
// without fraction, another number in its default form; else "".
std::string JsonText(const nlohmann::json& v);

// A bare array, {"data": [...], "total": n} or {"items": [...], "total": n};
// error "parse OWUI list response".
util::Result<FileListPage> ParseFileListPage(std::string_view body);

// {"items": [...]}, {"data": [...]} or a bare array of knowledge bases.
util::Result<std::vector<KnowledgeBaseInfo>> ParseKnowledgeBases(std::string_view body);

// The files a knowledge-base detail names ("files", "data", "file_ids" and
// file-like objects, walked recursively), each id once, in the order found.
// Error "parse OWUI knowledge detail response" for a body that is not JSON.
util::Result<std::vector<DocInfo>> CollectKnowledgeFiles(std::string_view body);

// The first non-empty "hash" or "sha256" in the document, depth first.
std::string FindHash(const nlohmann::json& v);

}  // namespace lorvane::owui
