/*
 * Checks the logger's line format, level filter, escaping, background writing and behaviour under
 * many threads, along with the phrase filter. Most tests set the level with Init, log inside
 * Capture and split the resulting text into its tab-separated fields. The level is shared by the
 * whole process, so each test that depends on it calls Init first.
 */
#include <gtest/gtest.h>
#include <link.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <cctype>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "logger/logger.h"

namespace lorvane::logger {
namespace {

// The fflush pushes out what stdio still buffers, so it is part of the captured text when that is
// read.
std::string Capture(const std::function<void()>& f) {
  lorvane::testing::StartCapturingLog();
  f();
  std::fflush(stdout);
  return lorvane::testing::CapturedLog();
}

// "2025-03-01T08:05:09.123+0800": digits where digits belong.
bool LooksLikeLogTime(const std::string& t) {
  // In the shape, d stands for any digit and + for either sign of the zone offset; other
  // characters must match as they are.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd+dddd";
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); i++) {
    // isdigit is undefined for negative values, and a plain char may be negative, hence the cast.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i]))
                        : (shape[i] == '+' ? (t[i] != '+' && t[i] != '-') : t[i] != shape[i])) {
      return false;
    }
  }
  return true;
}

// Empty fields are kept, so a line with n tabs gives n + 1 fields. The tests rely on that count to
// notice a stray tab.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

TEST(Logger, LineHasTimeLevelCallerMessageAndFields) {
  Init("info");
  std::string out = Capture([] {
    Info("[main] 启动 {}", 42);
    nlohmann::json fields = {{"path", "docs/a.md"}};
    // The JSON fields passed here become a fifth column; the line from Info has four.
    Write(Level::kWarn, std::source_location::current(), "[store] x", &fields);
  });
  size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  ASSERT_TRUE(out.ends_with("\n"));
  auto first = Fields(out.substr(0, nl));
  // The second line starts at nl + 1 and ends before the final line break, which leaves size - nl
  // - 2 characters.
  auto second = Fields(out.substr(nl + 1, out.size() - nl - 2));
  ASSERT_EQ(first.size(), 4u) << out;
  EXPECT_TRUE(LooksLikeLogTime(first[0])) << first[0];
  EXPECT_EQ(first[1], "INFO");
  EXPECT_TRUE(first[2].starts_with("logger/logger_test.cpp:")) << first[2];
  EXPECT_EQ(first[3], "[main] 启动 42");
  ASSERT_EQ(second.size(), 5u) << out;
  EXPECT_EQ(second[1], "WARN");
  EXPECT_EQ(second[3], "[store] x");
  EXPECT_EQ(second[4], R"({"path":"docs/a.md"})");
}

TEST(Logger, InitLevelNamesAreExact) {
  struct Case {
    const char* name;
    Level want;
  } cases[] = {{"debug", Level::kDebug}, {"warn", Level::kWarn},   {"error", Level::kError},
               {"info", Level::kInfo},   {"DEBUG", Level::kInfo},  {"warning", Level::kInfo},
               {"", Level::kInfo}};
  // Only the exact lower-case names select a level; "DEBUG" and "warning" fall back to info.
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
  // Puts the shared level back, so later tests do not run with info lines hidden.
  Init("info");
}

TEST(Logger, FatalEndsTheProcessWithStatusOne) {
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program.
  EXPECT_EXIT(Fatal("[main] boom {}", 1), ::testing::ExitedWithCode(1), "");
}

