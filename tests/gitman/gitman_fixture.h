// A library folder with a store and a GitMan on it, plus helpers that read
// the repository back through the git command line. Everything lives in one
// temporary folder removed after the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "filefilter/hashutil.h"
#include "gitman/gitman.h"
#include "recordbase/app.h"
#include "stats/collector.h"
#include "store/store.h"
#include "util/manual_clock.h"
#include "util/strings.h"
#include "util/timer_queue.h"

namespace lorvane::gitman::testing {

namespace fs = std::filesystem;

inline std::string MakeTempDir(std::string_view tag) {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string
  // that lives through the call.
  std::string tmpl = (fs::temp_directory_path() / ("lv-gitman-" + std::string(tag) + "-XXXXXX")).string();
  return mkdtemp(tmpl.data());
}

// Runs argv (no shell) in dir; returns its standard output, or nullopt when
// it exits with a non-zero status.
inline std::optional<std::string> Run(const std::vector<std::string>& argv, const std::string& dir) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    // Only standard output goes into the pipe; error messages from the command still appear in the
    // test's own output.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // The child leaves through _exit so that it does not run the test process's exit handlers or
    // flush its copied buffers. The non-zero code makes Run return nullopt.
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs a null pointer to mark the end of the arguments.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, for example because the program is not installed.
    _exit(127);
  }
  // The parent has to close its own write end, or the read loop would never see the end of the
  // output.
  close(out[1]);
  std::string text;
  char buf[4096];
  // The output is drained before waitpid. Waiting first could hang, since a child that fills the
  // pipe blocks until somebody reads.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal counts as failed too, and its partial output is dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

