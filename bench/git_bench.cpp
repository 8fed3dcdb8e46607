// Git versioning benchmark. On one generated library of Markdown files
// (default 20,000), compares:
//   - CommitFullBaseline against `git add -A && git commit`;
//   - CommitPendingDiffs of N changed files (default 1,000, one commit each)
//     against a shell loop of `git add f && git commit` per file.
// Usage: bench_git_bench [files] [changed]
// Prints one line per figure as "name: value unit".
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "filefilter/hashutil.h"
#include "gitman/gitman.h"
#include "logger/logger.h"
#include "recordbase/app.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace lorvane;

namespace {

// Main writes the same generated library twice, one copy for GitMan and one for the git command
// line, and has each side commit its own. It then makes the same edits in both copies, registers
// them in the ledger for CommitPendingDiffs and writes a shell script that commits them one by one
// for the other side. Seconds runs a piece of work once and returns its wall time. Peak memory is
// read right after each GitMan step, and all figures are printed after the last measurement.
double Seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The value is a high-water mark that never falls. For RUSAGE_CHILDREN it is that of the largest
// child that has ended and been waited for, not a sum. Linux reports it in KiB.
long PeakRSSKiB(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_maxrss;
}

// Puts 100 files in each folder: 12345 gives team123/notes/doc-12345.md.
std::string DocPath(int i) { return fmt::format("team{:03}/notes/doc-{:05}.md", i / 100, i); }

// Only the third line depends on the version, so going from 1 to 2 changes one line of 24.
std::string DocText(int i, int version) {
  std::string s = fmt::format("# Document {}\n\nversion {}\n\n", i, version);
  for (int line = 0; line < 20; ++line) {
    s += fmt::format("Line {} of document {}: the quick brown fox jumps over the lazy dog.\n", line, i);
  }
  return s;
}

void WriteDoc(const std::string& root, int i, int version) {
  fs::path p = fs::path(root) / DocPath(i);
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete when main
  // hashes it afterwards.
  std::ofstream(p, std::ios::trunc) << DocText(i, version);
}

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  // Never more than there are files, which keeps step below at 1 or more and every chosen file
  // distinct.
  const int changed = std::min(files, argc > 2 ? std::atoi(argv[2]) : 1000);
  logger::Init(std::getenv("LV_BENCH_LOG") ? std::getenv("LV_BENCH_LOG") : "warn");
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_AUTHOR_NAME", "bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
  ::setenv("GIT_COMMITTER_NAME", "bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);

  std::string tmpl = (fs::temp_directory_path() / "lv-git-bench-XXXXXX").string();
  const std::string root = mkdtemp(tmpl.data());
  const std::string lib = root + "/library";
  const std::string cli = root + "/cli";
  for (int i = 0; i < files; ++i) {
    WriteDoc(lib, i, 1);
    WriteDoc(cli, i, 1);
  }

  // The store's files lie beside the two copies and in neither of them, so they are not part of
  // the library being committed.
  fs::create_directories(root + "/data");
  auto app = recordbase::App::Open(root + "/data");
  if (!app) {
    std::fprintf(stderr, "store: %s\n", app.error().text().c_str());
    return 1;
  }
  store::Store st(std::move(*app));
  st.EnsureSchema();
  (void)st.Settings().SetSettingValue("raw_docs_path", lib);
  (void)st.Settings().SetSettingValue("gitea_remote_url", "");
  gitman::CommitQueue queue(gitman::kCommitQueueCapacity);
  gitman::GitMan git(queue, &st, nullptr);
  // GitMan is handed no path; the library's folder stands in the store's settings, so those are
  // written before this call.
  if (auto ok = git.InitOrOpen(); !ok) {
    std::fprintf(stderr, "open: %s\n", ok.error().text().c_str());
    return 1;
  }

  // Baseline.
  int touched = 0;
  const double ours_baseline = Seconds([&] {
    auto r = git.CommitFullBaseline("", "");
    // -1 marks a failed call and is printed as it is; a real count is never negative.
    touched = r ? r->files_touched : -1;
  });
  // Read before the pending step, because a mark raised later could no longer be told apart from
  // this one.
  const long rss_after_baseline = PeakRSSKiB(RUSAGE_SELF);
  const double cli_baseline = Seconds([&] {
    Shell(fmt::format("cd '{}' && git init -q && git add -A && git commit -q -m baseline", cli));
  });

  // Pending diffs: the same files change in both copies.
  const int step = changed > 0 ? files / changed : 1;
  for (int k = 0; k < changed; ++k) {
    const int i = k * step;
    WriteDoc(lib, i, 2);
    WriteDoc(cli, i, 2);
    const std::string rel = DocPath(i);
    // Has to follow WriteDoc, as the ledger should get the hash of the new content. Hashing and
    // registering stay outside the timed part.
    auto hash = filefilter::FileSHA256(lib + "/" + rel);
    (void)st.Ledger().RegisterFileChange(rel, hash ? *hash : "", ".md", 1, "", "bench", "modified", std::nullopt);
  }
  int committed = 0;
  const double ours_pending = Seconds([&] {
    // Takes no list of files: the changes registered above are its work.
    auto r = git.CommitPendingDiffs();
    committed = r ? r->files_touched : -1;
  });
  const long rss_after_pending = PeakRSSKiB(RUSAGE_SELF);
  {
    // The stream's block ends before the script is run, which flushes and closes it; sh would
    // otherwise read an incomplete file.
    std::ofstream script(root + "/loop.sh");
    script << "set -e\ncd '" << cli << "'\n";
    for (int k = 0; k < changed; ++k) {
      const std::string rel = DocPath(k * step);
      // Two git processes for each file, against none started by this bench for its own side.
      script << "git add '" << rel << "' && git commit -q -m 'modified: " << rel << "'\n";
    }
  }
  const double cli_pending = Seconds([&] { Shell("sh '" + root + "/loop.sh'"); });
  // Taken after both shell runs, since children count only once they have been waited for.
  const long rss_children = PeakRSSKiB(RUSAGE_CHILDREN);

  std::error_code ec;
  fs::remove_all(root, ec);

  std::printf("library_files: %d files\n", files);
  std::printf("baseline_files_touched: %d files\n", touched);
  std::printf("baseline_seconds: %.3f s\n", ours_baseline);
  std::printf("baseline_cli_seconds: %.3f s\n", cli_baseline);
  std::printf("baseline_ratio_vs_cli: %.2f x\n", ours_baseline / cli_baseline);
  std::printf("pending_files_committed: %d files\n", committed);
  std::printf("pending_seconds: %.3f s\n", ours_pending);
  // Without changes there is no rate to give, so 0.0 is printed. For example, 1,000 commits in 0.5
  // s give 2000.0.
  std::printf("pending_commits_per_second: %.1f commits/s\n", changed > 0 ? committed / ours_pending : 0.0);
  std::printf("pending_cli_seconds: %.3f s\n", cli_pending);
  std::printf("pending_cli_commits_per_second: %.1f commits/s\n", changed > 0 ? changed / cli_pending : 0.0);
  if (changed > 0) std::printf("pending_speedup_vs_cli: %.2f x\n", cli_pending / ours_pending);
  std::printf("peak_rss_after_baseline: %.1f MiB\n", rss_after_baseline / 1024.0);
  std::printf("peak_rss_after_pending: %.1f MiB\n", rss_after_pending / 1024.0);
  std::printf("peak_rss_git_cli: %.1f MiB\n", rss_children / 1024.0);
  return 0;
}
