#include <gtest/gtest.h>

#include <chrono>

#include "store_fixture.h"
#include "util/timefmt.h"

namespace lorvane::store {
namespace {

using recordbase::Collection;
using recordbase::Field;
using recordbase::FieldType;
using testing::OpenStore;
using testing::TempDir;

const char* kCollections[] = {"syncthing_devices", "file_sync_map",  "audit_alerts",
                              "maintenance_logs",  "system_settings", "hourly_stats",
                              "kb_sync_events"};

TEST(Schema, CreatesSevenCollectionsWithFieldsInOrder) {
  TempDir dir;
  auto st = OpenStore(dir.str());
  ASSERT_TRUE(st);
  for (const char* name : kCollections) {
    auto c = st->FindCollectionByNameOrId(name);
    ASSERT_TRUE(c.has_value()) << name;
    ASSERT_GE(c->fields.size(), 3u);
    EXPECT_EQ(c->fields[c->fields.size() - 2].name, "created") << name;
    EXPECT_EQ(c->fields.back().name, "updated") << name;
  }
  auto ledger = st->FindCollectionByNameOrId("file_sync_map");
  EXPECT_EQ(ledger->fields.size(), 29u + 2u);
  EXPECT_EQ(ledger->fields[0].name, "rel_path");
  EXPECT_TRUE(ledger->fields[0].required);
  EXPECT_EQ(ledger->fields[27].name, "lr_status");
  EXPECT_EQ(ledger->fields[28].name, "delete_held");
  EXPECT_EQ(ledger->indexes.size(), 5u);
}

// A database written by an older release: file_sync_map without lr_error and
// a required config_value.
void WriteOldSchema(const std::string& dir) {
  auto app = recordbase::App::Open(dir);
  ASSERT_TRUE(app.has_value());
  Collection ledger;
  ledger.name = "file_sync_map";
  for (const char* f : {"rel_path", "file_hash", "sync_hash", "git_hash", "owui_hash", "lr_hash"}) {
    ledger.fields.push_back(Field{f, FieldType::kText, std::string(f) == "rel_path", {}, false, false});
  }
  ledger.fields.push_back(Field{"git_status", FieldType::kSelect, false, {"pending", "committed"}, false, false});
  ledger.fields.push_back(Field{"owui_status", FieldType::kSelect, false, {"pending", "synced"}, false, false});
  ledger.fields.push_back(Field{"lr_status", FieldType::kSelect, false, {"pending", "synced"}, false, false});
  ASSERT_OK((*app)->SaveCollection(ledger));
  Collection settings;
  settings.name = "system_settings";
  settings.fields = {Field{"config_key", FieldType::kText, true, {}, false, false},
                     Field{"config_value", FieldType::kText, true, {}, false, false},
                     Field{"category", FieldType::kSelect, false, {"llm", "sync", "cron", "path", "filter"}, false, false},
                     Field{"description", FieldType::kText, false, {}, false, false}};
  ASSERT_OK((*app)->SaveCollection(settings));

  auto rec = (*app)->NewRecord("file_sync_map");
  rec->Set("rel_path", "docs/a.md");
  rec->Set("file_hash", "x");
  rec->Set("owui_status", "synced");
  rec->Set("git_status", "committed");
  ASSERT_OK((*app)->Save(*rec));
}

TEST(Schema, UpgradesAnOlderDatabaseInPlace) {
  TempDir dir;
  WriteOldSchema(dir.str());
  auto st = OpenStore(dir.str());
  ASSERT_TRUE(st);

  auto ledger = st->FindCollectionByNameOrId("file_sync_map");
  ASSERT_TRUE(ledger.has_value());
  ASSERT_NE(ledger->FindField("lr_error"), nullptr);
  // Existing fields are not changed: the old select list stays.
  EXPECT_EQ(ledger->FindField("git_status")->values.size(), 2u);
  EXPECT_FALSE(st->FindCollectionByNameOrId("system_settings")->FindField("config_value")->required);
  // Settings with an empty value can now be saved.
  EXPECT_TRUE(st->Settings().SetSettingValue("cors_allow_origin", ""));

  auto rec = st->App().FindFirstRecordByFilter("file_sync_map", "rel_path = {:p}", {{"p", "docs/a.md"}});
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->GetString("lr_error"), "");
  EXPECT_EQ(rec->GetString("sync_hash"), "x");  // per-engine hash backfill
  EXPECT_EQ(rec->GetString("owui_hash"), "x");
  EXPECT_EQ(rec->GetString("git_hash"), "x");
  EXPECT_EQ(rec->GetString("lr_hash"), "");  // lr not synced
  for (const char* marker : {"_migration_backfill_created_v2", "_migration_backfill_alert_at_v1",
                             "_migration_platform_hashes_v1"}) {
    EXPECT_EQ(*st->Settings().GetSetting(marker), "done") << marker;
  }
}

TEST(Schema, BackfillsRunOnceBehindTheirMarkers) {
  TempDir dir;
  auto st = OpenStore(dir.str());
  ASSERT_TRUE(st);
  auto rec = st->App().NewRecord("file_sync_map");
  rec->Set("rel_path", "docs/b.md");
  rec->Set("file_hash", "y");
  rec->Set("owui_status", "synced");
  ASSERT_OK(st->App().Save(*rec));
  auto alert = st->App().NewRecord("audit_alerts");
  ASSERT_OK(st->App().Save(*alert));

  st->EnsureSchema();  // markers are set: nothing is touched
  auto again = st->FindRecordById("file_sync_map", rec->Id());
  EXPECT_EQ(again->GetString("owui_hash"), "");
  EXPECT_EQ(st->FindRecordById("audit_alerts", alert->Id())->GetString("alert_at"), "");

  ASSERT_OK(st->Settings().SetSettingValue("_migration_platform_hashes_v1", ""));
  ASSERT_OK(st->Settings().SetSettingValue("_migration_backfill_alert_at_v1", ""));
  st->EnsureSchema();
  EXPECT_EQ(st->FindRecordById("file_sync_map", rec->Id())->GetString("owui_hash"), "y");
  auto filled = st->FindRecordById("audit_alerts", alert->Id());
  EXPECT_EQ(filled->GetString("alert_at"), filled->GetString("created"));
}

TEST(Schema, WaitForReadyTimesOutWithGoDuration) {
  auto start = std::chrono::steady_clock::now();
  auto r = Store::WaitForReady("127.0.0.1:1", std::chrono::milliseconds(300));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "recordbase not ready after 300ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
}

TEST(Schema, EnsureSuperuserRequiresBothValuesAndResetsThePassword) {
  TempDir dir;
  auto st = OpenStore(dir.str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->EnsureSuperuser("", "x").error().text(), "superuser email or password is empty");
  ASSERT_OK(st->EnsureSuperuser("a@b.c", "first-pass"));
  ASSERT_OK(st->EnsureSuperuser("a@b.c", "second-pass"));
  auto su = st->App().FindAuthRecordByEmail("_superusers", "a@b.c");
  ASSERT_TRUE(su.has_value());
  EXPECT_TRUE(su->ValidatePassword("second-pass"));
  EXPECT_FALSE(su->ValidatePassword("first-pass"));
  EXPECT_TRUE(su->GetBool("verified"));

  // The hash alone recreates the account elsewhere.
  auto hash = st->SuperuserPasswordHash("a@b.c");
  ASSERT_TRUE(hash.has_value());
  ASSERT_OK(st->EnsureSuperuserHash("other@b.c", *hash));
  EXPECT_TRUE(st->App().FindAuthRecordByEmail("_superusers", "other@b.c")->ValidatePassword("second-pass"));
}

}  // namespace
}  // namespace lorvane::store
