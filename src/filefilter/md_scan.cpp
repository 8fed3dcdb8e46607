/*
 * Sorts the library's Markdown files into readable ones with their hash, empty ones and unread
 * ones. ScanMarkdownFiles checks the root, takes a listing from WalkLibrary and reads the entries
 * through one LibraryReader. Folders that could not be read are carried over, so that Unknown can
 * tell a path that was not seen from one that is gone.
 */
#include "filefilter/md_scan.h"

#include <filesystem>

#include "filefilter/admission.h"
#include "filefilter/library_walk.h"

namespace lorvane::filefilter {

namespace fs = std::filesystem;

util::Status CheckLibraryRoot(std::string_view root) {
  if (root.empty()) return util::Fail("library folder not configured", util::ErrorKind::kInvalid);
  std::error_code ec;
  const fs::path base{std::string(root)};
  if (!fs::is_directory(base, ec)) {
    return util::Fail(util::Errorf(util::ErrorKind::kNotFound, "library folder {} not found", root));
  }
  // Creating the iterator opens the folder, which shows it can be listed; is_directory alone does
  // not.
  fs::directory_iterator it(base, ec);
  if (ec) return util::Fail(util::Errorf(util::ErrorKind::kIO, "library folder {}: {}", root, ec.message()));
  return util::Ok();
}

// An unread folder "notes" makes "notes/a.md" unknown, but not "notes2/a.md".
bool MarkdownScan::Unknown(std::string_view rel_path) const {
  if (unread.count(std::string(rel_path))) return true;
  for (const std::string& dir : unread_dirs) {
    if (rel_path.size() > dir.size() && rel_path.compare(0, dir.size(), dir) == 0 && rel_path[dir.size()] == '/') {
      return true;
    }
  }
  return false;
}

util::Result<MarkdownScan> ScanMarkdownFiles(std::string_view root, const MarkdownScanOptions& options) {
  if (auto ok = CheckLibraryRoot(root); !ok) return util::Fail(ok.error());
  const std::string base(root);
  const PathRules rules{options.filter_regex, options.ignore_list};
  auto listing = WalkLibrary(base, rules);
  if (!listing) return util::Fail(listing.error());
  MarkdownScan out;
  out.unread_dirs = listing->unread_dirs;
  LibraryReader reader(base, *listing);
  for (size_t i = 0; i < listing->files.size(); ++i) {
    // Asked before each listed entry; a cancelled scan returns no partial result, and a read under
    // way is not interrupted.
    if (options.cancelled && options.cancelled()) {
      return util::Fail("library scan cancelled", util::ErrorKind::kCancelled);
    }
    const LibraryListing::File& file = listing->files[i];
    if (!file.markdown()) continue;
    // Called before the read, so unreadable and empty files count as well.
    if (options.on_file) options.on_file();
    auto content = reader.Read(i);
    if (!content) {
      if (options.on_hash_error) options.on_hash_error(file.rel_path, content.error());
      out.unread.insert(file.rel_path);
      continue;
    }
    // The path passed these rules during the walk; what is new here is whether the content is
    // empty.
    if (Admit(file.rel_path, rules, ContentFacts{content->empty, false}) == Admission::kEmpty) {
      out.empty.insert(file.rel_path);
      continue;
    }
    out.files.emplace(file.rel_path, std::move(content->sha256));
  }
  return out;
}

}  // namespace lorvane::filefilter
