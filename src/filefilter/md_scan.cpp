#include "filefilter/md_scan.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "filefilter/filecheck.h"
#include "filefilter/filefilter.h"
#include "filefilter/hashutil.h"

namespace lorvane::filefilter {
namespace {

namespace fs = std::filesystem;

bool Hidden(const std::string& name) { return !name.empty() && (name[0] == '.' || name[0] == '_'); }

// The entries of one folder, sorted by name; false when it cannot be listed.
bool ListFolder(const fs::path& dir, std::vector<fs::directory_entry>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  std::sort(out.begin(), out.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) {
              return a.path().filename().native() < b.path().filename().native();
            });
  return true;
}

}  // namespace

util::Status CheckLibraryRoot(std::string_view root) {
  if (root.empty()) return util::Fail("library folder not configured", util::ErrorKind::kInvalid);
  std::error_code ec;
  const fs::path base{std::string(root)};
  if (!fs::is_directory(base, ec)) {
    return util::Fail(util::Errorf(util::ErrorKind::kNotFound, "library folder {} not found", root));
  }
  fs::directory_iterator it(base, ec);
  if (ec) return util::Fail(util::Errorf(util::ErrorKind::kIO, "library folder {}: {}", root, ec.message()));
  return util::Ok();
}

util::Result<MarkdownScan> ScanMarkdownFiles(std::string_view root, const MarkdownScanOptions& options) {
  if (auto ok = CheckLibraryRoot(root); !ok) return util::Fail(ok.error());
  MarkdownScan out;
  const fs::path base{std::string(root)};
  // Depth-first in lexical order: folders are expanded where they sort.
  std::vector<std::pair<fs::path, std::string>> stack{{base, ""}};
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    std::vector<fs::directory_entry> entries;
    if (!ListFolder(dir, entries)) continue;
    std::vector<std::pair<fs::path, std::string>> subfolders;
    for (const fs::directory_entry& entry : entries) {
      if (options.cancelled && options.cancelled()) {
        return util::Fail("library scan cancelled", util::ErrorKind::kCancelled);
      }
      const std::string name = entry.path().filename().string();
      if (Hidden(name)) continue;
      std::error_code ec;
      // Links are not library documents: they could lead out of the library.
      if (entry.is_symlink(ec)) continue;
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (entry.is_directory(ec)) {
        subfolders.emplace_back(entry.path(), rel);
        continue;
      }
      if (!entry.is_regular_file(ec)) continue;
      if (!IsMDSyncPath(rel) || ShouldFilterWithIgnore(rel, options.filter_regex, options.ignore_list)) continue;
      if (options.on_file) options.on_file();
      const std::string full = entry.path().string();
      auto empty = IsContentEmpty(full);
      if (empty && *empty) {
        out.empty.insert(rel);
        continue;
      }
      auto hash = FileSHA256(full);
      if (!hash) {
        if (options.on_hash_error) options.on_hash_error(rel, hash.error());
        continue;
      }
      out.files.emplace(rel, std::move(*hash));
    }
    // Pushed in reverse so the first folder in name order is walked first.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
  }
  return out;
}

}  // namespace lorvane::filefilter
