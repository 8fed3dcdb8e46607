/*
 * Remembers four ledger counts together with the write generation they were read at, and counts
 * again once that generation has moved. The mutex guards only the remembered values, not the store
 * calls, so threads that miss at the same moment each run the counts themselves.
 */
#include "server/git_status_counts.h"

#include "store/ledger.h"

namespace lorvane::server {

GitStatusCounts::Counts GitStatusCounts::Read(store::Store& st) {
  // Read before the counts, so a write in between makes the next call count again.
  const uint64_t generation = st.App().WriteGeneration(store::kFileSyncMap);
  {
    std::lock_guard lock(mu_);
    if (valid_ && generation_ == generation) return counts_;
  }
  bool all_read = true;
  auto value = [&](const util::Result<int64_t>& r) -> int64_t {
    if (r) return *r;
    all_read = false;
    return 0;
  };
  Counts c;
  c.ledger_total = value(st.Ledger().CountSyncMapRecords());
  c.pending_git = value(st.Ledger().CountPendingGitRecords());
  c.pending_owui = value(st.Ledger().CountOWUIPendingSyncRecords());
  c.pending_lr = value(st.Ledger().CountLRPendingSyncRecords());
  // One failed count keeps all four out of memory, so the next call tries again instead of
  // repeating a 0.
  if (all_read) {
    std::lock_guard lock(mu_);
    valid_ = true;
    generation_ = generation;
    counts_ = c;
  }
  return c;
}

bool GitStatusCounts::Current(store::Store& st) const {
  const uint64_t generation = st.App().WriteGeneration(store::kFileSyncMap);
  std::lock_guard lock(mu_);
  return valid_ && generation_ == generation;
}

}  // namespace lorvane::server
