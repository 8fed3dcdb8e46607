#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "logger/logger.h"

namespace lorvane::logger {
namespace {

std::string Capture(const std::function<void()>& f) {
  ::testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(Logger, LineHasTimeLevelCallerMessageAndFields) {
  Init("info");
  std::string out = Capture([] {
    Info("[main] 启动 {}", 42);
    nlohmann::json fields = {{"path", "docs/a.md"}};
    Write(Level::kWarn, std::source_location::current(), "[store] x", &fields);
  });
  std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\tINFO\tlogger/logger_test\.cpp:\d+\t\[main\] 启动 42\n)"
      R"(.*\tWARN\tlogger/logger_test\.cpp:\d+\t\[store\] x\t\{"path":"docs/a\.md"\}\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Logger, InitLevelNamesAreExact) {
  struct Case {
    const char* name;
    Level want;
  } cases[] = {{"debug", Level::kDebug}, {"warn", Level::kWarn},   {"error", Level::kError},
               {"info", Level::kInfo},   {"DEBUG", Level::kInfo},  {"warning", Level::kInfo},
               {"", Level::kInfo}};
  for (const auto& c : cases) {
    Init(c.name);
    EXPECT_EQ(CurrentLevel(), c.want) << c.name;
  }
  Init("warn");
  std::string out = Capture([] {
    Info("hidden");
    Debug("hidden");
    Error("shown");
  });
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("\tERROR\t"), std::string::npos);
  Init("info");
}

TEST(Logger, FatalEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(Fatal("[main] boom {}", 1), ::testing::ExitedWithCode(1), "");
}

TEST(FilterWriter, DropsLinesWithSuppressedPhrases) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FilterWriter w(fds[1], DefaultSuppressedPhrases());
  EXPECT_EQ(w.Write("2025/01/01 health heartbeat ok\n"), 31u);
  EXPECT_EQ(w.Write("real problem\n"), 13u);
  close(fds[1]);
  char buf[128];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "real problem\n");
}

}  // namespace
}  // namespace lorvane::logger
