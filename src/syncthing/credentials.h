// Where the Syncthing address and API key come from: the settings, and the
// key in Syncthing's config.xml at the configured or well-known places. A key
// is proved by a probe before it is used, and a key found only in config.xml
// is copied into the settings once it is proved. Safe from any thread (the
// store serialises its writes).
#pragma once

#include <string>
#include <vector>

#include "store/store.h"
#include "syncthing/client.h"
#include "util/error.h"

namespace lorvane::syncthing {

// Source name of the stored key.
inline constexpr std::string_view kSettingKeySource = "system_settings:syncthing_api_key";
// Prefix of the source name of a key read from a file ("config.xml:<path>").
inline constexpr std::string_view kConfigXMLSourcePrefix = "config.xml:";

struct KeyCandidate {
  std::string key;
  std::string source;
};

struct Credentials {
  std::string base_url;
  std::string api_key;
};

// Where Syncthing's container images keep config.xml; tried after the
// configured paths.
const std::vector<std::string>& WellKnownConfigXMLPaths();

// The cleaned `syncthing_api_url` (its catalog default when stored empty).
std::string ResolveBaseURL(store::Store& st);

// config.xml paths in order: `syncthing_config_xml`, `syncthing_config_dir`
// + "/config.xml", then well_known; cleaned, without duplicates, and only
// those that exist and are not directories.
std::vector<std::string> ConfigXMLPaths(store::Store& st,
                                        const std::vector<std::string>& well_known = WellKnownConfigXMLPaths());

// The stored key first (when set), then each readable config.xml's key not
// already listed. Unreadable files and files without a key are skipped.
std::vector<KeyCandidate> CollectAPIKeyCandidates(
    store::Store& st, const std::vector<std::string>& well_known = WellKnownConfigXMLPaths());

// The address and the first candidate key, unproved; no request is made.
Credentials ResolveCredentials(store::Store& st,
                               const std::vector<std::string>& well_known = WellKnownConfigXMLPaths());

// A client whose key answered the probe: each candidate is tried in order.
// A proved key from a config.xml is copied into `syncthing_api_key`. Errors
// name the key sources and key lengths, never a key.
// The probes and the returned client go through http.
util::Result<Client> ResolveClient(store::Store& st,
                                   const std::vector<std::string>& well_known = WellKnownConfigXMLPaths(),
                                   const http::Client& http = DefaultRESTClient());

}  // namespace lorvane::syncthing
