// The file ledger's vocabulary: the `file_sync_map` collection, its status
// values, the action and engine names shared with the commit and sync tasks,
// and the predicates that decide whether a consumer still needs a record.
// Everything here is a pure function of its arguments and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "recordbase/record.h"
#include "util/timefmt.h"

namespace lorvane::store {

inline constexpr std::string_view kFileSyncMap = "file_sync_map";

// git_status values.
inline constexpr std::string_view kGitPending = "pending";
inline constexpr std::string_view kGitCommitted = "committed";
inline constexpr std::string_view kGitFailed = "failed";
inline constexpr std::string_view kGitPendingDelete = "pending_delete";

// owui_status and lr_status values.
inline constexpr std::string_view kSyncPending = "pending";
inline constexpr std::string_view kSyncUpdating = "updating";
inline constexpr std::string_view kSyncSynced = "synced";
inline constexpr std::string_view kSyncFailed = "failed";
inline constexpr std::string_view kSyncDeleted = "deleted";

// Actions of a change.
inline constexpr std::string_view kActionAdded = "added";
inline constexpr std::string_view kActionModified = "modified";
inline constexpr std::string_view kActionDeleted = "deleted";
inline constexpr std::string_view kActionRenamed = "renamed";

// Engine names of the ledger operations and sync events; "system" is the
// third alert target.
inline constexpr std::string_view kEngineOWUI = "owui";
inline constexpr std::string_view kEngineLightRAG = "lightrag";
inline constexpr std::string_view kTargetSystem = "system";

// The record's content hash: trimmed sync_hash, else trimmed file_hash.
std::string SyncHashField(const recordbase::Record& r);
// Empty for no record.
std::string SyncHashField(const recordbase::Record* r);

// Both trimmed; equal only when both are non-empty and identical.
bool hashesEqual(std::string_view a, std::string_view b);

// A null pointer stands for "no record".
// True when git awaits the deletion or either engine holds it as deleted.
bool IsSyncMapLedgerDeleted(const recordbase::Record* r);
// True when the current content (or deletion) is not yet committed.
bool NeedsGitSync(const recordbase::Record* r);
// True when Open WebUI must still receive the content or the deletion.
bool NeedsOWUISync(const recordbase::Record* r);
// True when LightRAG must still receive the content or the deletion;
// content only once git has committed it.
bool NeedsLRSync(const recordbase::Record* r);

// True when the record's deletion is held by the deletion guard.
bool IsDeletionHeld(const recordbase::Record& r);

// True when a consumer took other content of the path than empty_hash (the
// hash of its now empty file): git committed other content, or an engine
// still holds a document. A file emptied after that is a change; one empty
// from the start is not.
bool HeldContentBeforeEmptied(const recordbase::Record* r, std::string_view empty_hash);

inline bool IsSyncMapLedgerDeleted(const recordbase::Record& r) { return IsSyncMapLedgerDeleted(&r); }
inline bool NeedsGitSync(const recordbase::Record& r) { return NeedsGitSync(&r); }
inline bool NeedsOWUISync(const recordbase::Record& r) { return NeedsOWUISync(&r); }
inline bool NeedsLRSync(const recordbase::Record& r) { return NeedsLRSync(&r); }

// Outcome of RegisterFileChange / the record written by a rename.
struct LedgerChange {
  recordbase::Record record;
  bool changed = false;
};

// Outcome of ApplyLibraryScan.
struct LibraryScanOutcome {
  bool is_new = false;
  bool changed = false;
};

// One file found by the library scan, as ApplyLibraryScanBatch takes it.
struct LibraryScanEntry {
  std::string rel_path;
  std::string file_hash;
  std::string file_type;
  int64_t file_size = 0;
  std::optional<util::TimePoint> file_mod_time;
};

// One file of a baseline commit, as UpsertGitBaselineBatch takes it.
struct GitBaselineEntry {
  std::string rel_path;
  std::string file_hash;
  std::string file_type;
  int64_t file_size = 0;
};

// What UpsertGitBaselineBatch did with one entry.
enum class GitBaselineWrite {
  kWritten,
  kLeft,    // current turned it away
  kInLine,  // only_stale, and the record already showed it committed
};

}  // namespace lorvane::store
