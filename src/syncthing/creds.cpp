// Address and key candidates; ResolveClient lives in resolve.cpp.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "syncthing/config_xml.h"
#include "syncthing/credentials.h"
#include "syncthing/http_transport.h"
#include "util/clean_path.h"
#include "util/strings.h"

namespace lorvane::syncthing {

const std::vector<std::string>& WellKnownConfigXMLPaths() {
  static const std::vector<std::string> paths = {
      "/var/syncthing/config/config.xml", "/config/config.xml", "/etc/syncthing/config.xml"};
  return paths;
}

std::string ResolveBaseURL(store::Store& st) {
  return NormalizeBaseURL(st.Settings().CurrentSettings()->syncthing_api_url);
}

std::vector<std::string> ConfigXMLPaths(store::Store& st, const std::vector<std::string>& well_known) {
  std::vector<std::string> raw;
  const auto settings = st.Settings().CurrentSettings();
  if (std::string p = util::TrimSpaceCopy(settings->syncthing_config_xml); !p.empty()) raw.push_back(p);
  if (std::string d = util::TrimSpaceCopy(settings->syncthing_config_dir); !d.empty()) {
    raw.push_back((std::filesystem::path(d) / "config.xml").string());
  }
  raw.insert(raw.end(), well_known.begin(), well_known.end());

  std::vector<std::string> out;
  for (const std::string& p : raw) {
    std::string clean = util::CleanPath(p);
    if (clean.empty() || std::find(out.begin(), out.end(), clean) != out.end()) continue;
    std::error_code ec;
    auto status = std::filesystem::status(clean, ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) continue;
    out.push_back(std::move(clean));
  }
  return out;
}

std::vector<KeyCandidate> CollectAPIKeyCandidates(store::Store& st,
                                                  const std::vector<std::string>& well_known) {
  std::vector<KeyCandidate> out;
  if (std::string key = NormalizeAPIKey(st.Settings().CurrentSettings()->syncthing_api_key); !key.empty()) {
    out.push_back({std::move(key), std::string(kSettingKeySource)});
  }
  for (const std::string& path : ConfigXMLPaths(st, well_known)) {
    auto key = ReadAPIKeyFromConfigXML(path);
    if (!key || key->empty()) continue;
    bool known = std::any_of(out.begin(), out.end(), [&](const KeyCandidate& c) { return c.key == *key; });
    if (!known) out.push_back({std::move(*key), std::string(kConfigXMLSourcePrefix) + path});
  }
  return out;
}

Credentials ResolveCredentials(store::Store& st, const std::vector<std::string>& well_known) {
  Credentials c;
  c.base_url = ResolveBaseURL(st);
  auto candidates = CollectAPIKeyCandidates(st, well_known);
  if (!candidates.empty()) c.api_key = candidates.front().key;
  return c;
}

}  // namespace lorvane::syncthing
