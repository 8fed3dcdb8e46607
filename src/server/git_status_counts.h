// GitStatusCounts: the four ledger counts of the git status answer, read
// again only after a write to the ledger. Safe to use from several threads.
#pragma once

#include <cstdint>
#include <mutex>

#include "store/store.h"

namespace lorvane::server {

class GitStatusCounts {
 public:
  struct Counts {
    int64_t ledger_total = 0;
    int64_t pending_git = 0;
    int64_t pending_owui = 0;
    int64_t pending_lr = 0;
  };

  // The counts of the ledger as stored now: remembered ones while the
  // ledger's write generation is the one they were read at, else read
  // afresh. A failed count reads 0 and nothing is remembered.
  Counts Read(store::Store& st);
  // True when Read would answer from memory.
  bool Current(store::Store& st) const;

 private:
  mutable std::mutex mu_;
  bool valid_ = false;
  uint64_t generation_ = 0;
  Counts counts_;
};

}  // namespace lorvane::server
