// SettingsStore: the settings in `system_settings` — the keyed readers with
// their default rules, the writers, the catalog seeding, the settings page's
// rows, the legacy env file import and the immutable snapshot of all of
// them. Safe to use from several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recordbase/app.h"
#include "recordbase/record.h"
#include "store/settings_snapshot.h"
#include "util/error.h"

namespace lorvane::store {

using recordbase::Params;
using recordbase::Record;
using util::Result;
using util::Status;

// One row of the settings page.
struct SettingView {
  std::string id;  // empty when the key has no record yet
  std::string config_key;
  std::string label;         // the operator label; empty when the key has none
  std::string value_kind;    // "integer", "cron", "url" or "text"
  std::string config_value;  // always empty for a sensitive key
  std::string category;
  std::string description;
  bool is_sensitive = false;
  bool is_configured = false;
  bool hot_reload = false;
};

class SettingsStore {
 public:
  explicit SettingsStore(recordbase::App& app) : app_(app) {}
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The settings as stored now, as one immutable snapshot (typed fields in
  // store/settings_snapshot.h). The snapshot is read again only after a
  // write to the record store (by any caller, the internal service's API
  // included) and replaced atomically; until then every caller shares it.
  // When the settings cannot be read, the last snapshot (or the catalog
  // defaults) is returned. Never null.
  std::shared_ptr<const Settings> CurrentSettings();

  // The stored config_value (untrimmed); kNotFound when there is no record.
  Result<std::string> GetSetting(std::string_view key);
  // Stored non-empty value; else default_value when non-empty or the key is
  // not in the catalog; else the catalog default.
  std::string GetSettingWithDefault(std::string_view key, std::string_view default_value);
  // Leading decimal integer of the stored value; default_value on error, on
  // nothing parsed, or on 0.
  int GetSettingInt(std::string_view key, int default_value);
  // Environment variable(s) mapped to key first, then the stored value, then
  // the defaults; results trimmed.
  std::string GetSettingEnvFirst(std::string_view key, std::string_view default_value);
  // The same for the address of an outside service, where a stored blank
  // value means "not configured": the catalog default applies only when
  // the key has no record. Trimmed.
  std::string GetSettingEnvFirstOrBlank(std::string_view key);
  Result<std::vector<Record>> GetSettingsByCategory(std::string_view category);
  Result<std::vector<Record>> GetAllSettings();
  Status UpsertSetting(std::string_view key, std::string_view value, std::string_view category,
                       std::string_view description);
  // Stores exactly value, with the catalog's category and description.
  Status SetSettingValue(std::string_view key, std::string_view value);
  Status UpdateSetting(std::string_view key, std::string_view value) {
    return SetSettingValue(key, value);
  }
  // Creates the catalog's missing records; returns how many were created.
  // A key given in the seed overrides is created with that value instead of
  // the catalog default (first-run configuration; existing records are
  // never changed).
  int EnsureSettingsCatalog();
  void SetSeedOverrides(std::map<std::string, std::string> overrides);
  Result<std::vector<SettingView>> ListSettingsForUI();

  // Legacy env file (env_import.cpp).

  Result<int> ImportLegacyEnvFile(const std::string& env_file_path);
  Result<int> SyncEmptySettingsFromEnvFile(const std::string& env_file_path);

 private:
  recordbase::App& app_;
  std::map<std::string, std::string> seed_overrides_;
  // CurrentSettings' snapshot; replaced whole, never changed.
  std::atomic<std::shared_ptr<const Settings>> settings_;
};

// The first non-blank value (trimmed) of the environment variables that
// fill key, which GetSettingEnvFirst reads before the store; nullopt when
// none is set.
std::optional<std::string> SettingFromEnv(std::string_view key);

// GetSettingEnvFirst's value from a snapshot instead of the store:
// snapshot_value is key's field of a Settings snapshot (a text or a
// blank-means-unset field). The environment first, then the field trimmed
// when not blank, then default_value, then the catalog default. (A key
// without a record holds its catalog default in the snapshot, so
// default_value matters only where that default is blank.)
std::string EnvFirst(std::string_view key, std::string_view snapshot_value, std::string_view default_value);
// GetSettingEnvFirstOrBlank's value from key's blank-means-unset field of
// a snapshot: the environment first, then the field as it is.
std::string EnvFirstOrBlank(std::string_view key, std::string_view snapshot_value);

}  // namespace lorvane::store
