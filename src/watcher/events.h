// Syncthing's event stream as the watcher reads it: the event records and
// their parsing. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/timefmt.h"

namespace lorvane::watcher {

// The data of an ItemFinished event. Fields that are missing, null or not
// text are empty.
struct ItemFinishedData {
  std::string action;       // "update", "delete", "metadata", ...
  std::string item;         // path inside the folder
  std::string folder;       // folder ID
  std::string modified_by;  // short ID of the device behind the change, when given
  std::string type;         // "file", "dir", "symlink"
  std::string error;
};

// One element of the events array.
struct SyncthingEvent {
  int64_t id = 0;
  std::string type;
  std::string time;
  ItemFinishedData data;  // filled for ItemFinished events only
};

// Parses the JSON array of /rest/events. Fails when the body is not an
// array of objects with integer ids; the data of other event types is never
// looked at, so its shape does not matter.
util::Result<std::vector<SyncthingEvent>> ParseEvents(std::string_view body);

// The time of an event as Syncthing writes it (RFC 3339 with up to nine
// fraction digits and "Z" or a numeric offset); nullopt when it does not
// parse.
std::optional<util::TimePoint> ParseEventTime(std::string_view text);

// Ledger action of a Syncthing action: "delete" -> "deleted",
// "update" -> "modified", anything else -> "added".
std::string_view MapAction(std::string_view syncthing_action);

}  // namespace lorvane::watcher
