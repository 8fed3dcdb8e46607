// Where the watcher stands in Syncthing's event stream, kept in the record
// store so that a restart of the service resumes after the last handled
// event instead of reading Syncthing's whole buffer again. Event ids count
// within one run of Syncthing; the run is named by its start time. Stateless
// functions over the store; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/store.h"
#include "util/error.h"

namespace lorvane::watcher {

// Internal marker setting that holds the cursor (hidden from the settings
// page like every key beginning with "_").
inline constexpr char kEventCursorSetting[] = "_watcher_event_cursor";

struct EventCursor {
  std::string start_time;  // Syncthing's startTime of the run
  int64_t last_event_id = 0;

  bool operator==(const EventCursor&) const = default;
};

// The stored cursor; nullopt when none is stored or it cannot be read.
std::optional<EventCursor> LoadEventCursor(store::Store& st);

// Stores the cursor, replacing the previous one.
util::Status SaveEventCursor(store::Store& st, const EventCursor& cursor);

}  // namespace lorvane::watcher
