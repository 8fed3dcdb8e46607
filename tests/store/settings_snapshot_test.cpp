#include "store/settings_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/settings_catalog.h"
#include "store_fixture.h"

namespace lorvane::store {
namespace {

using testing::OpenStore;
using testing::TempDir;

TEST(SettingsSnapshot, FieldsFollowTheReadersRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> stored;
    std::string raw_docs_path;
    std::string file_filter_regex;
    std::string gitea_remote_url;
    int owui_debounce_sec;
    int git_debounce_sec;
  };
  const std::string regex = R"(\.(tmp|bak|swp|sync-conflict-.*)$)";
  // The library's default location, as the catalog gives it.
  const std::string library = FindCatalogEntry("raw_docs_path")->value;
  const std::string remote = "http://gitea:3000/Norrik/Norrik_File_Sync.git";
  const Case cases[] = {
      {"nothing stored: catalog defaults", {}, library, regex, remote, 300, 0},
      {"stored values",
       {{"raw_docs_path", "/srv/docs"}, {"file_filter_regex", "x$"}, {"gitea_remote_url", " http://r/x.git "},
        {"owui_debounce_sec", "45s"}, {"git_debounce_sec", "12"}},
       "/srv/docs", "x$", "http://r/x.git", 45, 12},
      {"blank: text falls back, a service address stays unset",
       {{"raw_docs_path", ""}, {"file_filter_regex", ""}, {"gitea_remote_url", "  "}, {"owui_debounce_sec", ""}},
       library, regex, "", 300, 0},
      {"zero, garbage and overflow fall back to the catalog",
       {{"owui_debounce_sec", "0"}, {"git_debounce_sec", "abc"}}, library, regex, remote, 300, 0},
      {"overflow", {{"owui_debounce_sec", "99999999999"}}, library, regex, remote, 300, 0},
      {"negative is kept", {{"owui_debounce_sec", "-5"}}, library, regex, remote, -5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings s = Settings::FromStored(c.stored);
    EXPECT_EQ(s.raw_docs_path, c.raw_docs_path);
    EXPECT_EQ(s.file_filter_regex, c.file_filter_regex);
    EXPECT_EQ(s.gitea_remote_url, c.gitea_remote_url);
    EXPECT_EQ(s.owui_debounce_sec, c.owui_debounce_sec);
    EXPECT_EQ(s.git_debounce_sec, c.git_debounce_sec);
  }
}

class SettingsSnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = OpenStore(dir_.str());
    ASSERT_TRUE(st_);
    st_->Settings().EnsureSettingsCatalog();
  }
  TempDir dir_;
  std::unique_ptr<Store> st_;
};

TEST_F(SettingsSnapshotStoreTest, AgreesWithTheKeyedReaders) {
  ASSERT_OK(st_->Settings().SetSettingValue("file_ignore_list", "private/\ndraft.md"));
  ASSERT_OK(st_->Settings().SetSettingValue("lr_poll_interval_sec", "0"));
  ASSERT_OK(st_->Settings().SetSettingValue("heartbeat_interval_sec", "17"));
  const auto s = st_->Settings().CurrentSettings();
  EXPECT_EQ(s->file_ignore_list, st_->Settings().GetSettingWithDefault("file_ignore_list", ""));
  EXPECT_EQ(s->file_filter_regex, st_->Settings().GetSettingWithDefault("file_filter_regex", ""));
  EXPECT_EQ(s->raw_docs_path, st_->Settings().GetSettingWithDefault("raw_docs_path", ""));
  EXPECT_EQ(s->lr_poll_interval_sec, st_->Settings().GetSettingInt("lr_poll_interval_sec", 5));
  EXPECT_EQ(s->heartbeat_interval_sec, st_->Settings().GetSettingInt("heartbeat_interval_sec", 60));
  EXPECT_EQ(s->git_commit_cron, st_->Settings().GetSettingWithDefault("git_commit_cron", ""));
}

