/*
 * Turns ledger records into typed entries and back, and decides from an entry which of the three
 * consumers (git and the two engines) still has work to do. Data enters through FromRecord, which
 * reads statuses with the parse functions, and leaves through WriteTo, which writes them with
 * ToStored; both directions share one spelling table per status type. The predicates read only the
 * entry they are given and store nothing. Each sync predicate compares the entry's SyncHash() with
 * the hash stamped for its consumer, so a stamp that no longer matches the content asks for work.
 */
#include "store/ledger_entry.h"

#include <array>
#include <utility>

#include "store/ledger.h"
#include "util/strings.h"

namespace lorvane::store {

namespace {

// Searched in both directions, so a new enum value needs a row here: without one it would be saved
// as "" and read back as kNone. The "" row makes an empty field parse as kNone instead of as an
// unknown spelling.
constexpr std::array<std::pair<GitStatus, std::string_view>, 5> kGitSpellings{{
    {GitStatus::kNone, ""},
    {GitStatus::kPending, kGitPending},
    {GitStatus::kCommitted, kGitCommitted},
    {GitStatus::kFailed, kGitFailed},
    {GitStatus::kPendingDelete, kGitPendingDelete},
}};

constexpr std::array<std::pair<SyncStatus, std::string_view>, 6> kSyncSpellings{{
    {SyncStatus::kNone, ""},
    {SyncStatus::kPending, kSyncPending},
    {SyncStatus::kUpdating, kSyncUpdating},
    {SyncStatus::kSynced, kSyncSynced},
    {SyncStatus::kFailed, kSyncFailed},
    {SyncStatus::kDeleted, kSyncDeleted},
}};

void SetOptionalTime(recordbase::Record& r, std::string_view field,
                     const std::optional<util::TimePoint>& t) {
  if (t) {
    r.SetDateTime(field, *t);
  } else {
    // Empty text is written, rather than the field being skipped, so that a time already on the
    // record is cleared when the entry has none.
    r.Set(field, "");
  }
}

}  // namespace

std::string_view ToStored(GitStatus s) {
  for (const auto& [status, text] : kGitSpellings) {
    if (status == s) return text;
  }
  return "";
}

std::string_view ToStored(SyncStatus s) {
  for (const auto& [status, text] : kSyncSpellings) {
    if (status == s) return text;
  }
  return "";
}

std::optional<GitStatus> ParseGitStatus(std::string_view stored) {
  for (const auto& [status, text] : kGitSpellings) {
    if (text == stored) return status;
  }
  return std::nullopt;
}

std::optional<SyncStatus> ParseSyncStatus(std::string_view stored) {
  for (const auto& [status, text] : kSyncSpellings) {
    if (text == stored) return status;
  }
  return std::nullopt;
}

// Field names here must match those in WriteTo. A field that only WriteTo knew would keep its
// default in the entry, and a read followed by a save would put that default over the stored
// value.
LedgerEntry LedgerEntry::FromRecord(const recordbase::Record& r) {
  LedgerEntry e;
  e.id = r.Id();
  e.rel_path = r.GetString("rel_path");
  e.file_hash = r.GetString("file_hash");
  e.sync_hash = r.GetString("sync_hash");
  e.file_size = r.GetInt("file_size");
  e.file_type = r.GetString("file_type");
  e.file_mtime = r.GetDateTime("file_mtime");
  e.git_hash = r.GetString("git_hash");
  e.git_commit_id = r.GetString("git_commit_id");
  e.last_commit_by = r.GetString("last_commit_by");
  e.syncthing_device_id = r.GetString("syncthing_device_id");
  // An unknown spelling and "" both become kNone, so saving such an entry again replaces the
  // unknown text with "".
  e.git_status = ParseGitStatus(r.GetString("git_status")).value_or(GitStatus::kNone);
  e.git_at = r.GetDateTime("git_at");
  e.owui_hash = r.GetString("owui_hash");
  e.owui_kb_name = r.GetString("owui_kb_name");
  e.owui_doc_id = r.GetString("owui_doc_id");
  e.owui_chunks = r.GetInt("owui_chunks");
  e.owui_sync_at = r.GetDateTime("owui_sync_at");
  e.owui_duration = r.GetInt("owui_duration");
  e.owui_status = ParseSyncStatus(r.GetString("owui_status")).value_or(SyncStatus::kNone);
  e.lr_hash = r.GetString("lr_hash");
  e.lr_kb_name = r.GetString("lr_kb_name");
  e.lr_track_id = r.GetString("lr_track_id");
  e.lr_doc_id = r.GetString("lr_doc_id");
  e.lr_error = r.GetString("lr_error");
  e.lr_chunks = r.GetInt("lr_chunks");
  e.lr_sync_at = r.GetDateTime("lr_sync_at");
  e.lr_duration = r.GetInt("lr_duration");
  e.lr_status = ParseSyncStatus(r.GetString("lr_status")).value_or(SyncStatus::kNone);
  e.delete_held = r.GetBool("delete_held");
  e.created = r.GetDateTime("created");
  e.updated = r.GetDateTime("updated");
  return e;
}

// Writes defaults as well as set values: an entry filled with nothing but rel_path would blank the
// hashes, states and times of an existing record. To change one field, start from FromRecord.
void LedgerEntry::WriteTo(recordbase::Record& r) const {
  r.Set("rel_path", rel_path);
  r.Set("file_hash", file_hash);
  r.Set("sync_hash", sync_hash);
  r.SetInt("file_size", file_size);
  r.Set("file_type", file_type);
  SetOptionalTime(r, "file_mtime", file_mtime);
  r.Set("git_hash", git_hash);
  r.Set("git_commit_id", git_commit_id);
  r.Set("last_commit_by", last_commit_by);
  r.Set("syncthing_device_id", syncthing_device_id);
  r.Set("git_status", ToStored(git_status));
  SetOptionalTime(r, "git_at", git_at);
  r.Set("owui_hash", owui_hash);
  r.Set("owui_kb_name", owui_kb_name);
  r.Set("owui_doc_id", owui_doc_id);
  r.SetInt("owui_chunks", owui_chunks);
  SetOptionalTime(r, "owui_sync_at", owui_sync_at);
  r.SetInt("owui_duration", owui_duration);
  r.Set("owui_status", ToStored(owui_status));
  r.Set("lr_hash", lr_hash);
  r.Set("lr_kb_name", lr_kb_name);
  r.Set("lr_track_id", lr_track_id);
  r.Set("lr_doc_id", lr_doc_id);
  r.Set("lr_error", lr_error);
  r.SetInt("lr_chunks", lr_chunks);
  SetOptionalTime(r, "lr_sync_at", lr_sync_at);
  r.SetInt("lr_duration", lr_duration);
  r.Set("lr_status", ToStored(lr_status));
  r.SetBool("delete_held", delete_held);
}

// A sync_hash of blanks counts as missing: "  " with a file_hash of " ab12 " gives "ab12", and two
// blank fields give "". SyncHashField applies the same rule to records and supplies the stamped
// hashes, so the two must change together.
std::string LedgerEntry::SyncHash() const {
  std::string sync = util::TrimSpaceCopy(sync_hash);
  if (!sync.empty()) return sync;
  return util::TrimSpaceCopy(file_hash);
}

std::vector<LedgerEntry> ToLedgerEntries(const std::vector<recordbase::Record>& records) {
  std::vector<LedgerEntry> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(LedgerEntry::FromRecord(r));
  return out;
}

bool IsSyncMapLedgerDeleted(const LedgerEntry& e) {
  return e.git_status == GitStatus::kPendingDelete || e.owui_status == SyncStatus::kDeleted ||
         e.lr_status == SyncStatus::kDeleted;
}

// A pending deletion is ruled out first, whatever hashes or ids remain. Then a git_hash that is
// neither blank nor the empty content's hash shows that git held real content. Otherwise a
// document id in either engine decides.
bool HeldContentBeforeEmptied(const LedgerEntry& e, std::string_view empty_hash) {
  if (e.git_status == GitStatus::kPendingDelete) return false;
  const std::string git_hash = util::TrimSpaceCopy(e.git_hash);
  if (!git_hash.empty() && git_hash != util::TrimSpace(empty_hash)) return true;
  return !util::TrimSpace(e.owui_doc_id).empty() || !util::TrimSpace(e.lr_doc_id).empty();
}

// hashesEqual is false for a blank hash, so a committed entry without a git_hash still needs git.
// With content "a1", a git_hash of "a1" gives false and "a0" gives true.
bool NeedsGitSync(const LedgerEntry& e) {
  if (e.git_status == GitStatus::kCommitted) return !hashesEqual(e.SyncHash(), e.git_hash);
  return true;
}

bool NeedsOWUISync(const LedgerEntry& e) {
  // Must come before the kDeleted test: a tombstoned path has both states, and it stays due until
  // its deletion is no longer pending in git.
  if (e.git_status == GitStatus::kPendingDelete) return true;
  if (e.owui_status == SyncStatus::kDeleted) return false;
  if (e.owui_status != SyncStatus::kSynced) return true;
  return !hashesEqual(e.SyncHash(), e.owui_hash);
}

bool NeedsLRSync(const LedgerEntry& e) {
  if (e.git_status == GitStatus::kPendingDelete) return true;
  if (e.lr_status == SyncStatus::kDeleted) return false;
  // Tested before the commit condition, so an entry already updating is still due when git has
  // gone back to pending. With git pending, kUpdating gives true but kPending gives false, because
  // new work waits for the commit.
  if (e.lr_status == SyncStatus::kUpdating) return true;
  if (e.git_status != GitStatus::kCommitted) return false;
  if (e.lr_status != SyncStatus::kSynced) return true;
  return !hashesEqual(e.SyncHash(), e.lr_hash);
}

}  // namespace lorvane::store
