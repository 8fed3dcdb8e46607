// LRSync's side of the prunings' LightRAG seam.
#include "worker/lr_removal.h"

#include "util/strings.h"
#include "worker/lr_sync.h"

namespace lorvane::worker {

util::Result<bool> LRSync::RemoveLRDocument(std::string_view doc_id, std::string_view name) {
  if (!client_) return util::Fail("LightRAG client not initialized");
  RefreshClients();
  const lightrag::Session s = client_->Use();
  // An id of blanks only trims to empty and goes straight to the lookup by name.
  const std::string id = util::TrimSpaceCopy(doc_id);
  util::Status by_id;
  if (!id.empty()) {
    by_id = s.DeleteByID(id, DeleteRetry());
    if (by_id) return true;
  }
  // With an id, this point is reached only after its deletion failed, so by_id holds that error.
  if (name.empty()) {
    if (id.empty()) return false;
    return util::Fail(by_id.error());
  }
  auto found = s.FindDocIDByPath(name, ClaimedByOther(name));
  if (!found) {
    if (!found.error().Is(util::ErrorKind::kNotFound)) {
      return util::Fail(id.empty() ? found.error() : by_id.error());
    }
    // Finding nothing under name does not undo the failed deletion by id, so that error is
    // returned; false is left for calls without an id.
    if (!id.empty()) return util::Fail(by_id.error());
    return false;
  }
  if (util::Status gone = s.DeleteByID(*found, DeleteRetry()); !gone) {
    return util::Fail(id.empty() ? gone.error() : by_id.error());
  }
  return true;
}

}  // namespace lorvane::worker
