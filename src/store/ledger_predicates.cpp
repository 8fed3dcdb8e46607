#include "store/ledger.h"

#include "util/strings.h"

namespace lorvane::store {

std::string SyncHashField(const recordbase::Record& r) {
  std::string sync = util::TrimSpaceCopy(r.GetString("sync_hash"));
  if (!sync.empty()) return sync;
  return util::TrimSpaceCopy(r.GetString("file_hash"));
}

std::string SyncHashField(const recordbase::Record* r) {
  return r == nullptr ? std::string() : SyncHashField(*r);
}

bool hashesEqual(std::string_view a, std::string_view b) {
  a = util::TrimSpace(a);
  b = util::TrimSpace(b);
  return !a.empty() && !b.empty() && a == b;
}

bool IsSyncMapLedgerDeleted(const recordbase::Record* r) {
  if (r == nullptr) return false;
  return r->GetString("git_status") == kGitPendingDelete ||
         r->GetString("owui_status") == kSyncDeleted || r->GetString("lr_status") == kSyncDeleted;
}

bool HeldContentBeforeEmptied(const recordbase::Record* r, std::string_view empty_hash) {
  if (r == nullptr || r->GetString("git_status") == kGitPendingDelete) return false;
  const std::string git_hash = util::TrimSpaceCopy(r->GetString("git_hash"));
  if (!git_hash.empty() && git_hash != util::TrimSpace(empty_hash)) return true;
  return !util::TrimSpace(r->GetString("owui_doc_id")).empty() || !util::TrimSpace(r->GetString("lr_doc_id")).empty();
}

bool NeedsGitSync(const recordbase::Record* r) {
  if (r == nullptr) return true;
  const std::string git = r->GetString("git_status");
  if (git == kGitPending || git == kGitFailed) return true;
  if (git == kGitCommitted) return !hashesEqual(SyncHashField(*r), r->GetString("git_hash"));
  return true;
}

bool NeedsOWUISync(const recordbase::Record* r) {
  if (r == nullptr) return true;
  if (r->GetString("git_status") == kGitPendingDelete) return true;
  const std::string owui = r->GetString("owui_status");
  if (owui == kSyncDeleted) return false;
  if (owui != kSyncSynced) return true;
  return !hashesEqual(SyncHashField(*r), r->GetString("owui_hash"));
}

bool NeedsLRSync(const recordbase::Record* r) {
  if (r == nullptr) return true;
  const std::string git = r->GetString("git_status");
  if (git == kGitPendingDelete) return true;
  const std::string lr = r->GetString("lr_status");
  if (lr == kSyncDeleted) return false;
  if (lr == kSyncUpdating) return true;
  if (git != kGitCommitted) return false;
  if (lr != kSyncSynced) return true;
  return !hashesEqual(SyncHashField(*r), r->GetString("lr_hash"));
}

}  // namespace lorvane::store
