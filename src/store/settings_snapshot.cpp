#include "store/settings_snapshot.h"

#include "store/settings_catalog.h"
#include "util/strings.h"

namespace lorvane::store {

namespace {

using StoredMap = std::map<std::string, std::string, std::less<>>;

std::string CatalogDefault(std::string_view key) {
  const CatalogEntry* e = FindCatalogEntry(key);
  return e != nullptr ? e->value : std::string();
}

std::string Text(const StoredMap& stored, std::string_view key) {
  auto it = stored.find(key);
  if (it != stored.end() && !it->second.empty()) return it->second;
  return CatalogDefault(key);
}

std::string BlankMeansUnset(const StoredMap& stored, std::string_view key) {
  auto it = stored.find(key);
  if (it != stored.end()) return util::TrimSpaceCopy(it->second);
  return CatalogDefault(key);
}

int Integer(const StoredMap& stored, std::string_view key) {
  const int fallback = SettingIntOr(CatalogDefault(key), 0);
  auto it = stored.find(key);
  return it == stored.end() ? fallback : SettingIntOr(it->second, fallback);
}

}  // namespace

int SettingIntOr(std::string_view s, int default_value) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    i++;
  }
  long long n = 0;
  size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++, digits++) {
    n = n * 10 + (s[i] - '0');
    if (n > 2147483647LL) return default_value;  // out of range: unusable
  }
  if (digits == 0 || n == 0) return default_value;
  return static_cast<int>(neg ? -n : n);
}

Settings Settings::FromStored(const StoredMap& stored) {
  Settings s;
#define LV_TEXT(name) s.name = Text(stored, #name)
#define LV_BLANK(name) s.name = BlankMeansUnset(stored, #name)
#define LV_INT(name) s.name = Integer(stored, #name)
  LV_TEXT(server_port);
  LV_TEXT(cors_allow_origin);
  LV_TEXT(jwt_secret);
  LV_TEXT(raw_docs_path);
  LV_TEXT(recordbase_admin_email);
  LV_TEXT(recordbase_admin_password);
  LV_TEXT(recordbase_url);
  LV_TEXT(syncthing_api_url);
  LV_TEXT(syncthing_api_key);
  LV_TEXT(syncthing_config_xml);
  LV_TEXT(syncthing_config_dir);
  LV_TEXT(gitea_username);
  LV_TEXT(gitea_password);
  LV_TEXT(gitea_author_email);
  LV_TEXT(gitea_api_url);
  LV_TEXT(owui_kb_name);
  LV_TEXT(lightrag_kb_name);
  LV_TEXT(log_level);
  LV_TEXT(git_commit_cron);
  LV_TEXT(lightrag_daily_sync_cron);
  LV_TEXT(daily_audit_cron);
  LV_TEXT(daily_graph_cron);
  LV_TEXT(monthly_rebuild_cron);
  LV_TEXT(file_filter_regex);
  LV_TEXT(file_ignore_list);
  LV_TEXT(deletion_guard_min_files);
  LV_TEXT(deletion_guard_ratio);
  LV_TEXT(metrics_token);
  LV_BLANK(gitea_remote_url);
  LV_BLANK(owui_api_url);
  LV_BLANK(owui_api_key);
  LV_BLANK(lightrag_api_url);
  LV_BLANK(lightrag_api_key);
  LV_BLANK(ollama_api_url);
  LV_BLANK(reranker_api_url);
  LV_BLANK(asr_edge_api_url);
  LV_BLANK(asr_edge_api_token);
  LV_INT(sync_urgent_stable_sec);
  LV_INT(git_debounce_sec);
  LV_INT(git_pending_flush_sec);
  LV_INT(owui_debounce_sec);
  LV_INT(owui_pending_flush_sec);
  LV_INT(git_push_interval_min);
  LV_INT(lightrag_max_concurrent);
  LV_INT(owui_max_concurrent);
  LV_INT(heartbeat_interval_sec);
  LV_INT(heartbeat_fail_threshold);
  LV_INT(dead_letter_retry_days);
  LV_INT(dead_letter_retry_base_min);
  LV_INT(zombie_task_threshold_hours);
  LV_INT(lr_max_inflight);
  LV_INT(lr_poll_interval_sec);
  LV_INT(lr_poll_timeout_min);
#undef LV_TEXT
#undef LV_BLANK
#undef LV_INT
  return s;
}

}  // namespace lorvane::store
