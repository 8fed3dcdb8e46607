// Settings in `system_settings`: readers with their default rules, writers,
// the per-start catalog seeding and the settings page's rows.
#include <cstdlib>
#include <optional>
#include <vector>

#include "store/settings_catalog.h"
#include "store/store.h"
#include "util/strings.h"

namespace lorvane::store {
namespace {

constexpr std::string_view kSettings = "system_settings";

Result<Record> FindSettingRecord(const recordbase::App& app, std::string_view key) {
  return app.FindFirstRecordByFilter(kSettings, "config_key = {:key}", {{"key", std::string(key)}});
}

}  // namespace

Result<std::string> SettingsStore::GetSetting(std::string_view key) {
  auto r = FindSettingRecord(app_, key);
  if (!r) return util::Fail(r.error());
  return r->GetString("config_value");
}

std::string SettingsStore::GetSettingWithDefault(std::string_view key, std::string_view default_value) {
  auto v = GetSetting(key);
  if (v && !v->empty()) return *v;
  const CatalogEntry* entry = FindCatalogEntry(key);
  if (!default_value.empty() || entry == nullptr) return std::string(default_value);
  return entry->value;
}

int SettingsStore::GetSettingInt(std::string_view key, int default_value) {
  auto v = GetSetting(key);
  if (!v) return default_value;
  return SettingIntOr(*v, default_value);
}

std::shared_ptr<const Settings> SettingsStore::CurrentSettings() {
  // The generation of the settings collection is read before the values,
  // so a write that falls between them makes the next call read again;
  // writes to other collections leave the snapshot alone.
  const uint64_t generation = app_.WriteGeneration(kSettings);
  std::shared_ptr<const Settings> current = settings_.load();
  if (current && current->generation == generation) return current;
  auto records = app_.FindRecordsByFilter(kSettings, "1=1", "config_key", 0, 0);
  if (!records) {
    if (current) return current;
    return std::make_shared<const Settings>(Settings::FromStored({}));
  }
  std::map<std::string, std::string, std::less<>> stored;
  for (const Record& r : *records) stored.emplace(r.GetString("config_key"), r.GetString("config_value"));
  auto fresh = std::make_shared<Settings>(Settings::FromStored(stored));
  fresh->generation = generation;
  std::shared_ptr<const Settings> snapshot = std::move(fresh);
  settings_.store(snapshot);
  return snapshot;
}

std::optional<std::string> SettingFromEnv(std::string_view key) {
  auto read = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string_view t = util::TrimSpace(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  if (key == "ollama_api_url" || key == "reranker_api_url") {
    const bool ollama = key == "ollama_api_url";
    if (auto v = read(ollama ? "EMBEDDING_BINDING_HOST" : "RERANK_BINDING_HOST")) return v;
    return read(ollama ? "OLLAMA_API_URL" : "RERANKER_API_URL");
  }
  for (const auto& [env, k] : EnvToSetting()) {
    if (k == key) return read(env.c_str());
  }
  return std::nullopt;
}

std::string EnvFirst(std::string_view key, std::string_view snapshot_value, std::string_view default_value) {
  if (auto env = SettingFromEnv(key)) return *env;
  std::string_view t = util::TrimSpace(snapshot_value);
  if (!t.empty()) return std::string(t);
  if (!default_value.empty()) return std::string(default_value);
  const CatalogEntry* entry = FindCatalogEntry(key);
  return entry ? entry->value : std::string();
}

std::string EnvFirstOrBlank(std::string_view key, std::string_view snapshot_value) {
  if (auto env = SettingFromEnv(key)) return *env;
  return std::string(snapshot_value);
}

std::string SettingsStore::GetSettingEnvFirst(std::string_view key, std::string_view default_value) {
  if (auto env = SettingFromEnv(key)) return *env;
  auto stored = GetSetting(key);
  if (stored) {
    std::string_view t = util::TrimSpace(*stored);
    if (!t.empty()) return std::string(t);
  }
  if (!default_value.empty()) return std::string(default_value);
  const CatalogEntry* entry = FindCatalogEntry(key);
  return entry ? entry->value : std::string();
}

std::string SettingsStore::GetSettingEnvFirstOrBlank(std::string_view key) {
  if (auto env = SettingFromEnv(key)) return *env;
  if (auto stored = GetSetting(key)) return util::TrimSpaceCopy(*stored);
  const CatalogEntry* entry = FindCatalogEntry(key);
  return entry ? entry->value : std::string();
}

Result<std::vector<Record>> SettingsStore::GetSettingsByCategory(std::string_view category) {
  if (category.empty()) return app_.FindRecordsByFilter(kSettings, "", "category", 0, 0);
  return app_.FindRecordsByFilter(kSettings, "category = {:cat}", "category", 0, 0,
                                   {{"cat", std::string(category)}});
}

Result<std::vector<Record>> SettingsStore::GetAllSettings() {
  return app_.FindRecordsByFilter(kSettings, "1=1", "category", 0, 0);
}

Status SettingsStore::UpsertSetting(std::string_view key, std::string_view value,
                            std::string_view category, std::string_view description) {
  auto found = FindSettingRecord(app_, key);
  std::optional<Record> record;
  if (found) {
    record = std::move(*found);
  } else {
    auto fresh = app_.NewRecord(kSettings);
    if (!fresh) return util::Fail(util::Wrapf(fresh.error(), "setting collection"));
    record = std::move(*fresh);
    record->Set("config_key", key);
    if (!category.empty()) record->Set("category", category);
    if (!description.empty()) record->Set("description", description);
  }
  record->Set("config_value", value);
  return app_.Save(*record);
}

Status SettingsStore::SetSettingValue(std::string_view key, std::string_view value) {
  if (const CatalogEntry* e = FindCatalogEntry(key)) {
    return UpsertSetting(key, value, e->category, e->desc);
  }
  return UpsertSetting(key, value, "", "");
}

void SettingsStore::SetSeedOverrides(std::map<std::string, std::string> overrides) {
  seed_overrides_ = std::move(overrides);
}

int SettingsStore::EnsureSettingsCatalog() {
  int created = 0;
  for (const CatalogEntry& e : DefaultSettings()) {
    auto found = FindSettingRecord(app_, e.key);
    if (!found) {
      if (!found.error().Is(util::ErrorKind::kNotFound)) continue;  // try again next start
      auto seed = seed_overrides_.find(e.key);
      const std::string& value = seed == seed_overrides_.end() ? e.value : seed->second;
      if (UpsertSetting(e.key, value, e.category, e.desc)) created++;
      continue;
    }
    bool filled = false;
    if (util::TrimSpace(found->GetString("description")).empty() && !e.desc.empty()) {
      found->Set("description", e.desc);
      filled = true;
    }
    if (util::TrimSpace(found->GetString("category")).empty() && !e.category.empty()) {
      found->Set("category", e.category);
      filled = true;
    }
    if (filled) (void)app_.Save(*found);
  }
  return created;
}

namespace {

SettingView BuildSettingView(std::string_view key, const Record* record, std::string_view category,
                             std::string_view description) {
  SettingView v;
  v.config_key = std::string(key);
  const CatalogEntry* entry = FindCatalogEntry(key);
  std::string value;
  if (record != nullptr) {
    value = record->GetString("config_value");
    v.id = record->Id();
    v.category = category.empty() ? record->GetString("category") : std::string(category);
    v.description = description.empty() ? record->GetString("description") : std::string(description);
  } else if (entry != nullptr) {
    value = entry->value;
    v.category = std::string(category);
    v.description = std::string(description);
  }
  if (entry != nullptr) {
    if (v.category.empty()) v.category = entry->category;
    if (v.description.empty()) v.description = entry->desc;
  }
  v.is_configured = !util::TrimSpace(value).empty();
  v.is_sensitive = IsSensitiveSetting(key);
  v.config_value = v.is_sensitive ? std::string() : value;
  v.hot_reload = SettingAppliesAtOnce(key);
  v.label = std::string(SettingLabel(key));
  v.value_kind = std::string(SettingValueKind(key));
  return v;
}

}  // namespace

Result<std::vector<SettingView>> SettingsStore::ListSettingsForUI() {
  EnsureSettingsCatalog();
  auto records = app_.FindRecordsByFilter(kSettings, "1=1", "category", 0, 0);
  if (!records) return util::Fail(records.error());
  std::map<std::string, const Record*, std::less<>> by_key;
  for (const Record& r : *records) by_key.emplace(r.GetString("config_key"), &r);
  std::vector<SettingView> out;
  for (const CatalogEntry& e : DefaultSettings()) {
    auto it = by_key.find(e.key);
    out.push_back(BuildSettingView(e.key, it == by_key.end() ? nullptr : it->second, e.category, e.desc));
  }
  for (const Record& r : *records) {
    std::string key = r.GetString("config_key");
    if (key.empty() || key.starts_with("_") || FindCatalogEntry(key) != nullptr) continue;
    out.push_back(BuildSettingView(key, &r, "", ""));
  }
  return out;
}

}  // namespace lorvane::store
