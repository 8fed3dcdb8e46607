/*
 * Links admission verdicts to the ledger in both directions. ReadContentFacts gathers what Admit
 * needs from the file and its record; ApplyAdmissionToLedger later writes the resulting verdict
 * back. Neither keeps state of its own.
 */
#include "filefilter/admission_ledger.h"

#include "filefilter/filecheck.h"
#include "filefilter/hashutil.h"
#include "store/ledger.h"
#include "store/store.h"
#include "util/strings.h"

namespace lorvane::filefilter {
namespace {

bool NamesEngineDocument(const store::LedgerEntry& entry) {
  return !util::TrimSpace(entry.owui_doc_id).empty() || !util::TrimSpace(entry.lr_doc_id).empty();
}

// Turns kNotFound into success and passes other failures on, so a record that vanishes between
// lookup and delete is no error either.
util::Status NotFoundIsFine(util::Status st) {
  if (!st && st.error().Is(util::ErrorKind::kNotFound)) return util::Ok();
  return st;
}

}  // namespace

util::Status ApplyAdmissionToLedger(store::Store& store, std::string_view rel_path, Admission verdict) {
  switch (verdict) {
    case Admission::kAdmitted:
    case Admission::kInternal:
      return util::Ok();
    case Admission::kIgnored: {
      auto rec = store.Ledger().GetLedgerEntry(rel_path);
      if (!rec) return NotFoundIsFine(util::Fail(rec.error()));
      // Deleting the record here would lose the document ids that the later pruning needs.
      if (NamesEngineDocument(*rec)) return util::Ok();
      return NotFoundIsFine(store.Ledger().DeleteSyncMapRecord(rel_path));
    }
    case Admission::kNotMarkdown:
      return NotFoundIsFine(store.Ledger().MarkNonMDIgnored(rel_path));
    case Admission::kEmpty:
      return NotFoundIsFine(store.Ledger().MarkEmptyContentSkipped(rel_path));
  }
  return util::Ok();
}

util::Result<ContentFacts> ReadContentFacts(store::Store* store, std::string_view rel_path,
                                            const std::string& abs_path) {
  auto empty = IsContentEmpty(abs_path);
  if (!empty) return util::Fail(empty.error());
  ContentFacts facts;
  facts.empty = *empty;
  // A file with content needs no history, so the ledger lookup and the hash are spared.
  if (!facts.empty || store == nullptr) return facts;
  auto rec = store->Ledger().GetLedgerEntry(rel_path);
  if (!rec) return facts;
  // Hashes the actual bytes because an "empty" file may hold white space, whose digest differs
  // from that of zero bytes. If hashing fails, held_content_before stays false.
  auto empty_hash = FileSHA256(abs_path);
  facts.held_content_before = empty_hash && store::HeldContentBeforeEmptied(*rec, *empty_hash);
  return facts;
}

}  // namespace lorvane::filefilter
