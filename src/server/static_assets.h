// The console's files (web/console), embedded into the binary at build
// time: index.html, app.js, app.css and the page scripts, and the two browser
// libraries marked.min.js and purify.min.js. Read-only; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace lorvane::server {

// The bytes of an embedded file by its exact name ("app.js"), or nullopt.
std::optional<std::string_view> FindStaticFile(std::string_view name);

// Content type by the ending of name (exact case): .css, .js, .html, .png,
// .svg, else "application/octet-stream".
std::string_view AssetContentType(std::string_view name);

// The last element of a "/"-separated path, as the asset route reads its
// parameter: trailing slashes dropped, "" for an empty path.
std::string_view LastPathElement(std::string_view path);

}  // namespace lorvane::server