// The logger's own thread writes a line soon after it is logged, with no
// flush asked for; the caller never waits on the write.
TEST(Logger, LinesReachStandardOutputWithoutAFlush) {
  Init("info");
  // Lines still waiting from earlier tests must go to the real output before descriptor 1 is
  // pointed at the pipe, or they would be read below.
  Flush();
  std::fflush(stdout);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A copy of the real output, needed to restore descriptor 1 afterwards.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  Info("[test] 背景写出 {}", 7);
  std::string got;
  pollfd p{pipe_fds[0], POLLIN, 0};
  // The read happens only after poll reports the pipe ready, so it cannot block. If nothing
  // arrives within 2000 ms the loop ends and the final check fails.
  while (got.find('\n') == std::string::npos && ::poll(&p, 1, 2000) == 1) {
    char buf[512];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // Must come before descriptor 1 is restored, so that anything still queued goes into the pipe
  // and not to the test output.
  Flush();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_NE(got.find("\t[test] 背景写出 7\n"), std::string::npos) << got;
}

TEST(FilterWriter, DropsLinesWithSuppressedPhrases) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FilterWriter w(fds[1], DefaultSuppressedPhrases());
  // A dropped line still reports its full length of 31 bytes, so the caller sees no short write.
  EXPECT_EQ(w.Write("2025/01/01 health heartbeat ok\n"), 31u);
  EXPECT_EQ(w.Write("real problem\n"), 13u);
  // With the write end closed, the read below returns 0 instead of blocking if nothing was
  // written.
  close(fds[1]);
  char buf[128];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "real problem\n");
}

TEST(Logger, ControlCharactersInMessagesCannotForgeLines) {
  Init("info");
  std::string out = Capture([] {
    // The text holds a line break, tabs, an escape sequence, single control bytes and U+009B,
    // which is two bytes in UTF-8. Each control character must come out as visible text, while 中
    // passes unchanged.
    Warn("[http] GET {} 404", std::string_view("/x\n2026-01-01T00:00:00.000+0800\tERROR\tforged\r\x1b[31m\x07\b\x7f\xc2\x9b 中"));
  });
  // Written raw, the line break would make a second line and the tabs would add fields.
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto fields = Fields(out.substr(0, out.size() - 1));
  ASSERT_EQ(fields.size(), 4u) << out;
  EXPECT_EQ(fields[3],
            "[http] GET /x\\n2026-01-01T00:00:00.000+0800\\tERROR\\tforged\\r\\x1b[31m\\x07\\x08\\x7f\\u009b 中 404");
}

// Lines written from many threads at once all come out whole, each once,
// and those of one thread in the order it wrote them.
TEST(Logger, ConcurrentLinesAreWrittenWholeAndInOrder) {
  Init("info");
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::string out = Capture([] {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop changes it while the threads run.
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; i++) Info("[bench] writer {} line {} {}", t, i, std::string(64, 'x'));
      });
    }
    // All writers finish before the lambda returns, so every line has been logged when the capture
    // is read.
    for (auto& w : writers) w.join();
  });
  // Holds the line number expected next from each writer. Lines of different writers may mix
  // freely, but a lost, repeated or reordered line breaks its own writer's count.
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  int lines = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start)) {
    auto fields = Fields(out.substr(start, nl - start));
    ASSERT_EQ(fields.size(), 4u) << out.substr(start, nl - start);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(fields[3].c_str(), "[bench] writer %d line %d", &t, &i), 2) << fields[3];
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[static_cast<size_t>(t)]) << "writer " << t;
    next[static_cast<size_t>(t)] = i + 1;
    EXPECT_EQ(fields[3].size(), std::string("[bench] writer 0 line ").size() + std::to_string(i).size() + 1 + 64);
    lines++;
  }
  EXPECT_EQ(start, out.size()) << "a partial last line";
  EXPECT_EQ(lines, kThreads * kLines);
}

// The shared libspdlog exports its own copies of fmt's templates, which
// replace libfmt's own (and garble "{:?}" of non-UTF-8 bytes) when both are
// loaded; the logger is built without it.
TEST(Logger, ProgramLoadsNoSharedSpdlog) {
  std::vector<std::string> loaded;
  // The callback is a C function pointer, so the lambda cannot capture and gets the vector through
  // the void pointer. Returning 0 goes on to the next loaded object.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
        return 0;
      },
      &loaded);
  for (const std::string& name : loaded) EXPECT_EQ(name.find("libspdlog"), std::string::npos) << name;
}

}  // namespace
}  // namespace lorvane::logger
