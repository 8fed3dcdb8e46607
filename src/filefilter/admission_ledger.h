// What an admission verdict does to the ledger, decided here for every
// stage, and the content facts a stage reads for the verdict. Safe to call
// from several threads at once (the store serialises its writes).
#pragma once

#include <string>
#include <string_view>

#include "filefilter/admission.h"
#include "util/error.h"

namespace lorvane::store {
class Store;
}

namespace lorvane::filefilter {

// Applies verdict to the ledger record of rel_path:
//   kAdmitted, kInternal: nothing.
//   kIgnored: the record is removed, unless it still names an engine
//     document (owui_doc_id or lr_doc_id): that record is left to the
//     ignore-list pruning, which removes the document first.
//   kNotMarkdown, kEmpty: the record is marked never sent (all three states
//     done, hashes stamped).
// A path without a record is no error.
util::Status ApplyAdmissionToLedger(store::Store& store, std::string_view rel_path, Admission verdict);

// The content facts of rel_path, whose file is abs_path: IsContentEmpty and,
// for an empty file, whether the ledger's record held other content before
// (never, when store is null). Fails as IsContentEmpty does (kNotFound when
// the file is gone).
util::Result<ContentFacts> ReadContentFacts(store::Store* store, std::string_view rel_path,
                                            const std::string& abs_path);

}  // namespace lorvane::filefilter