inline std::vector<std::string> Lines(std::string_view text, char sep = '\n') {
  std::vector<std::string> out;
  for (auto& l : util::Split(text, sep)) {
    // Skipping empty pieces removes the one after the final separator: "a\nb\n" gives two entries,
    // not three.
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Runs git with -c settings that keep the machine's own configuration out.
inline std::optional<std::string> Git(const std::string& dir, std::vector<std::string> args) {
  // core.quotepath=false keeps non-ASCII names unescaped, and safe.directory=* lets git accept a
  // folder owned by another user.
  std::vector<std::string> argv = {"git", "-c", "core.quotepath=false", "-c", "safe.directory=*"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, dir);
}

class GitManTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    root_ = MakeTempDir("t");
    lib_ = root_ + "/library";
    fs::create_directories(lib_);
    fs::create_directories(root_ + "/data");
    auto app = recordbase::App::Open(root_ + "/data");
    ASSERT_TRUE(app.has_value()) << app.error().text();
    store_ = std::make_unique<store::Store>(std::move(*app));
    store_->EnsureSchema();
    Set("raw_docs_path", lib_);
    Set("gitea_remote_url", "");
    collector_ = std::make_unique<stats::Collector>(
        [this](const store::HourlyStat& s) {
          // The collector hands over its figures in portions, so they are summed here for
          // CountedCommits.
          flushed_commits_ += s.git_commits;
          return util::Status{};
        },
        [] { return util::Now(); });
    queue_ = std::make_unique<CommitQueue>(kCommitQueueCapacity);
    // The windows wait on a hand-moved clock: tests advance it instead of
    // sleeping through them.
    timers_ = std::make_unique<util::TimerQueue>(clock_);
    // GitMan gets plain pointers and a reference to the queue, so everything it uses is built
    // before it.
    git_ = std::make_unique<GitMan>(*queue_, store_.get(), collector_.get(), timers_.get());
  }

  // Moves the windows' clock on and runs the timers that came due.
  void AdvanceTimers(std::chrono::steady_clock::duration d) {
    clock_.Advance(d);
    timers_->RunDue();
  }

  void TearDown() override {
    // Goes first because it points at the timers, the collector and the store, which are released
    // after it.
    git_.reset();
    timers_.reset();
    collector_.reset();
    store_.reset();
    std::error_code ec;
    // With an error code remove_all does not throw, so a failed cleanup cannot fail the test.
    fs::remove_all(root_, ec);
  }

  void Set(std::string_view key, std::string_view value) {
    // A failing ASSERT leaves only this helper. The failure is recorded, but the calling test runs
    // on.
    ASSERT_TRUE(store_->Settings().SetSettingValue(key, value).has_value());
  }

  void Open() {
    auto ok = git_->InitOrOpen();
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
  }

  std::string Write(const std::string& rel, std::string_view content) const {
    fs::path p = fs::path(lib_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }

  // Registers a change of rel by device (as the watcher does) and stages it.
  void Register(const std::string& rel, std::string_view device, std::string_view action = "modified") {
    std::string hash;
    int64_t size = 0;
    // A deleted file can no longer be read, so its record keeps an empty hash and size 0.
    if (action != "deleted") {
      auto h = filefilter::FileSHA256(lib_ + "/" + rel);
      ASSERT_TRUE(h.has_value()) << rel;
      hash = *h;
      size = static_cast<int64_t>(fs::file_size(lib_ + "/" + rel));
    }
    Identity who = git_->ResolveAuthor(device);
    // The extension is passed as .md whatever rel is, so img.png is recorded with it too.
    auto changed = store_->Ledger().RegisterFileChange(rel, hash, ".md", size, device, who.name, action, std::nullopt);
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    // Staging comes last, so a change the ledger refuses returns at the ASSERT above and never
    // reaches the index.
    git_->StageFileAfterLedger(rel, action);
  }

  void AddDevice(std::string_view id, std::string_view name, std::string_view email, bool active = true) {
    ASSERT_TRUE(store_->Devices().CreateDevice(id, name, email, active).has_value());
  }

  std::string GitStatusOf(const std::string& rel) {
    auto r = store_->Ledger().GetSyncMapByPath(rel);
    // The marker keeps a path without a record apart from one whose status is empty.
    return r ? r->GetString("git_status") : "<none>";
  }

  std::optional<recordbase::Record> Record(const std::string& rel) {
    auto r = store_->Ledger().GetSyncMapByPath(rel);
    if (!r) return std::nullopt;
    return *r;
  }

  // "author|subject" of every commit, newest first.
  std::vector<std::string> Log() {
    auto out = Git(lib_, {"log", "--format=%an <%ae>|%s"});
    // git log fails while there are no commits, so a new repository gives an empty list.
    return out ? Lines(*out) : std::vector<std::string>{};
  }

  // Paths changed by the commit rev.
  std::vector<std::string> Touched(const std::string& rev = "HEAD") {
    // The empty format drops the commit header and leaves only paths. With -z they end in a zero
    // byte and come unquoted, so odd names compare exactly.
    auto out = Git(lib_, {"show", "-z", "--format=", "--name-only", "--no-renames", rev});
    return out ? Lines(*out, '\0') : std::vector<std::string>{};
  }

  // Paths staged but not committed.
  std::vector<std::string> Staged() {
    // Before the first commit git compares the index with an empty tree, so every staged file is
    // listed.
    auto out = Git(lib_, {"diff", "-z", "--cached", "--name-only", "--no-renames"});
    return out ? Lines(*out, '\0') : std::vector<std::string>{};
  }

  std::string Show(const std::string& rev_path) {
    auto out = Git(lib_, {"show", rev_path});
    return out.value_or("<missing>");
  }

  std::string Head() {
    auto out = Git(lib_, {"rev-parse", "HEAD"});
    return out ? util::TrimSpaceCopy(*out) : "";
  }

  int64_t CountedCommits() {
    // Figures still held by the collector are pushed into the sum first. The sum is not reset, so
    // the result covers the whole test so far.
    collector_->Flush();
    return flushed_commits_;
  }

  std::string root_;
  std::string lib_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<stats::Collector> collector_;
  std::unique_ptr<CommitQueue> queue_;
  // Declared before timers_, which reads it, so it is also destroyed after them.
  util::ManualClock clock_;
  std::unique_ptr<util::TimerQueue> timers_;
  std::unique_ptr<GitMan> git_;
  int64_t flushed_commits_ = 0;
};

}  // namespace lorvane::gitman::testing
