// The document library's root for the life of the process: one path, read
// once at start-up and never changed, and whether the library is available
// now. A library is unavailable while its root is missing or not a folder,
// and, once Syncthing's folder marker has been seen in it, while the marker
// is gone (a mount point whose volume is absent). While it is unavailable
// nothing may turn the files the ledger knows into deletions. Safe to use
// from several threads.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lorvane::store {
class Store;
}

namespace lorvane::filefilter {

// Whether a deletion may be carried out now (committed, purged).
enum class DeletionCheck {
  kProceed,      // the library is available, the deletion is not held and the file is gone
  kUnavailable,  // the library is unavailable: nothing is done
  kHeld,         // the deletion guard holds it
  kFileBack,     // the file is on disk again: a change to register instead
};

class LibraryRoot {
 public:
  // Syncthing's marker in the root of each of its folders.
  static constexpr std::string_view kMarkerName = ".stfolder";

  // path is cleaned here. store remembers that the marker was seen and
  // receives the alert; it may be null (then neither happens).
  LibraryRoot(std::string path, store::Store* store);
  LibraryRoot(const LibraryRoot&) = delete;
  LibraryRoot& operator=(const LibraryRoot&) = delete;

  const std::string& Path() const { return path_; }

  // At start-up: a missing root is created (with its parents) only while
  // the ledger holds no record; otherwise nothing is created. Returns
  // Available().
  bool PrepareAtStart();

  // Checks the library now. The first check that finds it unavailable logs
  // why and raises one critical "system" alert naming the path; the first
  // that finds it back logs that.
  bool Available() const;
  // Why the library is unavailable now; "" when it is available. Also
  // updates the state as Available does.
  std::string UnavailableReason() const;
  // The error of an operation refused while the library is unavailable:
  // "文档库不可用: <path>（<reason>）", kind kConflict.
  util::Error UnavailableError() const;

  // True when rel names an existing file or folder below the root; an
  // entry that cannot be looked at (a link, an unreadable folder) counts as
  // present. False for a malformed rel.
  bool Holds(std::string_view rel) const;

  // The last guard before a deletion of rel is committed or purged.
  DeletionCheck CheckDeletion(std::string_view rel) const;
  // Registers the file of rel, back on disk after its deletion was
  // registered, as a modification (hash, size, time); true when registered.
  bool RegisterReturnedFile(std::string_view rel) const;

 private:
  std::string check() const;
  void noteState(const std::string& reason) const;

  const std::string path_;
  store::Store* const store_;
  mutable std::mutex mu_;
  mutable bool reported_unavailable_ = false;
  mutable bool checked_ = false;
  mutable std::atomic<bool> marker_seen_{false};
};

}  // namespace lorvane::filefilter
