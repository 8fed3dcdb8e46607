#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>


namespace lorvane::logger {
namespace {

// time \t LEVEL \t dir/file:line \t message
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto t = std::chrono::time_point_cast<std::chrono::microseconds>(msg.time);
    std::string line = LogTime(t.time_since_epoch().count());
    line += '\t';
    line += LevelName(msg.level);
    line += '\t';
    line += ShortCaller(msg.source.filename ? msg.source.filename : "", msg.source.line);
    line += '\t';
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }

 private:
  // util::FormatLogTime's text of a time in microseconds since the epoch;
  // the local date and zone are worked out once per second and thread.
  static std::string LogTime(int64_t us) {
    int64_t secs = us / 1000000;
    int64_t micros = us % 1000000;
    if (micros < 0) {
      micros += 1000000;
      secs -= 1;
    }
    thread_local int64_t cached_secs = INT64_MIN;
    thread_local char date[32];
    thread_local char zone[8];
    if (secs != cached_secs) {
      const auto when = static_cast<time_t>(secs);
      struct tm tm;
      localtime_r(&when, &tm);
      std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
      std::strftime(zone, sizeof zone, "%z", &tm);
      cached_secs = secs;
    }
    char buf[96];
    const int n = std::snprintf(buf, sizeof buf, "%s.%03d%s", date, static_cast<int>(micros / 1000), zone);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  static const char* LevelName(spdlog::level::level_enum l) {
    switch (l) {
      case spdlog::level::trace:
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return "INFO";
      case spdlog::level::warn: return "WARN";
      case spdlog::level::err: return "ERROR";
      default: return "FATAL";
    }
  }
  // Last directory and file name: "store/settings.cpp:42".
  static std::string ShortCaller(std::string_view path, int line) {
    size_t last = path.rfind('/');
    if (last != std::string_view::npos && last > 0) {
      size_t prev = path.rfind('/', last - 1);
      path = path.substr(prev == std::string_view::npos ? 0 : prev + 1);
    }
    return std::string(path) + ":" + std::to_string(line);
  }
};

// Standard output with group commit: a line is appended to a buffer under a
// short lock, and the thread that finds no write in progress writes the
// buffer (and whatever other threads append meanwhile) with one fwrite and
// fflush each round. So no thread waits on another's write, lines keep
// their order and every line is out before its writer's round ends. flush()
// waits until everything appended so far is written.
class GroupCommitStdoutSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    {
      std::lock_guard lock(mu_);
      pending_.append(line.data(), line.size());
      if (writing_) return;
      writing_ = true;
    }
    WriteRounds();
  }
  void flush() override {
    std::unique_lock lock(mu_);
    // Bounded, so that a stalled standard output cannot hold up the exit.
    drained_.wait_for(lock, std::chrono::seconds(2), [this] { return !writing_ && pending_.empty(); });
    std::fflush(stdout);
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override { formatter_ = std::move(formatter); }

 private:
  void WriteRounds() {
    std::string batch;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (pending_.empty()) {
          writing_ = false;
          // A large burst leaves no large buffer behind.
          if (pending_.capacity() > kKeepBytes) std::string().swap(pending_);
          break;
        }
        batch.swap(pending_);
        pending_.clear();
      }
      std::fwrite(batch.data(), 1, batch.size(), stdout);
      std::fflush(stdout);
      batch.clear();
    }
    drained_.notify_all();
  }

  static constexpr size_t kKeepBytes = 64 * 1024;
  std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<LineFormatter>();
  std::mutex mu_;
  std::condition_variable drained_;
  std::string pending_;
  bool writing_ = false;
};

void FlushAtExit();

struct Global {
  std::atomic<std::shared_ptr<spdlog::logger>> logger;
  // The current logger for the fast path: every logger ever installed is
  // kept in `installed`, so a pointer read here stays valid.
  std::atomic<spdlog::logger*> current{nullptr};
  std::mutex installed_mu;
  std::vector<std::shared_ptr<spdlog::logger>> installed;
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
};

Global& G() {
  static Global* g = new Global();  // never destroyed: threads may log at exit
  return *g;
}

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarn: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
    case Level::kFatal: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> Build(Level level) {
  // One sink for the process, shared by every logger Init builds.
  static const auto sink = [] {
    auto s = std::make_shared<GroupCommitStdoutSink>();
    // Lines another thread is still writing are out before the process ends.
    std::atexit([] { FlushAtExit(); });
    return s;
  }();
  auto l = std::make_shared<spdlog::logger>("lorvane", sink);
  l->set_formatter(std::make_unique<LineFormatter>());
  l->set_level(ToSpd(level));
  // Each line is written by the sink's round; fatal lines wait for it.
  l->flush_on(spdlog::level::critical);
  return l;
}

void Install(std::shared_ptr<spdlog::logger> l) {
  Global& g = G();
  std::lock_guard lock(g.installed_mu);
  g.installed.push_back(l);
  g.current.store(l.get(), std::memory_order_release);
  g.logger.store(std::move(l));
}

spdlog::logger* Current() {
  Global& g = G();
  if (spdlog::logger* l = g.current.load(std::memory_order_acquire)) return l;
  {
    std::lock_guard lock(g.installed_mu);
    if (spdlog::logger* l = g.current.load(std::memory_order_acquire)) return l;
  }
  Install(Build(Level::kInfo));
  return g.current.load(std::memory_order_acquire);
}

void FlushAtExit() {
  if (spdlog::logger* l = G().current.load(std::memory_order_acquire)) l->flush();
}

}  // namespace

void Init(std::string_view level) {
  Level l = Level::kInfo;
  if (level == "debug") l = Level::kDebug;
  else if (level == "warn") l = Level::kWarn;
  else if (level == "error") l = Level::kError;
  G().level.store(static_cast<int>(l));
  Install(Build(l));
}

Level CurrentLevel() { return static_cast<Level>(G().level.load()); }

bool Enabled(Level level) { return static_cast<int>(level) >= G().level.load(); }

std::string EscapeControl(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const auto c1 = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[c1 >> 4];
      out += kHex[c1 & 15];
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void Write(Level level, const std::source_location& where, std::string_view message,
           const nlohmann::json* fields) {
  spdlog::logger* l = Current();
  std::string text = EscapeControl(message);
  if (fields != nullptr && fields->is_object() && !fields->empty()) {
    text += '\t';
    text += fields->dump();
  }
  l->log(spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
         ToSpd(level), "{}", text);
  if (level == Level::kFatal) {
    l->flush();
    std::fflush(stdout);
    _exit(1);
  }
}

FilterWriter::FilterWriter(int target_fd, std::vector<std::string> suppress)
    : fd_(target_fd), suppress_(std::move(suppress)) {}

size_t FilterWriter::Write(std::string_view text) {
  for (const std::string& phrase : suppress_) {
    if (!phrase.empty() && text.find(phrase) != std::string_view::npos) return text.size();
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return text.size();
}

const std::vector<std::string>& DefaultSuppressedPhrases() {
  static const std::vector<std::string> kPhrases = {"health heartbeat"};
  return kPhrases;
}

FilterWriter& StdLog() {
  static FilterWriter* w = new FilterWriter(STDERR_FILENO, DefaultSuppressedPhrases());
  return *w;
}

}  // namespace lorvane::logger
