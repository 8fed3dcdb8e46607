// Request bodies read as JSON under limits: a size limit per route and a
// nesting depth limit, both checked before a document is built, so a hostile
// body costs no more memory than its own bytes. Stateless; safe from any
// thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lorvane::http {

inline constexpr int kMaxJsonDepth = 64;
// The limit of small JSON routes such as the login.
inline constexpr size_t kSmallJsonBytes = 8 * 1024;

// True when no array or object in text nests deeper than max_depth (text in
// strings is skipped). Malformed text may still pass; the parser judges it.
bool JsonDepthWithin(std::string_view text, int max_depth = kMaxJsonDepth);

// Parses body. Errors (kInvalid): larger than max_bytes ("request body too
// large"), nested deeper than max_depth ("JSON nested too deeply"), or not
// JSON, which includes a NUL byte anywhere ("invalid JSON").
util::Result<nlohmann::json> ParseJsonBody(std::string_view body, size_t max_bytes,
                                           int max_depth = kMaxJsonDepth);

// ParseJsonBody that also requires an object; anything else fails
// ("JSON object expected").
util::Result<nlohmann::json> ParseJsonObject(std::string_view body, size_t max_bytes,
                                             int max_depth = kMaxJsonDepth);

}  // namespace lorvane::http
