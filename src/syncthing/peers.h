// The peers Syncthing knows, matched against the registered devices, for the
// console's device page. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "syncthing/client.h"

namespace lorvane::syncthing {

struct SyncthingPeer {
  std::string device_id;     // as Syncthing reports it, trimmed
  std::string name;          // trimmed
  bool registered = false;
  std::string rb_record_id;  // the device record's id when registered
};

// A device ID without blanks and "-", upper-cased, for comparisons.
std::string NormalizeSyncthingDeviceID(std::string_view id);

// The peers in Syncthing's order: empty IDs, the instance's own ID and
// repeats (compared normalised, the first kept) are left out; each is
// looked up among the registered devices by its trimmed ID, then by that ID
// upper-cased.
std::vector<SyncthingPeer> BuildPeersFromDevices(const DeviceList& list, store::Store& st);

}  // namespace lorvane::syncthing
