/*
 * Checks env file reading at three levels: one line, a whole file, and the bootstrap settings
 * built on top. The line cases run from a table, while the file tests write their input into a
 * directory of their own that is removed afterwards. The bootstrap test works through process
 * environment variables, so the order in which it sets and clears them decides which source each
 * check sees.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "config/bootstrap.h"
#include "config/envfile.h"

namespace lorvane::config {
namespace {

// The table pins the edge cases: both quote layers come off "'nested'", only the first = splits
// a=b=c, a # after a value stays in it, and export is a prefix only when a space follows, so
// exportKEY remains a key.
TEST(ParseEnvLine, FollowsTheEnvFileSyntax) {
  struct Case {
    const char* line;
    bool entry;
    const char* key;
    const char* value;
  } cases[] = {
      {"OWUI_API_KEY=abc", true, "OWUI_API_KEY", "abc"},
      {"export OWUI_API_KEY = \"sk-1\"", true, "OWUI_API_KEY", "sk-1"},
      {"  KEY='single'  ", true, "KEY", "single"},
      {"KEY=\"'nested'\"", true, "KEY", "nested"},
      {"KEY=a=b=c", true, "KEY", "a=b=c"},
      {"KEY=value # not a comment", true, "KEY", "value # not a comment"},
      {"KEY=${HOME}", true, "KEY", "${HOME}"},
      {"KEY=", true, "KEY", ""},
      {"KEY=x\r", true, "KEY", "x"},
      {"key=lower", true, "key", "lower"},
      {"# KEY=comment", false, "", ""},
      {"   ", false, "", ""},
      {"NOEQUALS", false, "", ""},
      {"exportKEY=v", true, "exportKEY", "v"},
  };
  for (const auto& c : cases) {
    auto e = ParseEnvLine(c.line);
    ASSERT_EQ(e.has_value(), c.entry) << c.line;
    // Rejected lines have no entry to dereference; the assertion above has already confirmed that
    // the rejection was expected.
    if (!e) continue;
    EXPECT_EQ(e->key, c.key) << c.line;
    EXPECT_EQ(e->value, c.value) << c.line;
  }
}

class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and sibling tests out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("lv_envfile_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    // Binary mode keeps the \r\n bytes as given, and the temporary stream closes at the end of the
    // statement, so the file is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(EnvFileTest, ReadsCrlfAndNonUtf8AndKeepsFirstValue) {
  std::string p = Write("a.env", "A=1\r\nB=\xff\xfe\r\nA=2\r\nC=last-no-newline");
  auto c = ReadEnvFile(p);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->read_error.has_value());
  // Both A lines stay in the entries; picking the first, "1" over "2", happens in the lookup by
  // key.
  ASSERT_EQ(c->entries.size(), 4u);
  EXPECT_EQ(c->entries[1].value, "\xff\xfe");
  EXPECT_EQ(ReadEnvFileValue(p, "A"), "1");
  EXPECT_EQ(ReadEnvFileValue(p, "C"), "last-no-newline");
  EXPECT_EQ(ReadEnvFileValue(p, "Z"), "");
  EXPECT_EQ(ReadEnvFileValue("", "A"), "");
}

TEST_F(EnvFileTest, OverlongLineEndsReadingWithAnError) {
  std::string p = Write("long.env", "A=1\nB=" + std::string(70 * 1024, 'x') + "\nC=3\n");
  auto c = ReadEnvFile(p);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->read_error.has_value());
  ASSERT_EQ(c->entries.size(), 1u);  // what came before the long line
  EXPECT_EQ(ReadEnvFileValue(p, "A"), "");  // not read to its end
}

TEST_F(EnvFileTest, OverlongLinesCanBeSkippedAndNamed) {
  std::string p = Write("long.env", "A=1\nB=" + std::string(70 * 1024, 'x') + "\nC=3\n" +
                                        std::string(64 * 1024 + 1, 'y') + "\nD=4");
  auto c = ReadEnvFile(p, OverlongLines::kSkip);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->read_error.has_value());
  std::vector<std::pair<std::string, size_t>> read;
  for (const EnvEntry& e : c->entries) read.emplace_back(e.key, e.line);
  EXPECT_EQ(read, (std::vector<std::pair<std::string, size_t>>{{"A", 1}, {"C", 3}, {"D", 5}}));
  EXPECT_EQ(c->skipped_lines, (std::vector<size_t>{2, 4}));
}

TEST_F(EnvFileTest, MissingFileIsNotFound) {
  auto c = ReadEnvFile((dir_ / "nope.env").string());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(util::ErrorKind::kNotFound));
}

TEST_F(EnvFileTest, BootstrapPrefersEnvironmentOverEnvFile) {
  std::string p = Write("b.env", "RECORDBASE_DATA_DIR=/from/file\n");
  setenv("LORVANE_ENV_FILE", p.c_str(), 1);
  // Values inherited from the calling shell would otherwise hide the file's value and the default
  // address.
  unsetenv("RECORDBASE_DATA_DIR");
  unsetenv("RECORDBASE_INTERNAL_ADDR");
  auto b = LoadBootstrap();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->EnvFilePath, p);
  EXPECT_EQ(b->RecordBaseDataDir, "/from/file");
  EXPECT_EQ(b->RecordBaseInternalAddr, "127.0.0.1:8090");
  setenv("RECORDBASE_DATA_DIR", "/from/env", 1);
  EXPECT_EQ(LoadBootstrap()->RecordBaseDataDir, "/from/env");
  unsetenv("RECORDBASE_DATA_DIR");
  unsetenv("LORVANE_ENV_FILE");
  // With both variables cleared, the built-in defaults show; only their endings are compared.
  auto d = LoadBootstrap();
  EXPECT_TRUE(d->RecordBaseDataDir.ends_with("/rb_data")) << d->RecordBaseDataDir;
  EXPECT_TRUE(d->EnvFilePath.ends_with("/config/lorvane.env")) << d->EnvFilePath;
}

}  // namespace
}  // namespace lorvane::config
