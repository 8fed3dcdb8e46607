/*
 * Turns library paths into the flat names LightRAG stores, recognises such names again, and cleans
 * API keys and duplicate errors. UploadName is the base of the other two name functions:
 * VersionedUploadName puts a content hash before its extension, and IsVersionedUploadName tests
 * for the same shape without the content, so the two must change together. Nothing here keeps
 * state.
 */
#include "lightrag/names.h"

#include <vector>

#include "util/crypto.h"
#include "util/strings.h"

namespace lorvane::lightrag {
namespace {

// Lexical cleaning of a "/"-separated path: repeated separators, "." and
// inner ".." removed; a rooted path stays rooted.
std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // ".." cancels the segment before it; one with nothing to cancel is kept in a relative path
      // and dropped at the root: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back(seg);
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

bool IsHexLower(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits an upload name into its base and its extension (dot included).
std::pair<std::string_view, std::string_view> SplitExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// The quoted value after "key": in text, or "".
std::string JsonLikeValue(std::string_view text, std::string_view key) {
  // A plain text search, so the JSON may sit inside other words. The quotes around the key keep
  // "id" from matching inside "original_doc_id".
  const std::string quoted = "\"" + std::string(key) + "\"";
  size_t at = text.find(quoted);
  if (at == std::string_view::npos) return {};
  size_t colon = text.find(':', at + quoted.size());
  if (colon == std::string_view::npos) return {};
  std::string_view rest = util::TrimSpace(text.substr(colon + 1));
  if (rest.empty() || rest.front() != '"') return {};
  rest.remove_prefix(1);
  size_t end = rest.find('"');
  if (end == std::string_view::npos) return {};
  return util::TrimSpaceCopy(rest.substr(0, end));
}

bool IsIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string UploadName(std::string_view rel_path) {
  std::string p(rel_path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string s = CleanPath(p);
  if (s.starts_with("./")) s.erase(0, 2);
  if (s.starts_with("/")) s.erase(0, 1);
  // Reached by "", "/" and paths that cancel out, such as "a/..".
  if (s.empty() || s == ".") return "document.md";
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '/') out += "__";
    else out.push_back(c);
  }
  return out;
}

std::string VersionedUploadName(std::string_view rel_path, std::string_view content) {
  // Kept in a local because base and ext are views into it.
  const std::string name = UploadName(rel_path);
  auto [base, ext] = SplitExt(name);
  return std::string(base) + "__" + util::Sha256Hex(content).substr(0, 12) + std::string(ext);
}

bool IsVersionedUploadName(std::string_view name, std::string_view rel_path) {
  const std::string plain = UploadName(rel_path);
  auto [base, ext] = SplitExt(plain);
  // base + "__" + 12 hex + ext
  if (name.size() != base.size() + 2 + 12 + ext.size()) return false;
  // The length is already exact here (for "a/b.md" 4 + 2 + 12 + 3 = 21), so base and ext cannot
  // overlap and only the 14 characters between them remain to be checked.
  if (!name.starts_with(base) || !name.ends_with(ext)) return false;
  std::string_view mid = name.substr(base.size(), 14);
  return mid.starts_with("__") && IsHexLower(mid.substr(2));
}

std::string NormalizeAPIKey(std::string_view key) {
  std::string_view k = util::TrimSpace(key);
  // 7 is the length of "bearer ". "Bearer bearer abc" becomes "abc"; a lone "Bearer " is trimmed
  // to six characters first and stays as the key.
  while (k.size() >= 7 && util::ToLowerAscii(k.substr(0, 7)) == "bearer ") {
    k = util::TrimSpace(k.substr(7));
  }
  return std::string(k);
}

std::string ExtractDuplicateDocID(const util::Error& error, std::string_view known_id) {
  if (!util::TrimSpace(known_id).empty()) return util::TrimSpaceCopy(known_id);
  const std::string text = error.text();
  const std::string lower = util::ToLowerAscii(text);
  // Without this test an id mentioned in an unrelated error would pass for a duplicate's original.
  if (lower.find("already exists") == std::string::npos &&
      lower.find("is_duplicate") == std::string::npos) {
    return {};
  }
  // Searched in text, not lower, so the id keeps its letter case. "doc-1a2b, already exists" gives
  // "doc-1a2b".
  if (size_t at = text.find("doc-"); at != std::string::npos) {
    size_t end = at;
    while (end < text.size() && IsIDChar(text[end])) ++end;
    return text.substr(at, end - at);
  }
  if (std::string v = JsonLikeValue(text, "original_doc_id"); !v.empty()) return v;
  return JsonLikeValue(text, "id");
}

}  // namespace lorvane::lightrag
