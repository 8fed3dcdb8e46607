// What the whole-library prunings need of LightRAG: whether it is
// configured, its document list, and the removal of one document. LRSync
// implements it; the worker holds a null pointer when there is no LightRAG
// client. Implementations are safe to call from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "lightrag/records.h"
#include "util/error.h"

namespace lorvane::worker {

class LRRemoval {
 public:
  virtual ~LRRemoval() = default;

  // Reconfigures the client from the settings; true when it has a URL.
  virtual bool LRConfigured() = 0;

  // Every document LightRAG holds.
  virtual util::Result<std::vector<lightrag::DocInfo>> ListLRDocs() = 0;

  // Removes one document: doc_id when it is not empty, falling back to the
  // document found under name (a library path or LightRAG's file path) when
  // that fails; without doc_id the document found under name. Returns true
  // when a document was removed, false when LightRAG holds none under name;
  // when both ways fail, the error of the first.
  virtual util::Result<bool> RemoveLRDocument(std::string_view doc_id, std::string_view name) = 0;
};

}  // namespace lorvane::worker
