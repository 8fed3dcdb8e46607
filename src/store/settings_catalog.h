// The built-in settings catalog: every known key with its default value,
// category and description, the sensitive and hot-reload sets, and the map
// from legacy environment variable names to setting keys. Immutable.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvane::store {

struct CatalogEntry {
  std::string key;
  std::string value;
  std::string category;
  std::string desc;
};

// The catalog in settings-page order (51 entries).
const std::vector<CatalogEntry>& DefaultSettings();
// nullptr when key is not in the catalog.
const CatalogEntry* FindCatalogEntry(std::string_view key);

bool IsSensitiveSetting(std::string_view key);
bool IsHotReloadSetting(std::string_view key);
const std::vector<std::string>& SensitiveSettingKeys();
// Saved now but taken only at the next start, although hot reload lists it.
bool IsRestartOnlySetting(std::string_view key);
// True when a saved value is in use without a restart: hot-reloaded and not
// restart-only. The settings page shows this one flag.
bool SettingAppliesAtOnce(std::string_view key);
// The Chinese label of the settings page; empty for a key without one.
std::string_view SettingLabel(std::string_view key);
// The kind of value a key takes: "integer", "cron", "url" or "text".
std::string_view SettingValueKind(std::string_view key);

// Environment variable name → setting key, in table order (35 names).
const std::vector<std::pair<std::string, std::string>>& EnvToSetting();
// The setting key an environment name fills; empty when not mapped.
std::string_view SettingKeyForEnv(std::string_view env_name);

// Built-in administrator e-mail used when none is configured.
inline constexpr char kDefaultAdminEmail[] = "admin@lorvane.local";

// A stored administrator password that start-up has already handed to the
// record store is this prefix and the record store's hash.
inline constexpr char kHashedPasswordPrefix[] = "{bcrypt}";

}  // namespace lorvane::store
