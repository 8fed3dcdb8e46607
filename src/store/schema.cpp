// The seven collections, their in-place upgrades and the one-time backfills.
#include <map>

#include "logger/logger.h"
#include "store/ledger.h"
#include "store/store.h"
#include "util/strings.h"

namespace lorvane::store {
namespace {

using recordbase::Collection;
using recordbase::Field;
using recordbase::FieldType;
using recordbase::Index;

Field Text(std::string name, bool required = false) {
  return Field{std::move(name), FieldType::kText, required, {}, false, false};
}
Field Number(std::string name) { return Field{std::move(name), FieldType::kNumber, false, {}, false, false}; }
Field Bool(std::string name) { return Field{std::move(name), FieldType::kBool, false, {}, false, false}; }
Field Date(std::string name, bool required = false) {
  return Field{std::move(name), FieldType::kDate, required, {}, false, false};
}
Field Json(std::string name) { return Field{std::move(name), FieldType::kJson, false, {}, false, false}; }
Field Select(std::string name, std::vector<std::string> values, bool required = false) {
  return Field{std::move(name), FieldType::kSelect, required, std::move(values), false, false};
}
Index Idx(std::string name, std::string column, bool unique = false) {
  return Index{std::move(name), {std::move(column)}, unique};
}

Collection Make(std::string name, std::vector<Field> fields, std::vector<Index> indexes) {
  Collection c;
  c.name = std::move(name);
  c.fields = std::move(fields);
  c.indexes = std::move(indexes);
  return c;
}

const std::vector<std::string> kEngineStatus = {"pending", "synced", "failed", "updating", "deleted"};
const std::vector<std::string> kRunStatus = {"running", "success", "failed", "skipped"};

}  // namespace

// Definitions in creation order.
std::vector<Collection> DesiredCollections() {
  std::vector<Collection> out;
  out.push_back(Make("syncthing_devices",
                     {Text("device_id", true), Text("user_name", true), Text("user_email", true),
                      Bool("is_active")},
                     {Idx("idx_device_id", "device_id", true)}));
  out.push_back(Make(
      "file_sync_map",
      {Text("rel_path", true), Text("file_hash"), Text("sync_hash"), Number("file_size"),
       Text("file_type"), Date("file_mtime"), Text("git_hash"), Text("git_commit_id"),
       Text("last_commit_by"), Text("syncthing_device_id"),
       Select("git_status", {"pending", "committed", "failed", "pending_delete"}), Date("git_at"),
       Text("owui_hash"), Text("owui_kb_name"), Text("owui_doc_id"), Number("owui_chunks"),
       Date("owui_sync_at"), Number("owui_duration"), Select("owui_status", kEngineStatus),
       Text("lr_hash"), Text("lr_kb_name"), Text("lr_track_id"), Text("lr_doc_id"), Text("lr_error"),
       Number("lr_chunks"), Date("lr_sync_at"), Number("lr_duration"),
       Select("lr_status", kEngineStatus), Bool("delete_held")},
      {Idx("idx_rel_path", "rel_path", true), Idx("idx_file_hash", "file_hash"),
       Idx("idx_owui_status", "owui_status"), Idx("idx_lr_status", "lr_status"),
       Idx("idx_git_at", "git_at")}));
  out.push_back(Make("audit_alerts",
                     {Text("rel_path"), Select("target_engine", {"owui", "lightrag", "system"}),
                      Select("alert_type", {"dead_letter", "hash_mismatch", "api_break"}),
                      Select("severity", {"warning", "critical"}), Text("error_detail"),
                      Bool("is_resolved"), Number("retry_count"), Date("alert_at"),
                      Date("last_retry_at")},
                     {Idx("idx_alert_rel_path", "rel_path"),
                      Idx("idx_alert_target_engine", "target_engine"),
                      Idx("idx_alert_is_resolved", "is_resolved"), Idx("idx_alert_severity", "severity"),
                      Idx("idx_alert_alert_at", "alert_at"), Idx("idx_alert_created", "created")}));
  out.push_back(Make("maintenance_logs",
                     {Select("job_type", {"daily_audit", "daily_graph", "monthly_rebuild"}),
                      Number("total_span_sec"), Date("owui_start_at"), Date("owui_end_at"),
                      Select("owui_status", kRunStatus), Number("owui_duration"), Date("lr_start_at"),
                      Date("lr_end_at"), Select("lr_status", kRunStatus), Number("lr_duration"),
                      Json("detail_json")},
                     {Idx("idx_maint_job_type", "job_type"),
                      Idx("idx_maint_owui_status", "owui_status")}));
  out.push_back(Make("system_settings",
                     {Text("config_key", true), Text("config_value"),
                      Select("category", {"llm", "sync", "cron", "path", "filter"}),
                      Text("description")},
                     {Idx("idx_config_key", "config_key", true)}));
  out.push_back(Make("hourly_stats",
                     {Date("time_bucket", true), Number("git_commits"), Number("hash_blocks"),
                      Number("owui_triggers"), Number("owui_success"), Number("owui_failed"),
                      Number("owui_avg_ms"), Number("owui_added"), Number("owui_modified"),
                      Number("owui_deleted"), Number("owui_renamed"), Number("lr_triggers"),
                      Number("lr_success"), Number("lr_failed"), Number("lr_avg_ms"),
                      Number("audit_alerts")},
                     {Idx("idx_time_bucket", "time_bucket", true)}));
  out.push_back(Make("kb_sync_events",
                     {Text("rel_path", true), Text("old_path"),
                      Select("engine", {"owui", "lightrag"}, true),
                      Select("action", {"added", "modified", "deleted", "renamed"}, true),
                      Bool("success"), Number("duration_ms"), Text("error_detail"),
                      Date("occurred_at", true)},
                     {Idx("idx_kb_sync_engine", "engine"), Idx("idx_kb_sync_action", "action"),
                      Idx("idx_kb_sync_occurred", "occurred_at"),
                      Idx("idx_kb_sync_rel_path", "rel_path")}));
  return out;
}

void Store::EnsureSchema() {
  ensureCollections();
  ensureLedgerQueryIndexes();
}

void Store::ensureCollections() {
  for (Collection& c : DesiredCollections()) {
    if (app_->FindCollectionByNameOrId(c.name).has_value()) continue;
    auto saved = app_->SaveCollection(c);
    if (!saved) {
      logger::Error("[store] 创建 Collection {} 失败: {}", c.name, saved.error());
    } else {
      logger::Debug("[store] Collection {} 创建成功", c.name);
    }
  }
  settings_.EnsureSettingsCatalog();
  ensureCollectionFieldUpgrades();
  ensureSystemSettingsConfigValueOptional();
  backfillRecordTimestamps();
  backfillAlertAt();
  backfillPlatformHashes();
}

// Appends the defined fields that the stored collection lacks; true when any.
bool MergeCollectionFields(Collection& existing, const Collection& desired) {
  bool changed = false;
  for (const Field& f : desired.fields) {
    if (existing.FindField(f.name) == nullptr) {
      existing.fields.push_back(f);
      changed = true;
    }
  }
  return changed;
}

void Store::ensureCollectionFieldUpgrades() {
  for (const Collection& desired : DesiredCollections()) {
    auto found = app_->FindCollectionByNameOrId(desired.name);
    if (!found) continue;
    Collection existing = *found;
    if (!MergeCollectionFields(existing, desired)) continue;
    auto saved = app_->SaveCollection(existing);
    if (!saved) {
      logger::Error("[store] 升级 Collection {} 字段失败: {}", desired.name, saved.error());
    } else {
      logger::Debug("[store] Collection {} 字段已升级", desired.name);
    }
  }
}

void Store::ensureSystemSettingsConfigValueOptional() {
  auto found = app_->FindCollectionByNameOrId("system_settings");
  if (!found) return;
  Collection c = *found;
  recordbase::Field* f = c.FindField("config_value");
  if (f == nullptr || f->type != FieldType::kText || !f->required) return;
  f->required = false;
  auto saved = app_->SaveCollection(c);
  if (!saved) {
    logger::Warn("[store] system_settings.config_value 改为可选失败: {}", saved.error());
  } else {
    logger::Info("[store] system_settings.config_value 已改为可选（允许留空保存）");
  }
}

namespace {
bool MarkerDone(Store& s, std::string_view key) {
  auto v = s.Settings().GetSetting(key);
  return v.has_value() && *v == "done";
}
}  // namespace

void Store::backfillRecordTimestamps() {
  static constexpr char kMarker[] = "_migration_backfill_created_v2";
  if (MarkerDone(*this, kMarker)) return;
  static const char* kCollections[] = {"audit_alerts",   "maintenance_logs", "syncthing_devices",
                                       "file_sync_map",  "system_settings",  "hourly_stats",
                                       "kb_sync_events"};
  static const char* kSources[] = {"alert_at", "occurred_at", "last_retry_at", "git_at",
                                   "owui_start_at", "lr_start_at", "time_bucket"};
  int total = 0;
  for (const char* name : kCollections) {
    auto records = app_->FindRecordsByFilter(name, "1=1", "-id", 0, 0);
    if (!records) {
      logger::Warn("[store] 回填 {} 时间失败: {}", name, records.error());
      continue;
    }
    const std::string now = util::FormatStoreTime(util::Now());
    for (Record& r : *records) {
      bool changed = false;
      std::string created = r.GetString("created");
      if (created.empty()) {
        for (const char* src : kSources) {
          created = r.GetString(src);
          if (!created.empty()) break;
        }
        if (created.empty()) created = now;
        r.Set("created", created);
        changed = true;
      }
      if (r.GetString("updated").empty()) {
        r.Set("updated", created.empty() ? now : created);
        changed = true;
      }
      if (!changed) continue;
      auto saved = app_->SaveKeepingTimestamps(r);
      if (!saved) {
        logger::Warn("[store] 回填 {}/{} 失败: {}", name, r.Id(), saved.error());
      } else {
        total++;
      }
    }
  }
  (void)settings_.UpsertSetting(kMarker, "done", "sync", "created/updated 历史数据回填");
  if (total > 0) logger::Info("[store] 已为 {} 条历史记录回填 created/updated 时间", total);
}

void Store::backfillAlertAt() {
  static constexpr char kMarker[] = "_migration_backfill_alert_at_v1";
  if (MarkerDone(*this, kMarker)) return;
  auto records = app_->FindRecordsByFilter("audit_alerts", "1=1", "-id", 0, 0);
  if (!records) {
    logger::Warn("[store] 回填 audit_alerts.alert_at 失败: {}", records.error());
    return;
  }
  int count = 0;
  for (Record& r : *records) {
    if (!r.GetString("alert_at").empty()) continue;
    std::string at = r.GetString("created");
    if (at.empty()) at = r.GetString("updated");
    if (at.empty()) at = util::FormatStoreTime(util::Now());
    r.Set("alert_at", at);
    auto saved = app_->Save(r);
    if (!saved) {
      logger::Warn("[store] 回填 audit_alerts/{} alert_at 失败: {}", r.Id(), saved.error());
    } else {
      count++;
    }
  }
  (void)settings_.UpsertSetting(kMarker, "done", "sync", "audit_alerts.alert_at 历史数据回填");
  if (count > 0) logger::Info("[store] 已为 {} 条告警记录回填 alert_at", count);
}

void Store::backfillPlatformHashes() {
  static constexpr char kMarker[] = "_migration_platform_hashes_v1";
  if (MarkerDone(*this, kMarker)) return;
  auto records = app_->FindRecordsByFilter("file_sync_map", "1=1", "rel_path", 0, 0);
  if (!records) {
    logger::Warn("[store] 回填分平台哈希失败: {}", records.error());
    return;
  }
  int count = 0;
  auto trimmed = [](const Record& r, const char* f) { return util::TrimSpaceCopy(r.GetString(f)); };
  for (Record& r : *records) {
    std::string h = SyncHashField(r);
    if (h.empty()) continue;
    bool changed = false;
    auto fill = [&](const char* status_field, const char* status, const char* hash_field) {
      if ((status_field == nullptr || r.GetString(status_field) == status) &&
          trimmed(r, hash_field).empty()) {
        r.Set(hash_field, h);
        changed = true;
      }
    };
    fill(nullptr, "", "sync_hash");
    fill("git_status", "committed", "git_hash");
    fill("owui_status", "synced", "owui_hash");
    fill("lr_status", "synced", "lr_hash");
    if (changed && app_->Save(r)) count++;
  }
  (void)settings_.UpsertSetting(kMarker, "done", "sync", "分平台内容哈希回填");
  if (count > 0) logger::Info("[store] 已为 {} 条账本记录回填分平台哈希", count);
}

}  // namespace lorvane::store
