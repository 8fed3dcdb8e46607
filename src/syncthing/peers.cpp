#include "syncthing/peers.h"

#include <set>

#include "util/strings.h"

namespace lorvane::syncthing {

std::string NormalizeSyncthingDeviceID(std::string_view id) {
  std::string out;
  for (char c : util::TrimSpace(id)) {
    if (c == '-') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::vector<SyncthingPeer> BuildPeersFromDevices(const DeviceList& list, store::Store& st) {
  std::vector<SyncthingPeer> peers;
  std::set<std::string> seen;
  std::string own = NormalizeSyncthingDeviceID(list.my_id);
  for (const DeviceEntry& d : list.devices) {
    std::string id = util::TrimSpaceCopy(d.device_id);
    if (id.empty()) continue;
    std::string norm = NormalizeSyncthingDeviceID(id);
    if ((!own.empty() && norm == own) || !seen.insert(norm).second) continue;
    SyncthingPeer p{id, util::TrimSpaceCopy(d.name), false, ""};
    auto rec = st.Devices().GetDeviceByDeviceID(id);
    if (!rec) {
      std::string upper = id;
      for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      rec = st.Devices().GetDeviceByDeviceID(upper);
    }
    if (rec) {
      p.registered = true;
      p.rb_record_id = rec->Id();
    }
    peers.push_back(std::move(p));
  }
  return peers;
}

}  // namespace lorvane::syncthing
