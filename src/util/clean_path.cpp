#include "util/clean_path.h"

#include <cctype>
#include <vector>

namespace lorvane::util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool IsLibraryInternalPath(std::string_view rel) {
  size_t begin = 0;
  while (begin <= rel.size()) {
    size_t end = rel.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view segment = rel.substr(begin, end - begin);
    if (segment.size() >= 4 && segment.size() <= 11 && segment.front() == '.') {
      std::string lower(segment);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == ".git" || lower == ".stfolder" || lower == ".stversions") return true;
    }
    begin = end + 1;
  }
  return false;
}

}  // namespace lorvane::util
