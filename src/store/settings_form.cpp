// What the settings page shows and checks of each setting: its label, the
// kind of value it takes and whether a saved value applies at once. Served
// with the settings, so the console and the API share one table.
#include <map>

#include "store/settings_catalog.h"

namespace lorvane::store {

std::string_view SettingLabel(std::string_view key) {
  static const std::map<std::string_view, std::string_view, std::less<>> kLabels = {
      {"server_port", "管理后台端口"},
      {"cors_allow_origin", "CORS 允许来源"},
      {"jwt_secret", "登录令牌签名密钥"},
      {"raw_docs_path", "文档库根目录"},
      {"recordbase_admin_email", "RecordBase 超管邮箱"},
      {"recordbase_admin_password", "RecordBase 超管密码"},
      {"recordbase_url", "RecordBase 地址（健康检查）"},
      {"syncthing_api_url", "Syncthing API 地址"},
      {"syncthing_api_key", "Syncthing API Key"},
      {"syncthing_config_xml", "Syncthing config.xml 路径"},
      {"syncthing_config_dir", "Syncthing 配置目录"},
      {"gitea_remote_url", "Gitea 远程仓库地址"},
      {"gitea_username", "Gitea 用户名"},
      {"gitea_password", "Gitea 密码/Token"},
      {"gitea_author_email", "Git 提交默认邮箱"},
      {"gitea_api_url", "Gitea 健康检查地址"},
      {"owui_api_url", "Open WebUI 地址"},
      {"owui_api_key", "Open WebUI API Key"},
      {"owui_kb_name", "Open WebUI 知识库名"},
      {"lightrag_api_url", "LightRAG 地址"},
      {"lightrag_api_key", "LightRAG API Key"},
      {"lightrag_kb_name", "LightRAG 知识库名"},
      {"ollama_api_url", "Embedding 服务地址"},
      {"reranker_api_url", "Rerank 服务地址"},
      {"asr_edge_api_url", "边缘 ASR 网关地址"},
      {"asr_edge_api_token", "边缘 ASR 令牌"},
      {"sync_urgent_stable_sec", "删除/移动稳定等待（秒）"},
      {"git_debounce_sec", "Git 实时消抖（已停用）"},
      {"git_pending_flush_sec", "Git 秒级冲刷（已停用）"},
      {"owui_debounce_sec", "OWUI 入库消抖（秒）"},
      {"owui_pending_flush_sec", "OWUI 待同步补偿间隔（秒）"},
      {"git_push_interval_min", "Git 推送间隔（分钟）"},
      {"lightrag_max_concurrent", "LightRAG 最大并发数"},
      {"owui_max_concurrent", "OWUI 最大并发数"},
      {"heartbeat_interval_sec", "健康探测间隔（秒）"},
      {"heartbeat_fail_threshold", "心跳失败告警阈值"},
      {"dead_letter_retry_days", "死信重试天数上限"},
      {"dead_letter_retry_base_min", "死信重试基础退避（分钟）"},
      {"zombie_task_threshold_hours", "僵尸任务阈值（小时）"},
      {"log_level", "日志级别"},
      {"git_commit_cron", "Git 定时提交 Cron"},
      {"lightrag_daily_sync_cron", "LightRAG 文档更新 Cron"},
      {"daily_audit_cron", "天级对账 Cron"},
      {"daily_graph_cron", "LightRAG 社区重建 Cron"},
      {"monthly_rebuild_cron", "月级重建 Cron"},
      {"file_filter_regex", "文件过滤正则"},
      {"file_ignore_list", "文件忽略清单"},
      {"lr_max_inflight", "LightRAG 同时处理上限"},
      {"lr_poll_interval_sec", "LightRAG 轮询间隔（秒）"},
      {"lr_poll_timeout_min", "LightRAG 单文档超时（分钟）"},
      {"deletion_guard_min_files", "删除保护最少文件数"},
      {"deletion_guard_ratio", "删除保护比例"},
      {"metrics_token", "指标接口令牌"},
  };
  auto it = kLabels.find(key);
  return it == kLabels.end() ? std::string_view() : it->second;
}

std::string_view SettingValueKind(std::string_view key) {
  static const std::map<std::string_view, std::string_view, std::less<>> kKinds = {
      {"server_port", "integer"},
      {"sync_urgent_stable_sec", "integer"},
      {"git_debounce_sec", "integer"},
      {"git_pending_flush_sec", "integer"},
      {"owui_debounce_sec", "integer"},
      {"owui_pending_flush_sec", "integer"},
      {"git_push_interval_min", "integer"},
      {"lightrag_max_concurrent", "integer"},
      {"owui_max_concurrent", "integer"},
      {"heartbeat_interval_sec", "integer"},
      {"heartbeat_fail_threshold", "integer"},
      {"dead_letter_retry_days", "integer"},
      {"dead_letter_retry_base_min", "integer"},
      {"zombie_task_threshold_hours", "integer"},
      {"lr_max_inflight", "integer"},
      {"lr_poll_interval_sec", "integer"},
      {"lr_poll_timeout_min", "integer"},
      {"deletion_guard_min_files", "integer"},
      {"git_commit_cron", "cron"},
      {"lightrag_daily_sync_cron", "cron"},
      {"daily_audit_cron", "cron"},
      {"daily_graph_cron", "cron"},
      {"monthly_rebuild_cron", "cron"},
      {"recordbase_url", "url"},
      {"syncthing_api_url", "url"},
      {"gitea_remote_url", "url"},
      {"gitea_api_url", "url"},
      {"owui_api_url", "url"},
      {"lightrag_api_url", "url"},
      {"ollama_api_url", "url"},
      {"reranker_api_url", "url"},
      {"asr_edge_api_url", "url"},
  };
  auto it = kKinds.find(key);
  return it == kKinds.end() ? std::string_view("text") : it->second;
}

bool IsRestartOnlySetting(std::string_view key) {
  // The library root is shared by git, the server, the watcher and the
  // worker; all of them take a new one at the next start together.
  return key == "raw_docs_path";
}

bool SettingAppliesAtOnce(std::string_view key) { return IsHotReloadSetting(key) && !IsRestartOnlySetting(key); }

}  // namespace lorvane::store
