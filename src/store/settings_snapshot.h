// Settings: one immutable snapshot of the settings in `system_settings`,
// with a typed field for each key of the catalog. The store builds it from
// the stored values and replaces it whole after a write; a reader takes one
// snapshot and uses it to the end of its operation. Safe to share between
// threads (nothing in it changes after it is built).
//
// Each field follows one rule, named at its group:
//  - text: the stored value when non-empty, else the catalog default
//    (Store::GetSettingWithDefault with an empty default);
//  - blank-means-unset text: the stored value trimmed when the key has a
//    record (blank included), else the catalog default;
//  - integer: the leading decimal integer of the stored value, else the
//    catalog default when it is missing, unparsable or 0
//    (Store::GetSettingInt with the catalog default).
// Environment variables are not part of the snapshot: the store's
// GetSettingEnvFirst readers apply them on top.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lorvane::store {

struct Settings {
  // Text.
  std::string server_port;
  std::string cors_allow_origin;
  std::string jwt_secret;
  std::string raw_docs_path;
  std::string recordbase_admin_email;
  std::string recordbase_admin_password;
  std::string recordbase_url;
  std::string syncthing_api_url;
  std::string syncthing_api_key;
  std::string syncthing_config_xml;
  std::string syncthing_config_dir;
  std::string gitea_username;
  std::string gitea_password;
  std::string gitea_author_email;
  std::string gitea_api_url;
  std::string owui_kb_name;
  std::string lightrag_kb_name;
  std::string log_level;
  std::string git_commit_cron;
  std::string lightrag_daily_sync_cron;
  std::string daily_audit_cron;
  std::string daily_graph_cron;
  std::string monthly_rebuild_cron;
  std::string file_filter_regex;
  std::string file_ignore_list;
  std::string deletion_guard_min_files;
  std::string deletion_guard_ratio;
  std::string metrics_token;

  // Blank-means-unset text: addresses and keys of outside services.
  std::string gitea_remote_url;
  std::string owui_api_url;
  std::string owui_api_key;
  std::string lightrag_api_url;
  std::string lightrag_api_key;
  std::string ollama_api_url;
  std::string reranker_api_url;
  std::string asr_edge_api_url;
  std::string asr_edge_api_token;

  // Integer.
  int sync_urgent_stable_sec = 0;
  int git_debounce_sec = 0;
  int git_pending_flush_sec = 0;
  int owui_debounce_sec = 0;
  int owui_pending_flush_sec = 0;
  int git_push_interval_min = 0;
  int lightrag_max_concurrent = 0;
  int owui_max_concurrent = 0;
  int heartbeat_interval_sec = 0;
  int heartbeat_fail_threshold = 0;
  int dead_letter_retry_days = 0;
  int dead_letter_retry_base_min = 0;
  int zombie_task_threshold_hours = 0;
  int lr_max_inflight = 0;
  int lr_poll_interval_sec = 0;
  int lr_poll_timeout_min = 0;

  // The store's write generation the snapshot was read at.
  uint64_t generation = 0;

  // The snapshot of stored values (key -> config_value; a key without a
  // record is absent), by the rules above.
  static Settings FromStored(const std::map<std::string, std::string, std::less<>>& stored);
};

// The leading decimal integer of text; default_value when nothing is parsed,
// when it is 0 or when it does not fit an int (Store::GetSettingInt's rule).
int SettingIntOr(std::string_view text, int default_value);

}  // namespace lorvane::store
