#include "store/settings_catalog.h"

#include <algorithm>
#include <map>

namespace lorvane::store {

const std::vector<CatalogEntry>& DefaultSettings() {
  static const std::vector<CatalogEntry> kCatalog = {
      {"server_port", "8040", "path", "管理后台 HTTP 端口（修改后需重启）"},
      {"cors_allow_origin", "", "path", "CORS 允许来源，留空表示 *"},
      {"jwt_secret", "", "path", "管理后台 JWT 签名密钥（保存后立即生效，需重新登录）"},
      {"raw_docs_path", "/data/raw_docs", "path", "Syncthing 同步根目录 / Git 仓库路径（修改后需重启）"},
      {"recordbase_admin_email", kDefaultAdminEmail, "path", "RecordBase 超管邮箱（修改后需重启）"},
      {"recordbase_admin_password", "", "path", "RecordBase 超管密码（修改后需重启）"},
      {"recordbase_url", "http://127.0.0.1:8090", "path", "RecordBase 对外 URL（健康检查）"},
      {"syncthing_api_url", "http://syncthing:8384", "path", "Syncthing REST API 地址（保存后立即生效）"},
      {"syncthing_api_key", "", "path", "Syncthing API Key（GUI → 高级 → API Key；保存后立即生效）"},
      {"syncthing_config_xml", "", "path", "Syncthing config.xml 完整路径（可选，用于自动读取 API Key）"},
      {"syncthing_config_dir", "", "path", "Syncthing 配置目录（可选，自动查找 config.xml）"},
      {"gitea_remote_url", "http://gitea:3000/Norrik/Norrik_File_Sync.git", "path", "Gitea 远程仓库地址"},
      {"gitea_username", "", "path", "Gitea Push 用户名（保存后立即生效）"},
      {"gitea_password", "", "path", "Gitea Push 密码或 Token（保存后立即生效）"},
      {"gitea_author_email", "", "path", "Git 提交默认邮箱（留空则用 recordbase_admin_email）"},
      {"gitea_api_url", "http://gitea:3000/api/v1/version", "path", "Gitea 健康检查地址"},
      {"owui_api_url", "http://open-webui:8080", "path", "Open WebUI API 地址（容器内 8080；保存后立即生效）"},
      {"owui_api_key", "", "path", "Open WebUI API Key / JWT（账户 → API Keys 创建；保存后立即生效）"},
      {"owui_kb_name", "norrik", "path", "Open WebUI 知识库显示名称（非 UUID；启动时自动解析为 ID，保存后立即生效）"},
      {"lightrag_api_url", "http://lightrag:8020", "path", "LightRAG API 地址（保存后立即生效）"},
      {"lightrag_api_key", "", "path", "LightRAG API Key（请求头 X-API-Key；保存后立即生效）"},
      {"lightrag_kb_name", "lightRAG_Official", "path", "LightRAG 知识库名称（保存后立即生效）"},
      {"ollama_api_url", "http://ollama:11434", "path", "Embedding 服务地址 (EMBEDDING_BINDING_HOST)，健康探测使用 /api/version"},
      {"reranker_api_url", "http://reranker:8022/v1/rerank", "path", "Rerank 服务地址 (RERANK_BINDING_HOST)"},
      {"asr_edge_api_url", "http://asr-edge:8025", "path", "Jetson 边缘 ASR 网关地址（健康探测 GET /health；保存后立即生效）"},
      {"asr_edge_api_token", "", "path", "边缘 ASR Bearer Token（可选，用于日志溯源；保存后立即生效）"},
      {"sync_urgent_stable_sec", "60", "sync", "Syncthing 删除/移动稳定等待(秒)：满该时长后立即 OWUI；Git 删除/移动按 git_commit_cron 统一提交"},
      {"git_debounce_sec", "0", "sync", "已废弃：Git 不再按文件实时消抖提交，统一由 git_commit_cron 定时提交"},
      {"git_pending_flush_sec", "0", "sync", "已废弃：Git 不再按秒冲刷 pending，统一由 git_commit_cron 定时提交"},
      {"owui_debounce_sec", "300", "sync", "OWUI 入库消抖(秒)：文件稳定 5 分钟后同步，与 Git 消抖独立"},
      {"owui_pending_flush_sec", "600", "sync", "OWUI pending 定时补偿间隔(秒)：默认 10 分钟，补偿 watcher/消抖任务丢失的待同步记录"},
      {"git_push_interval_min", "10", "sync", "Git Push 间隔(分钟)"},
      {"deletion_guard_min_files", "50", "sync", "删除保护：10 分钟内登记删除达到该文件数（且达到比例）即暂缓全部删除，等待运维恢复或放行；0 关闭"},
      {"deletion_guard_ratio", "0.2", "sync", "删除保护：10 分钟内登记删除占在库文件的比例阈值（0~1）"},
      {"lightrag_max_concurrent", "1", "sync", "LightRAG 最大并发数"},
      {"owui_max_concurrent", "1", "sync", "OWUI 最大并发数（建议 1，逐个上传并校验）"},
      {"heartbeat_interval_sec", "60", "sync", "健康探测间隔(秒)（修改后需重启）"},
      {"heartbeat_fail_threshold", "3", "sync", "心跳连续失败告警阈值"},
      {"dead_letter_retry_days", "3", "sync", "死信重试天数上限"},
      {"dead_letter_retry_base_min", "30", "sync", "死信后台重试基础退避(分钟)：第 N 次按 base*2^N 递增，最大 24 小时"},
      {"zombie_task_threshold_hours", "24", "sync", "僵尸任务判定阈值(小时)"},
      {"log_level", "info", "sync", "日志级别 debug/info/warn/error（保存后立即生效）"},
      {"git_commit_cron", "0 0 * * *", "cron", "Git 差异批量提交 Cron 表达式（默认每天 00:00；白天文件变更只记账不提交）"},
      {"lightrag_daily_sync_cron", "0 1 * * *", "cron", "LightRAG 文档更新 Cron 表达式（默认每天 01:00；白天只登记待同步）"},
      {"daily_audit_cron", "0 2 * * *", "cron", "天级对账 Cron 表达式"},
      {"daily_graph_cron", "30 1 * * *", "cron", "LightRAG 社区重建 Cron 表达式（默认每天 01:30）"},
      {"monthly_rebuild_cron", "0 3 1-7 * 6", "cron", "月级重建 Cron 表达式"},
      {"file_filter_regex", R"(\.(tmp|bak|swp|sync-conflict-.*)$)", "filter", "文件过滤正则表达式（保存后立即生效）"},
      {"file_ignore_list", "", "filter", "文件忽略清单，每行一条；支持相对目录如 private/、相对文件如 docs/a.md、任意同名文件如 draft.md、基础 glob 如 *.tmp.md"},
      {"lr_max_inflight", "3", "path", "LightRAG 同时处理文档数上限（含上传后轮询，完成或失败才释放）"},
      {"lr_poll_interval_sec", "5", "path", "LightRAG track 状态轮询间隔（秒）"},
      {"lr_poll_timeout_min", "45", "path", "LightRAG 单文档处理超时（分钟）"},
  };
  return kCatalog;
}

const CatalogEntry* FindCatalogEntry(std::string_view key) {
  static const std::map<std::string, const CatalogEntry*, std::less<>> kByKey = [] {
    std::map<std::string, const CatalogEntry*, std::less<>> m;
    for (const CatalogEntry& e : DefaultSettings()) m.emplace(e.key, &e);
    return m;
  }();
  auto it = kByKey.find(key);
  return it == kByKey.end() ? nullptr : it->second;
}

const std::vector<std::string>& SensitiveSettingKeys() {
  static const std::vector<std::string> kKeys = {
      "jwt_secret",       "recordbase_admin_password", "syncthing_api_key", "gitea_password",
      "owui_api_key",     "lightrag_api_key",          "asr_edge_api_token"};
  return kKeys;
}

bool IsSensitiveSetting(std::string_view key) {
  const auto& keys = SensitiveSettingKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool IsHotReloadSetting(std::string_view key) {
  static const std::vector<std::string_view> kKeys = {
      "jwt_secret",         "raw_docs_path",       "syncthing_api_url",    "syncthing_api_key",
      "syncthing_config_xml", "syncthing_config_dir", "gitea_remote_url",   "gitea_username",
      "gitea_password",     "gitea_author_email",  "owui_api_url",         "owui_api_key",
      "owui_kb_name",       "lightrag_api_url",    "lightrag_api_key",     "lightrag_kb_name",
      "asr_edge_api_url",   "asr_edge_api_token",  "sync_urgent_stable_sec", "git_debounce_sec",
      "git_pending_flush_sec", "owui_debounce_sec", "owui_pending_flush_sec", "log_level",
      "file_filter_regex",  "file_ignore_list",    "lr_max_inflight",      "lr_poll_interval_sec",
      "lr_poll_timeout_min", "deletion_guard_min_files", "deletion_guard_ratio"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

const std::vector<std::pair<std::string, std::string>>& EnvToSetting() {
  static const std::vector<std::pair<std::string, std::string>> kMap = {
      {"SERVER_PORT", "server_port"},
      {"CORS_ALLOW_ORIGIN", "cors_allow_origin"},
      {"JWT_SECRET", "jwt_secret"},
      {"RAW_DOCS_PATH", "raw_docs_path"},
      {"RECORDBASE_ADMIN_EMAIL", "recordbase_admin_email"},
      {"RECORDBASE_ADMIN_PASSWORD", "recordbase_admin_password"},
      {"SYNCTHING_API_URL", "syncthing_api_url"},
      {"SYNCTHING_API_KEY", "syncthing_api_key"},
      {"SYNCTHING_CONFIG_XML", "syncthing_config_xml"},
      {"SYNCTHING_CONFIG_DIR", "syncthing_config_dir"},
      {"GITEA_REMOTE_URL", "gitea_remote_url"},
      {"GITEA_USERNAME", "gitea_username"},
      {"GITEA_PASSWORD", "gitea_password"},
      {"GITEA_AUTHOR_EMAIL", "gitea_author_email"},
      {"GITEA_API_URL", "gitea_api_url"},
      {"OWUI_API_URL", "owui_api_url"},
      {"OWUI_API_KEY", "owui_api_key"},
      {"OWUI_KB_NAME", "owui_kb_name"},
      {"LIGHTRAG_API_URL", "lightrag_api_url"},
      {"LIGHTRAG_API_KEY", "lightrag_api_key"},
      {"LIGHTRAG_KB_NAME", "lightrag_kb_name"},
      {"GIT_DEBOUNCE_SEC", "git_debounce_sec"},
      {"OWUI_DEBOUNCE_SEC", "owui_debounce_sec"},
      {"FILE_IGNORE_LIST", "file_ignore_list"},
      {"DEBOUNCE_WINDOW_MIN", "sync_debounce_min"},
      {"DAILY_AUDIT_CRON", "daily_audit_cron"},
      {"DAILY_GRAPH_CRON", "daily_graph_cron"},
      {"MONTHLY_REBUILD_CRON", "monthly_rebuild_cron"},
      {"LOG_LEVEL", "log_level"},
      {"OLLAMA_API_URL", "ollama_api_url"},
      {"EMBEDDING_BINDING_HOST", "ollama_api_url"},
      {"RERANKER_API_URL", "reranker_api_url"},
      {"RERANK_BINDING_HOST", "reranker_api_url"},
      {"ASR_EDGE_API_URL", "asr_edge_api_url"},
      {"ASR_EDGE_API_TOKEN", "asr_edge_api_token"},
  };
  return kMap;
}

std::string_view SettingKeyForEnv(std::string_view env_name) {
  for (const auto& [env, key] : EnvToSetting()) {
    if (env == env_name) return key;
  }
  return {};
}

}  // namespace lorvane::store
