// ResolveClient: proves the key candidates one after another.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/redact.h"
#include "logger/logger.h"
#include "syncthing/credentials.h"
#include "syncthing/http_transport.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace lorvane::syncthing {
namespace {

// Copies a proved key from a config.xml into the settings when it differs
// from the stored one.
void syncAPIKeyToStore(store::Store& st, const std::string& key, const std::string& source) {
  if (!source.starts_with(kConfigXMLSourcePrefix)) return;
  if (NormalizeAPIKey(st.Settings().CurrentSettings()->syncthing_api_key) == key) return;
  auto saved = st.Settings().UpsertSetting("syncthing_api_key", key, "path", "已从 Syncthing config.xml 自动同步");
  if (!saved) {
    logger::Warn("[syncthing] 同步 API Key 到 system_settings 失败: {}", saved.error());
    return;
  }
  logger::Info("[syncthing] 已将 config.xml 中的 API Key 写入 system_settings");
}

// The watcher resolves the client before every poll. The success line is
// worth an operator's attention only when the proved key, its source or the
// address changed since the last success in this process; the key itself is
// remembered only as a digest.
void logAuthSuccess(const Client& client, const std::string& source) {
  static std::mutex mu;
  static std::string last_seen;
  std::string seen = util::Sha256Hex(client.APIKey()) + "\n" + source + "\n" + client.BaseURL();
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu);
    changed = seen != last_seen;
    if (changed) last_seen = std::move(seen);
  }
  if (changed) {
    logger::Info("[syncthing] 认证成功，Key 来源: {}，地址: {}", source, http::RedactURL(client.BaseURL()));
  } else {
    logger::Debug("[syncthing] 认证成功，Key 来源: {}，地址: {}", source, http::RedactURL(client.BaseURL()));
  }
}

}  // namespace

util::Result<Client> ResolveClient(store::Store& st, const std::vector<std::string>& well_known,
                                   const http::Client& http) {
  std::string base = ResolveBaseURL(st);
  if (base.empty()) {
    return util::Fail("未配置 Syncthing 地址：请在网页「系统配置」填写 syncthing_api_url", util::ErrorKind::kInvalid);
  }
  std::vector<KeyCandidate> candidates = CollectAPIKeyCandidates(st, well_known);
  if (candidates.empty()) {
    return util::Fail("未配置 Syncthing API Key：请在网页填写 syncthing_api_key，或配置 syncthing_config_xml 自动读取",
                      util::ErrorKind::kInvalid);
  }

  std::optional<util::Error> last;
  for (const KeyCandidate& c : candidates) {
    Client client(base, c.key, http);
    auto ping = client.Ping();
    if (ping) {
      syncAPIKeyToStore(st, client.APIKey(), c.source);
      logAuthSuccess(client, c.source);
      return client;
    }
    logger::Debug("[syncthing] Key 来源 {} 认证失败: {}", c.source, ping.error());
    last = ping.error();
  }

  std::string tried;
  for (const KeyCandidate& c : candidates) {
    if (!tried.empty()) tried += ", ";
    tried += fmt::format("{}(len={})", c.source, c.key.size());
  }
  std::string text =
      fmt::format("Syncthing 认证失败（地址 {}，已尝试 {} 个 Key 来源: {}）", http::RedactURL(base),
                  candidates.size(), tried);
  if (last) return util::Fail(util::Wrapf(*last, "{}；最后错误", text));
  return util::Fail(text, util::ErrorKind::kUnauthorized);
}

}  // namespace lorvane::syncthing
