/*
 * Answers the ledger's predicates for stored records by copying the needed fields into a
 * LedgerEntry and calling the overload of the same name that takes an entry, so the rules exist
 * once. A null record counts as neither deleted nor holding content, but as needing every sync.
 * The hash helpers here also serve the entry overloads.
 */
#include "store/ledger.h"

#include "store/ledger_entry.h"
#include "util/strings.h"

namespace lorvane::store {

namespace {

// The fields the predicates read, so that a record's predicate costs no
// more than those reads.
LedgerEntry PredicateFields(const recordbase::Record& r) {
  // Fields not copied keep their defaults, so a predicate that starts to read another field needs
  // it added here, or its record form would judge the default.
  LedgerEntry e;
  e.file_hash = r.GetString("file_hash");
  e.sync_hash = r.GetString("sync_hash");
  e.git_hash = r.GetString("git_hash");
  e.owui_hash = r.GetString("owui_hash");
  e.lr_hash = r.GetString("lr_hash");
  e.owui_doc_id = r.GetString("owui_doc_id");
  e.lr_doc_id = r.GetString("lr_doc_id");
  e.git_status = ParseGitStatus(r.GetString("git_status")).value_or(GitStatus::kNone);
  e.owui_status = ParseSyncStatus(r.GetString("owui_status")).value_or(SyncStatus::kNone);
  e.lr_status = ParseSyncStatus(r.GetString("lr_status")).value_or(SyncStatus::kNone);
  return e;
}

}  // namespace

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
  // Two blank hashes are not equal, so a missing stamp never passes for content in line.
  return !a.empty() && !b.empty() && a == b;
}

bool IsSyncMapLedgerDeleted(const recordbase::Record* r) {
  return r != nullptr && IsSyncMapLedgerDeleted(PredicateFields(*r));
}

bool HeldContentBeforeEmptied(const recordbase::Record* r, std::string_view empty_hash) {
  return r != nullptr && HeldContentBeforeEmptied(PredicateFields(*r), empty_hash);
}

bool NeedsGitSync(const recordbase::Record* r) {
  return r == nullptr || NeedsGitSync(PredicateFields(*r));
}

bool NeedsOWUISync(const recordbase::Record* r) {
  return r == nullptr || NeedsOWUISync(PredicateFields(*r));
}

bool NeedsLRSync(const recordbase::Record* r) {
  return r == nullptr || NeedsLRSync(PredicateFields(*r));
}

}  // namespace lorvane::store
