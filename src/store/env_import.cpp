// One-time import of the legacy env file, and the per-start fill of settings
// that are still empty.
#include "config/envfile.h"
#include "logger/logger.h"
#include "store/settings_catalog.h"
#include "store/store.h"
#include "util/strings.h"

namespace lorvane::store {
namespace {

// Copies values from an env file into stored settings that are still blank, so a value already
// saved wins over the file. The import runs until a marker setting reads "done", while the sync
// has no marker and can run at each start. Both map env names to setting keys and count the
// entries they stored.
constexpr char kImportMarker[] = "_legacy_env_imported";

// Text of nothing but whitespace counts as empty, and so does a setting that cannot be read.
bool StoredValueEmpty(SettingsStore& s, std::string_view key) {
  auto v = s.GetSetting(key);
  return !v || util::TrimSpace(*v).empty();
}

}  // namespace

Result<int> SettingsStore::ImportLegacyEnvFile(const std::string& env_file_path) {
  auto marker = GetSetting(kImportMarker);
  if (marker && *marker == "done") return 0;
  auto write_marker = [this] { return UpsertSetting(kImportMarker, "done", "sync", "env 导入标记"); };
  if (env_file_path.empty()) {
    (void)write_marker();
    return 0;
  }
  auto contents = config::ReadEnvFile(env_file_path);
  if (!contents) {
    // A missing file counts as a finished import: the marker is written, so a file that appears
    // later is not imported. Other open errors leave the marker unset.
    if (contents.error().Is(util::ErrorKind::kNotFound)) {
      (void)write_marker();
      return 0;
    }
    return util::Fail(contents.error());
  }
  int count = 0;
  for (const config::EnvEntry& e : contents->entries) {
    std::string_view key = SettingKeyForEnv(e.key);
    // The stored value is read again for each entry, so when two entries map to one key, the
    // second is skipped once the first has stored visible text.
    if (key.empty() || e.value.empty() || !StoredValueEmpty(*this, key)) continue;
    if (SetSettingValue(key, e.value) || UpsertSetting(key, e.value, "", "")) count++;
  }
  // Entries read before the error are already stored. Returning ahead of the marker lets the next
  // call try again, and it skips the settings filled by this one.
  if (contents->read_error) return util::Fail(*contents->read_error);
  (void)write_marker();
  if (count > 0) {
    logger::Info("[store] 已从旧版 env 文件导入 {} 项配置到 system_settings（仅填空项，不覆盖网页已保存的值）", count);
  }
  return count;
}

Result<int> SettingsStore::SyncEmptySettingsFromEnvFile(const std::string& env_file_path) {
  if (env_file_path.empty()) return 0;
  auto contents = config::ReadEnvFile(env_file_path);
  if (!contents) {
    if (contents.error().Is(util::ErrorKind::kNotFound)) return 0;
    return util::Fail(contents.error());
  }
  int count = 0;
  for (const config::EnvEntry& e : contents->entries) {
    std::string_view key = SettingKeyForEnv(e.key);
    if (key.empty() || e.value.empty() || !StoredValueEmpty(*this, key)) continue;
    // Unlike the import, there is no fallback to UpsertSetting: an entry SetSettingValue refuses
    // is left out and not counted.
    if (SetSettingValue(key, e.value)) count++;
  }
  if (contents->read_error) return util::Fail(*contents->read_error);
  if (count > 0) logger::Info("[store] 已从 env 同步 {} 项空配置到 system_settings", count);
  return count;
}

}  // namespace lorvane::store
