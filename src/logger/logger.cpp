#include "logger/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
    AppendLogTime(t.time_since_epoch().count(), dest);
    dest.push_back('\t');
    Append(dest, LevelName(msg.level));
    dest.push_back('\t');
    AppendShortCaller(msg.source.filename ? msg.source.filename : "", msg.source.line, dest);
    dest.push_back('\t');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }

 private:
  static void Append(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
  }
  // util::FormatLogTime's text of a time in microseconds since the epoch;
  // the local date and zone are worked out once per second and thread.
  static void AppendLogTime(int64_t us, spdlog::memory_buf_t& dest) {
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
    const int millis = static_cast<int>(micros / 1000);
    const char frac[5] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                          static_cast<char>('0' + millis % 10), '\0'};
    Append(dest, date);
    Append(dest, frac);
    Append(dest, zone);
  }
  static std::string_view LevelName(spdlog::level::level_enum l) {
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
  static void AppendShortCaller(std::string_view path, int line, spdlog::memory_buf_t& dest) {
    size_t last = path.rfind('/');
    if (last != std::string_view::npos && last > 0) {
      size_t prev = path.rfind('/', last - 1);
      path = path.substr(prev == std::string_view::npos ? 0 : prev + 1);
    }
    Append(dest, path);
    dest.push_back(':');
    fmt::format_to(std::back_inserter(dest), "{}", line);
  }
};

// Standard output written by a thread of its own: a line is appended to a
// buffer under a short lock and the writer thread, woken only when it was
// idle, writes everything appended meanwhile (and in the two milliseconds
// after the wake) with one write per round. So a line costs its caller a
// formatted append, never a system call, lines keep their order, and a
// busy process writes in large rounds. A stalled standard output holds
// callers (up to two seconds a line) once kHoldBytes wait unwritten, so
// memory stays bounded and nothing is dropped. flush() waits until
// everything appended so far is written.
class BackgroundStdoutSink final : public spdlog::sinks::sink {
 public:
  BackgroundStdoutSink() : writer_([this] { WriteRounds(); }) {
    // A child made by fork has no writer thread: it writes its own lines.
    static std::once_flag once;
    std::call_once(once, [] {
      ::pthread_atfork([] { Forking()->mu_.lock(); }, [] { Forking()->mu_.unlock(); },
                       [] {
                         BackgroundStdoutSink* sink = Forking();
                         sink->in_child_ = true;
                         sink->pending_.clear();  // the parent's lines: the parent writes them
                         sink->mu_.unlock();
                       });
    });
    Forking() = this;
  }
  // Never runs for the process's own sink (see Build); kept whole for a
  // sink made elsewhere.
  ~BackgroundStdoutSink() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
  }

  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      if (in_child_) {
        WriteOut(std::string_view(line.data(), line.size()));
        return;
      }
      if (pending_.size() >= kHoldBytes) {
        drained_.wait_for(lock, std::chrono::seconds(2), [this] { return pending_.size() < kHoldBytes; });
      }
      pending_.append(line.data(), line.size());
      wake = idle_;
      idle_ = false;
    }
    if (wake) wake_.notify_one();
  }
  void flush() override {
    std::unique_lock lock(mu_);
    if (in_child_) return;
    // Bounded, so that a stalled standard output cannot hold up the exit.
    drained_.wait_for(lock, std::chrono::seconds(2), [this] { return idle_ && pending_.empty(); });
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override { formatter_ = std::move(formatter); }

 private:
  void WriteRounds() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        idle_ = true;
        // A large burst leaves no large buffer behind.
        if (pending_.capacity() > kKeepBytes) std::string().swap(pending_);
        if (batch.capacity() > kKeepBytes) std::string().swap(batch);
        drained_.notify_all();
        wake_.wait(lock, [this] { return !pending_.empty() || stopping_; });
        if (pending_.empty()) return;
        // Woken by the first line: the lines of the next moment join its
        // round, so a busy process writes in few large rounds.
        lock.unlock();
        std::this_thread::sleep_for(kGather);
        lock.lock();
      }
      batch.swap(pending_);
      lock.unlock();
      drained_.notify_all();  // callers held by a full buffer go on
      WriteOut(batch);
      batch.clear();
      lock.lock();
    }
  }

  // One round's bytes straight to the descriptor (after anything else
  // printed to standard output), not in stdio's 4 KiB pieces.
  static void WriteOut(std::string_view bytes) {
    std::fflush(stdout);
    while (!bytes.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write: the round is dropped
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The sink the fork handlers lock and reset; the last one built.
  static BackgroundStdoutSink*& Forking() {
    static BackgroundStdoutSink* sink = nullptr;
    return sink;
  }

  static constexpr size_t kKeepBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kGather{2};
  static constexpr size_t kHoldBytes = 8 * 1024 * 1024;
  std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<LineFormatter>();
  std::mutex mu_;  // guards pending_, idle_, stopping_
  std::condition_variable wake_;     // the writer: lines are waiting
  std::condition_variable drained_;  // callers: the buffer was taken or emptied
  std::string pending_;
  bool idle_ = false;  // the writer waits for lines; a caller that clears it wakes the writer
  bool stopping_ = false;
  bool in_child_ = false;  // this process is a fork's child: lines are written at once
  std::thread writer_;  // last: starts once the fields above are built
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
  // Kept for the life of the process (every logger is), so its writer
  // thread is never stopped while another thread may still log.
  static const auto sink = [] {
    auto s = std::make_shared<BackgroundStdoutSink>();
    // Lines another thread is still writing are out before the process ends.
    std::atexit([] { FlushAtExit(); });
    return s;
  }();
  auto l = std::make_shared<spdlog::logger>("lorvane", sink);
  l->set_formatter(std::make_unique<LineFormatter>());
  l->set_level(ToSpd(level));
  // Fatal lines wait until they are written.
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

void Flush() {
  if (spdlog::logger* l = G().current.load(std::memory_order_acquire)) l->flush();
}

Level CurrentLevel() { return static_cast<Level>(G().level.load()); }

bool Enabled(Level level) { return static_cast<int>(level) >= G().level.load(); }

namespace {

// True when EscapeControl would change text.
bool NeedsEscape(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

}  // namespace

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
  const spdlog::source_loc loc{where.file_name(), static_cast<int>(where.line()), where.function_name()};
  const bool with_fields = fields != nullptr && fields->is_object() && !fields->empty();
  if (!with_fields && !NeedsEscape(message)) {
    l->log(loc, ToSpd(level), spdlog::string_view_t(message.data(), message.size()));
  } else {
    std::string text = EscapeControl(message);
    if (with_fields) {
      text += '\t';
      text += fields->dump();
    }
    l->log(loc, ToSpd(level), spdlog::string_view_t(text.data(), text.size()));
  }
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
