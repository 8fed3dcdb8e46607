/*
 * Brings library paths, API keys and knowledge-base names into one canonical form by string work
 * alone, so that differently written values compare equal or give the same upload name.
 */
#include <vector>

#include "owui/types.h"
#include "util/strings.h"

namespace lorvane::owui {

std::string UploadFilename(std::string_view rel_path) {
  // Clean the path: "/" separators, "." dropped, ".." resolved.
  std::vector<std::string> parts;
  std::string p(rel_path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  bool absolute = !p.empty() && p[0] == '/';
  for (const std::string& seg : util::Split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the folder before it; with none left it is kept in a relative path and
      // dropped in an absolute one: "a/../b" gives "b", "../b" gives "..__b", "/../b" gives "b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "__";
    out += parts[i];
  }
  if (out.empty() || out == ".") return "document.md";
  return out;
}

std::string NormalizeAPIKey(std::string_view key) {
  std::string k = util::TrimSpaceCopy(key);
  // Trimming after each cut lets repeated prefixes go too: "Bearer  bearer abc" ends as "abc".
  while (k.size() >= 7 && util::ToLowerAscii(k.substr(0, 7)) == "bearer ") {
    k = util::TrimSpaceCopy(k.substr(7));
  }
  return k;
}

std::string NormalizeKBName(std::string_view name) {
  std::string n = util::ToLowerAscii(util::TrimSpaceCopy(name));
  for (char& c : n) {
    if (c == '_') c = '-';
  }
  return n;
}

}  // namespace lorvane::owui
