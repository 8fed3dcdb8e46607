#include "lightrag/doc_index.h"

#include "lightrag/names.h"

namespace lorvane::lightrag {
namespace {

std::string Slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

DocIndex::DocIndex(std::vector<DocDetail> docs) : docs_(std::move(docs)) {
  for (size_t i = 0; i < docs_.size(); ++i) {
    if (docs_[i].id.empty()) continue;
    by_id_.emplace(docs_[i].id, i);
    by_name_[Slashes(docs_[i].file_path)].push_back(i);
  }
}

const DocDetail* DocIndex::ByID(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &docs_[it->second];
}

const DocDetail* DocIndex::FindByPath(std::string_view rel_path, const NameClaimed& claimed) const {
  const std::string path = Slashes(rel_path);
  const std::string upload = UploadName(rel_path);
  // Exact names: the first in listing order among the upload name and the path.
  const DocDetail* exact = nullptr;
  for (const std::string& name : {upload, path, std::string(rel_path)}) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) continue;
    const DocDetail* d = &docs_[it->second.front()];
    if (exact == nullptr || d < exact) exact = d;
  }
  if (exact) return exact;
  // A versioned upload name of the path, when there is exactly one.
  const std::string_view base = std::string_view(upload).substr(0, upload.rfind('.'));
  const DocDetail* versioned = nullptr;
  int count = 0;
  for (auto it = by_name_.lower_bound(base); it != by_name_.end() && it->first.starts_with(base);
       ++it) {
    if (!IsVersionedUploadName(it->first, rel_path)) continue;
    count += static_cast<int>(it->second.size());
    versioned = &docs_[it->second.front()];
  }
  if (count == 1) return versioned;
  if (count > 1) return nullptr;
  // The last element, only when unique and not another path's name.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return nullptr;
  const std::string last = path.substr(slash + 1);
  auto it = by_name_.find(last);
  if (it == by_name_.end() || it->second.size() != 1) return nullptr;
  if (claimed && claimed(last)) return nullptr;
  return &docs_[it->second.front()];
}

}  // namespace lorvane::lightrag
