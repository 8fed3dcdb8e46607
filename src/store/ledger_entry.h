// LedgerEntry: one record of the file ledger (`file_sync_map`) as a typed
// value, with the git and engine states as enums. The stored spellings of
// the states are converted here and nowhere else. A plain value: copyable,
// not shared between threads while being changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recordbase/record.h"
#include "util/timefmt.h"

namespace lorvane::store {

// git_status. kNone is a record without a git state (stored as "").
enum class GitStatus { kNone, kPending, kCommitted, kFailed, kPendingDelete };

// owui_status and lr_status. kNone is an engine that has no state yet.
enum class SyncStatus { kNone, kPending, kUpdating, kSynced, kFailed, kDeleted };

// The stored spelling ("pending", "pending_delete", ...; "" for kNone).
std::string_view ToStored(GitStatus s);
std::string_view ToStored(SyncStatus s);
// The state of a stored spelling; nullopt for a text that is none of them
// ("" is kNone).
std::optional<GitStatus> ParseGitStatus(std::string_view stored);
std::optional<SyncStatus> ParseSyncStatus(std::string_view stored);

struct LedgerEntry {
  std::string id;  // empty for an entry not yet stored
  std::string rel_path;
  std::string file_hash;
  std::string sync_hash;
  int64_t file_size = 0;
  std::string file_type;
  std::optional<util::TimePoint> file_mtime;

  std::string git_hash;
  std::string git_commit_id;
  std::string last_commit_by;
  std::string syncthing_device_id;
  GitStatus git_status = GitStatus::kNone;
  std::optional<util::TimePoint> git_at;

  std::string owui_hash;
  std::string owui_kb_name;
  std::string owui_doc_id;
  int64_t owui_chunks = 0;
  std::optional<util::TimePoint> owui_sync_at;
  int64_t owui_duration = 0;
  SyncStatus owui_status = SyncStatus::kNone;

  std::string lr_hash;
  std::string lr_kb_name;
  std::string lr_track_id;
  std::string lr_doc_id;
  std::string lr_error;
  int64_t lr_chunks = 0;
  std::optional<util::TimePoint> lr_sync_at;
  int64_t lr_duration = 0;
  SyncStatus lr_status = SyncStatus::kNone;

  bool delete_held = false;
  std::optional<util::TimePoint> created;
  std::optional<util::TimePoint> updated;

  // Every field of a `file_sync_map` record. A state whose stored text is
  // none of the known spellings reads as kNone (the collection admits only
  // those spellings).
  static LedgerEntry FromRecord(const recordbase::Record& r);
  // Sets every field of the entry on r (a record of `file_sync_map`); id,
  // created and updated are the store's and are left alone.
  void WriteTo(recordbase::Record& r) const;

  // The content hash: trimmed sync_hash, else trimmed file_hash.
  std::string SyncHash() const;
};

// FromRecord of each record, in order.
std::vector<LedgerEntry> ToLedgerEntries(const std::vector<recordbase::Record>& records);

// The ledger's predicates on an entry (the same rules as the Record forms
// in store/ledger.h).
bool IsSyncMapLedgerDeleted(const LedgerEntry& e);
bool NeedsGitSync(const LedgerEntry& e);
bool NeedsOWUISync(const LedgerEntry& e);
bool NeedsLRSync(const LedgerEntry& e);
bool HeldContentBeforeEmptied(const LedgerEntry& e, std::string_view empty_hash);

}  // namespace lorvane::store
