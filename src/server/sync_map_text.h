// The ledger record view written straight as JSON text, for the lists that
// answer thousands of records (the ledger page, the folder tree, the file
// flow). The text equals Dump(SyncMapView(r)) byte for byte. A
// SyncMapColumns is used by one answer at a time; not safe to share.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "recordbase/record.h"
#include "recordbase/row_view.h"
#include "server/api/json_writer.h"

namespace lorvane::server {

// The ledger fields the views read, by position in SyncMapColumns.
enum class SyncMapField {
  kRelPath, kFileHash, kSyncHash, kGitHash, kOWUIHash, kLRHash, kFileSize, kFileType,
  kFileMtime, kGitCommitId, kLastCommitBy, kSyncthingDeviceId, kGitStatus, kGitAt,
  kOWUIKbName, kOWUIDocId, kOWUIChunks, kOWUISyncAt, kOWUIDuration, kOWUIStatus,
  kLRKbName, kLRTrackId, kLRDocId, kLRError, kLRChunks, kLRSyncAt, kLRDuration,
  kLRStatus, kCreated, kUpdated,
  kCount
};

// StoreTimeToAPI's text held in place, without an allocation; a plain value.
class APITime {
 public:
  explicit APITime(std::string_view stored);
  std::string_view view() const { return std::string_view(buf_, size_); }

 private:
  char buf_[32];
  size_t size_ = 0;
};

// Reads ledger fields by position, from a Record or straight from a row of
// a streamed read. The positions are looked up from the collection of the
// first record read and again only when a record of another collection
// comes, so the field names are not searched per record.
class SyncMapColumns {
 public:
  // The text of a field as Record::GetString gives it; a view into r (or
  // into this object for non-text values), valid until the next call.
  std::string_view Text(const recordbase::Record& r, SyncMapField f);
  // The same for a text, select or date field of a row.
  std::string_view Text(const recordbase::RowView& r, SyncMapField f);
  // The field as Record::GetInt gives it.
  int64_t Int(const recordbase::Record& r, SyncMapField f);
  // The same for a number field of a row.
  int64_t Int(const recordbase::RowView& r, SyncMapField f);
  // The date field as an API time text ("" when unset or unparsable).
  APITime TimeText(const recordbase::Record& r, SyncMapField f);
  APITime TimeText(const recordbase::RowView& r, SyncMapField f);

 private:
  int position(const recordbase::Collection& c, SyncMapField f);

  const recordbase::Collection* collection_ = nullptr;
  std::array<int, static_cast<size_t>(SyncMapField::kCount)> positions_{};
  std::string scratch_;
};

// Appends the ledger record view of r ("id" ... "updated") to w.
void WriteSyncMapView(api::JsonWriter& w, SyncMapColumns& cols, const recordbase::Record& r);
void WriteSyncMapView(api::JsonWriter& w, SyncMapColumns& cols, const recordbase::RowView& r);

// The API time text of a stored time ("2026-12-26 10:00:00.000Z" becomes
// "2026-12-26T10:00:00Z"), the same as FormatRFC3339 of ParseStoreTime;
// "" when the text is empty or not a time.
std::string StoreTimeToAPI(std::string_view stored);

}  // namespace lorvane::server
