// The process-wide structured logger. Lines go to standard output, written
// by a thread of its own (Flush waits for them), as
// "time<TAB>LEVEL<TAB>dir/file:line<TAB>message[<TAB>{fields}]". Safe to use
// from every thread; Init() swaps the global instance atomically.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lorvane::logger {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

// Replaces the global logger with one at the named minimum level: "debug",
// "warn", "error"; "info" and every other text (compared exactly) give info.
void Init(std::string_view level);

// Waits (at most two seconds) until every line logged so far is written to
// standard output. Lines are written by a thread of the logger's own.
void Flush();

Level CurrentLevel();
bool Enabled(Level level);

// text with control characters made visible, so that outside text cannot
// forge or garble log lines: "\n", "\r", "\t", other C0 controls and DEL
// as "\xNN", C1 controls (U+0080-U+009F) as "\u00NN". Other bytes pass.
std::string EscapeControl(std::string_view text);

// Writes one entry; control characters in message are escaped. fields,
// when not null and not empty, follow as JSON.
// Fatal entries end the process with exit status 1 after the line is written.
void Write(Level level, const std::source_location& where, std::string_view message,
           const nlohmann::json* fields = nullptr);

// A format string that remembers where it was written.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& s, std::source_location where = std::source_location::current())
      : format(s), where(where) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

template <class... Args>
void Log(Level level, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(level)) return;
  Write(level, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}

template <class... Args>
void Debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Warn(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kWarn)) Write(Level::kWarn, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Error(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kError)) Write(Level::kError, f.where, fmt::format(f.format, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void Fatal(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(Level::kFatal, f.where, fmt::format(f.format, std::forward<Args>(args)...));
  __builtin_unreachable();
}

// Filters third-party output: a line containing any of the phrases is
// dropped, others pass to the target file descriptor. Safe from any thread.
class FilterWriter {
 public:
  FilterWriter(int target_fd, std::vector<std::string> suppress);
  // Returns the whole size as written, whether the text was passed or dropped.
  size_t Write(std::string_view text);

 private:
  int fd_;
  std::vector<std::string> suppress_;
};

// The default phrase list: {"health heartbeat"}.
const std::vector<std::string>& DefaultSuppressedPhrases();

// The writer that third-party libraries' diagnostics go through (standard
// error behind the default phrase list).
FilterWriter& StdLog();

}  // namespace lorvane::logger