TEST_F(SettingsSnapshotStoreTest, IsSharedUntilAWriteAndThenReadAgain) {
  const auto first = st_->Settings().CurrentSettings();
  EXPECT_EQ(st_->Settings().CurrentSettings().get(), first.get());
  EXPECT_EQ(first->file_ignore_list, "");

  ASSERT_OK(st_->Settings().SetSettingValue("file_ignore_list", "a.md"));
  const auto second = st_->Settings().CurrentSettings();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(second->file_ignore_list, "a.md");
  EXPECT_EQ(first->file_ignore_list, "") << "a snapshot never changes";

  // A write that bypasses the store's setters (the record store's own API)
  // is seen as well.
  auto rec = st_->GetRecordByFilter("system_settings", "config_key = 'file_ignore_list'");
  ASSERT_OK(rec);
  rec->Set("config_value", "b.md");
  ASSERT_OK(st_->SaveRecord(*rec));
  EXPECT_EQ(st_->Settings().CurrentSettings()->file_ignore_list, "b.md");

  // A transaction's writes are seen once it ends, also by a reader that
  // built a snapshot while it was open.
  {
    auto tx = st_->App().BeginTransaction();
    ASSERT_OK(tx);
    ASSERT_OK(st_->Settings().SetSettingValue("file_ignore_list", "c.md"));
    std::thread reader([&] { (void)st_->Settings().CurrentSettings(); });
    reader.join();
    ASSERT_OK(tx->Commit());
  }
  EXPECT_EQ(st_->Settings().CurrentSettings()->file_ignore_list, "c.md");

  // Writes to other collections, in a transaction or not, keep it shared.
  const auto settled = st_->Settings().CurrentSettings();
  ASSERT_TRUE(st_->Ledger().RegisterFileChange("a.md", "h", ".md", 1, "", "", "added", std::nullopt));
  {
    auto tx = st_->App().BeginTransaction();
    ASSERT_OK(tx);
    ASSERT_TRUE(st_->Ledger().RegisterFileChange("b.md", "h2", ".md", 1, "", "", "added", std::nullopt));
    ASSERT_OK(tx->Commit());
  }
  EXPECT_EQ(st_->Settings().CurrentSettings().get(), settled.get());
}

TEST_F(SettingsSnapshotStoreTest, ReadersDuringWritesSeeWholeSnapshots) {
  // Each round writes two keys in one transaction; a snapshot holds either
  // both values of a round or the values before it.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto s = st_->Settings().CurrentSettings();
        const bool initial = s->file_ignore_list.empty() && s->owui_debounce_sec == 300;
        if (!initial && s->file_ignore_list != std::to_string(s->owui_debounce_sec)) torn++;
        reads++;
      }
    });
  }
  for (int i = 1; i <= 40; i++) {
    ASSERT_OK(st_->App().RunInTransaction([&]() -> util::Status {
      if (auto st = st_->Settings().SetSettingValue("file_ignore_list", std::to_string(i)); !st) return st;
      return st_->Settings().SetSettingValue("owui_debounce_sec", std::to_string(i));
    }));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  const auto last = st_->Settings().CurrentSettings();
  EXPECT_EQ(last->file_ignore_list, "40");
  EXPECT_EQ(last->owui_debounce_sec, 40);
}

// The environment-first readers over a snapshot give what the store's own
// readers give, for every state of a record and of its variable.
TEST_F(SettingsSnapshotStoreTest, EnvFirstReadersAgreeWithTheStoreReaders) {
  struct Key {
    const char* key;
    const char* env;
    std::string Settings::*field;
    const char* default_value;  // what the callers pass
    bool blank_means_unset;
  };
  const Key keys[] = {
      {"owui_api_url", "OWUI_API_URL", &Settings::owui_api_url, "", true},
      {"owui_api_key", "OWUI_API_KEY", &Settings::owui_api_key, "", true},
      {"owui_kb_name", "OWUI_KB_NAME", &Settings::owui_kb_name, "norrik", false},
      {"lightrag_api_url", "LIGHTRAG_API_URL", &Settings::lightrag_api_url, "", true},
      {"lightrag_kb_name", "LIGHTRAG_KB_NAME", &Settings::lightrag_kb_name, "lightRAG_Official", false},
  };
  const std::optional<std::string> stored_values[] = {std::nullopt, "", "   ", " padded ", "plain"};
  const std::optional<std::string> env_values[] = {std::nullopt, "  ", " from-env "};
  for (const Key& k : keys) {
    for (const auto& stored : stored_values) {
      auto record = st_->App().FindFirstRecordByFilter("system_settings", "config_key = {:k}", {{"k", k.key}});
      if (stored) {
        ASSERT_OK(st_->Settings().SetSettingValue(k.key, *stored));
      } else if (record) {
        ASSERT_OK(st_->App().Delete(*record));
      }
      for (const auto& env : env_values) {
        SCOPED_TRACE(std::string(k.key) + " stored=" + stored.value_or("(none)") + " env=" + env.value_or("(none)"));
        if (env) {
          ::setenv(k.env, env->c_str(), 1);
        } else {
          ::unsetenv(k.env);
        }
        const auto snapshot = st_->Settings().CurrentSettings();
        const std::string& field = (*snapshot).*k.field;
        EXPECT_EQ(EnvFirst(k.key, field, k.default_value),
                  st_->Settings().GetSettingEnvFirst(k.key, k.default_value));
        if (k.blank_means_unset) {
          EXPECT_EQ(EnvFirstOrBlank(k.key, field), st_->Settings().GetSettingEnvFirstOrBlank(k.key));
        }
      }
      ::unsetenv(k.env);
    }
  }
}

}  // namespace
}  // namespace lorvane::store
