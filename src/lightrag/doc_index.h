// An index of LightRAG's document listing by id and by stored name, with the
// one rule that finds a library path's document by name. Immutable after
// construction; safe to share between threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lightrag/records.h"

namespace lorvane::lightrag {

// Answers whether a stored document name is the upload name of a ledger path
// other than the one being looked up.
using NameClaimed = std::function<bool(std::string_view doc_name)>;

class DocIndex {
 public:
  DocIndex() = default;
  explicit DocIndex(std::vector<DocDetail> docs);

  // The document with that id, or nullptr.
  const DocDetail* ByID(std::string_view id) const;

  // rel_path's document by name: the first whose name is its upload name or
  // the path itself; else its one versioned upload name; else the one
  // document named by the path's last element, when claimed() does not give
  // that name to another ledger path. nullptr when none.
  const DocDetail* FindByPath(std::string_view rel_path, const NameClaimed& claimed = {}) const;

  const std::vector<DocDetail>& docs() const { return docs_; }

 private:
  std::vector<DocDetail> docs_;  // in the service's order
  std::map<std::string, size_t, std::less<>> by_id_;
  std::map<std::string, std::vector<size_t>, std::less<>> by_name_;  // "\" turned into "/"
};

}  // namespace lorvane::lightrag
