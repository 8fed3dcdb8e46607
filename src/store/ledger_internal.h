// Record helpers shared by the ledger's source files; not part of the
// store's interface.
#pragma once

#include <optional>
#include <string_view>

#include "recordbase/app.h"
#include "recordbase/record.h"
#include "store/ledger.h"
#include "util/clean_path.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace lorvane::store::ledger_internal {

// The record of rel_path ("rel_path = {:path}").
inline util::Result<recordbase::Record> FindByPath(const recordbase::App& app,
                                                    std::string_view rel_path) {
  return app.FindFirstRecordByFilter(kFileSyncMap, "rel_path = {:path}",
                                     recordbase::Params{{"path", rel_path}});
}

// A new, unsaved record for rel_path. A path inside the repository or
// Syncthing's own folders is never a document: kInvalid.
inline util::Result<recordbase::Record> NewLedgerRecord(const recordbase::App& app,
                                                         std::string_view rel_path) {
  if (util::IsLibraryInternalPath(rel_path)) {
    return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "file_sync_map: {} is not a library document", rel_path));
  }
  auto rec = app.NewRecord(kFileSyncMap);
  if (!rec) return util::Fail("collection file_sync_map not found", util::ErrorKind::kNotFound);
  rec->Set("rel_path", rel_path);
  return rec;
}

// The record of rel_path, or a new one when the path has none. Other lookup
// failures are returned. created tells which.
inline util::Result<recordbase::Record> FindOrNewByPath(const recordbase::App& app,
                                                         std::string_view rel_path,
                                                         bool* created = nullptr) {
  auto rec = FindByPath(app, rel_path);
  if (created != nullptr) *created = false;
  if (rec) return rec;
  if (!rec.error().Is(util::ErrorKind::kNotFound)) return rec;
  if (created != nullptr) *created = true;
  return NewLedgerRecord(app, rel_path);
}

// Sets hash (file_hash and sync_hash), size, type and mtime from the
// arguments that are given; empty or zero arguments leave fields alone.
inline void ApplyContentMeta(recordbase::Record& r, std::string_view file_hash,
                             std::string_view file_type, int64_t file_size,
                             std::optional<util::TimePoint> file_mod_time) {
  if (!file_hash.empty()) {
    r.Set("file_hash", file_hash);
    r.Set("sync_hash", file_hash);
  }
  if (file_size > 0) r.SetInt("file_size", file_size);
  if (!file_type.empty()) r.Set("file_type", file_type);
  if (file_mod_time) r.SetDateTime("file_mtime", *file_mod_time);
}

inline void StampGitHash(recordbase::Record& r) { r.Set("git_hash", SyncHashField(r)); }
inline void StampOWUIHash(recordbase::Record& r) { r.Set("owui_hash", SyncHashField(r)); }
inline void StampLRHash(recordbase::Record& r) { r.Set("lr_hash", SyncHashField(r)); }

}  // namespace lorvane::store::ledger_internal
