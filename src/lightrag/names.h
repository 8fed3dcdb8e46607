// Names under which library documents are stored in LightRAG, the API key's
// normal form, and the duplicate document id found in an error. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lorvane::lightrag {

// The upload name of a library-relative path: "\" turned into "/", the path
// cleaned, a leading "./" and one leading "/" dropped, every "/" replaced by
// "__". An empty result or "." gives "document.md".
// "docs/team/a.md" -> "docs__team__a.md".
std::string UploadName(std::string_view rel_path);

// The upload name with "__" and the first 12 hexadecimal characters of the
// content's SHA-256 put before its extension: "a/b.md" -> "a__b__<12 hex>.md".
std::string VersionedUploadName(std::string_view rel_path, std::string_view content);

// True when name is a versioned upload name of rel_path (any content).
bool IsVersionedUploadName(std::string_view name, std::string_view rel_path);

// The key as sent: spaces trimmed, then every leading "bearer " (any letter
// case) dropped with the spaces after it.
std::string NormalizeAPIKey(std::string_view key);

// The original document id of a duplicate refusal: known_id when not empty
// (the id the service named in its answer); else, when the error text names
// a duplicate ("already exists", "is_duplicate"), the first "doc-..." token,
// or the quoted value of "original_doc_id" or of "id" in the text; else "".
std::string ExtractDuplicateDocID(const util::Error& error, std::string_view known_id = {});

}  // namespace lorvane::lightrag
