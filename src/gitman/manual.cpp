// The bulk commits: every pending ledger entry one by one, the full baseline
// of the library, and the loops that run the pending-diff commit.
#include "filefilter/admission.h"
#include "filefilter/fd_guard.h"
#include "filefilter/filecheck.h"
#include "filefilter/hashutil.h"
#include "filefilter/library_walk.h"
#include "gitman/gitman.h"
#include "gitman/loose_object.h"
#include "gitman/pack_writer.h"
#include "logger/logger.h"
#include "store/ledger.h"
#include "store/ledger_entry.h"
#include "store/store.h"
#include "util/cron_scheduler.h"
#include "util/crypto.h"
#include "util/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>

namespace lorvane::gitman {
namespace {

// Ledger writes of the baseline are grouped into transactions of this many.
constexpr size_t kBaselineBatch = 5000;

std::string ExtensionWithoutDot(std::string_view rel_path) {
  const size_t slash = rel_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
}

// A library file read ahead of the index change: its blob is stored and its
// content hash computed on a worker thread.
struct PreparedFile {
  git_oid blob{};
  struct stat before{};
  bool ready = false;  // false: stage it the ordinary way under the lock
  std::string entry;   // its pack entry, until the pack holding it is written
  // Until a worker read it: no thread could open the repository.
  util::Result<std::string> sha256 = util::Fail("not read: no repository handle");
};

bool SameStat(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_size == b.st_size && a.st_ino == b.st_ino && a.st_mode == b.st_mode;
}

// Largest file read whole into memory by the bulk path; larger ones go
// through libgit2's streaming add.
constexpr int64_t kBulkReadLimit = 64 * 1024 * 1024;
// Blobs up to this size go into a pack; larger ones are stored loose.
constexpr size_t kPackedBlobLimit = 256 * 1024;
// Files read, hashed and packed per round (one pack per round), which bounds
// the memory the pack entries take.
constexpr size_t kPackRound = 8192;

bool ReadWhole(const std::string& path, int64_t size, std::string* out) {
  filefilter::FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  out->resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = ::read(fd.get(), out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == out->size();
}

// Runs work(state, i) for every i in [begin, end) on a small fixed pool of
// threads. Each thread first makes its own state with setup(), an optional:
// a thread whose setup fails takes no work (the others take it all).
template <class Setup, class Work>
void RunOnPool(size_t begin, size_t end, Setup setup, Work work) {
  if (begin >= end) return;
  const unsigned threads =
      static_cast<unsigned>(std::min<size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u), end - begin));
  std::atomic<size_t> next{begin};
  auto run = [&] {
    auto state = setup();
    if (!state) return;
    for (size_t i; (i = next.fetch_add(1)) < end;) work(*state, i);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(run);
  for (std::thread& t : pool) t.join();
}

// IsContentEmpty of every file, on the pool.
std::vector<char> EmptyFiles(const std::string& root, const std::vector<std::string>& files) {
  std::vector<char> out(files.size(), 0);
  RunOnPool(0, files.size(), [] { return std::optional<int>(0); }, [&](int, size_t i) {
    auto empty = filefilter::IsContentEmpty(root + "/" + files[i]);
    out[i] = empty && *empty;
  });
  return out;
}

util::Result<detail::RepoPtr> OpenOwnHandle(const std::string& root) {
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_ext(&raw, root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0) {
    return util::Fail(detail::LastGitError(rc));
  }
  return detail::RepoPtr(raw);
}

// Reads and hashes files [begin, end) on a small fixed pool of
// threads, each with a repository handle of its own, and prepares each
// plain file's blob: small ones as pack entries, large ones stored loose.
// Blobs are content-addressed, so storing them before the index changes is
// harmless. A file that needs a content filter (attributes, line endings),
// is very large or changed while it was read is left to the ordinary add
// under the lock.
void PrepareRound(const std::string& root, const std::vector<std::string>& files, size_t begin, size_t end,
                  std::vector<PreparedFile>& out) {
  struct Worker {
    detail::RepoPtr repo;
    std::string objects_dir;
    std::string content;
  };
  auto setup = [&]() -> std::optional<Worker> {
    auto repo = OpenOwnHandle(root);
    if (!repo) return std::nullopt;
    git_buf objects = GIT_BUF_INIT;
    if (git_repository_item_path(&objects, repo->get(), GIT_REPOSITORY_ITEM_OBJECTS) < 0) return std::nullopt;
    Worker w{std::move(*repo), std::string(objects.ptr, objects.size), {}};
    git_buf_dispose(&objects);
    return w;
  };
  RunOnPool(begin, end, setup, [&](Worker& w, size_t i) {
    PreparedFile& f = out[i];
    std::string& content = w.content;
    const std::string full = root + "/" + files[i];
    if (::lstat(full.c_str(), &f.before) != 0 || !S_ISREG(f.before.st_mode) || f.before.st_size > kBulkReadLimit) {
      f.sha256 = filefilter::FileSHA256(full);
      return;
    }
    git_filter_list* filters = nullptr;
    const bool plain = git_filter_list_load(&filters, w.repo.get(), nullptr, files[i].c_str(), GIT_FILTER_TO_ODB,
                                            GIT_FILTER_DEFAULT) == 0 &&
                       filters == nullptr;
    git_filter_list_free(filters);
    if (!ReadWhole(full, f.before.st_size, &content)) {
      f.sha256 = filefilter::FileSHA256(full);
      return;
    }
    f.sha256 = util::Sha256Hex(content);
    if (!plain) return;
    struct stat after{};
    if (::lstat(full.c_str(), &after) != 0 || !SameStat(f.before, after)) return;
    if (content.size() <= kPackedBlobLimit) {
      auto entry = detail::BlobPackEntry(content);
      if (!entry || git_odb_hash(&f.blob, content.data(), content.size(), GIT_OBJECT_BLOB) < 0) return;
      f.entry = std::move(*entry);
      return;
    }
    auto blob = detail::WriteLooseBlob(w.objects_dir, content);
    if (!blob) return;
    f.blob = *blob;
    f.ready = true;
  });
}

// Writes the round's pack entries [begin, end) as one pack: each object
// once, none the repository holds already. The files whose blob is then
// stored become ready; on a failure they are left to the ordinary add.
void PackRound(git_repository* repo, size_t begin, size_t end, std::vector<PreparedFile>& out) {
  git_odb* raw_odb = nullptr;
  if (git_repository_odb(&raw_odb, repo) < 0) return;
  std::unique_ptr<git_odb, decltype(&git_odb_free)> odb(raw_odb, &git_odb_free);
  (void)git_odb_refresh(odb.get());
  std::vector<size_t> members;
  std::vector<const std::string*> entries;
  std::unordered_set<std::string> listed;
  for (size_t i = begin; i < end; ++i) {
    PreparedFile& f = out[i];
    if (f.entry.empty()) continue;
    if (git_odb_exists_ext(odb.get(), &f.blob, GIT_ODB_LOOKUP_NO_REFRESH) == 1) {
      f.ready = true;
      f.entry.clear();
      continue;
    }
    members.push_back(i);
    if (listed.insert(detail::OidHex(f.blob)).second) entries.push_back(&f.entry);
  }
  if (auto ok = detail::WriteBlobPack(repo, entries); !ok) {
    logger::Warn("[gitman] 全量提交写入对象包失败，改为逐个暂存: {}", ok.error());
  } else {
    for (size_t i : members) out[i].ready = true;
  }
  for (size_t i : members) std::string().swap(out[i].entry);
}

// Prepares every file of files for the baseline, round by round.
std::vector<PreparedFile> PrepareFiles(const std::string& root, const std::vector<std::string>& files) {
  std::vector<PreparedFile> out(files.size());
  auto repo = OpenOwnHandle(root);
  for (size_t begin = 0; begin < files.size(); begin += kPackRound) {
    const size_t end = std::min(files.size(), begin + kPackRound);
    PrepareRound(root, files, begin, end, out);
    if (repo) {
      PackRound(repo->get(), begin, end, out);
    } else {
      for (size_t i = begin; i < end; ++i) std::string().swap(out[i].entry);
    }
  }
  return out;
}

git_index_entry EntryFor(const std::string& rel, const PreparedFile& f) {
  const struct stat& st = f.before;
  git_index_entry e = detail::IndexEntryFromStat(st);
  e.file_size = static_cast<uint32_t>(st.st_size);
  e.id = f.blob;
  e.path = rel.c_str();
  return e;
}

// Records the baseline commit commit_hash in the ledger, in transactions of
// kBaselineBatch records; returns how many records were written. A file
// whose metadata changed since it was read is left to the watcher: the
// commit may not hold its newest version. With only_stale, records that
// already show the file committed with its content are left alone.
int WriteBaselineLedger(store::Store& st, const std::string& root, const std::vector<std::string>& files,
                        const std::vector<PreparedFile>& prepared, const std::string& commit_hash,
                        const Identity& who, bool only_stale) {
  const util::TimePoint at = util::Now();
  const size_t total = files.size();
  size_t processed = 0;
  int written = 0;
  std::vector<store::GitBaselineEntry> batch;
  for (size_t start = 0; start < total; start += kBaselineBatch) {
    const size_t end = std::min(total, start + kBaselineBatch);
    batch.clear();
    for (size_t i = start; i < end; ++i) {
      const auto& hash = prepared[i].sha256;
      batch.push_back({files[i], hash ? *hash : std::string(), ExtensionWithoutDot(files[i]),
                       static_cast<int64_t>(prepared[i].before.st_size)});
    }
    // Asked inside the batch's transaction: the check and the write see no
    // registration in between.
    auto current = [&](size_t k) -> util::Result<bool> {
      const size_t i = start + k;
      const auto& hash = prepared[i].sha256;
      if (!hash) return util::Fail(hash.error());
      struct stat meta{};
      if (::lstat((root + "/" + files[i]).c_str(), &meta) != 0) {
        return util::Fail(util::Errorf(util::ErrorKind::kIO, "stat {}: {}", files[i], std::strerror(errno)));
      }
      if (!SameStat(prepared[i].before, meta)) {
        logger::Debug("[gitman] 账本回写跳过（文件已变化）: {}", files[i]);
        return false;
      }
      return true;
    };
    auto outcomes = st.Ledger().UpsertGitBaselineBatch(batch, commit_hash, who.name, at, only_stale, current);
    if (!outcomes) {
      logger::Warn("[gitman] 账本回写 {}: {}", files[start], outcomes.error());
      processed = end;
      continue;
    }
    for (size_t k = 0; k < outcomes->size(); ++k) {
      ++processed;
      const auto& one = (*outcomes)[k];
      if (!one) {
        logger::Warn("[gitman] 账本回写 {}: {}", files[start + k], one.error());
        continue;
      }
      if (*one != store::GitBaselineWrite::kWritten) continue;
      ++written;
      if (processed % 500 == 0 || processed == total) {
        logger::Info("[gitman] 全量账本回写进度: {}/{}", processed, total);
      }
    }
  }
  return written;
}

}  // namespace

util::Result<ManualCommitResult> GitMan::CommitPendingDiffs() {
  if (auto ok = requireLibrary(); !ok) return util::Fail(ok.error());
  if (!opened_) return util::Fail("git 仓库未初始化");
  store::Store* st = store();
  if (st == nullptr) return util::Fail("账本未就绪");
  auto records = st->Ledger().GetPendingGitRecords();
  if (!records) return util::Fail(records.error());
  ManualCommitResult result;
  if (records->empty()) {
    result.message = "没有待提交的 Git 差异";
    return result;
  }
  std::string last_hash;
  int held = 0;
  for (const recordbase::Record& rec : *records) {
    const store::LedgerEntry entry = store::LedgerEntry::FromRecord(rec);
    const std::string& path = entry.rel_path;
    const bool deleting = entry.git_status == store::GitStatus::kPendingDelete;
    if (deleting && entry.delete_held) {
      ++held;
      continue;
    }
    Identity who = ResolveAuthor(entry.syncthing_device_id);
    // doCommit stages the file itself, after its gates: a file they turn
    // away (ignored, not Markdown, empty) is never put into the index.
    CommitTask task{path, "", std::string(deleting ? store::kActionDeleted : store::kActionModified),
                    who.name, who.email};
    if (auto ok = doCommit(std::move(task)); !ok) {
      logger::Error("[gitman] 差异提交失败 {}: {}", path, ok.error());
      (void)st->Ledger().MarkGitFailed(path, ok.error().text());
      ++result.skipped;
      continue;
    }
    ++result.files_touched;
    if (auto after = st->Ledger().GetLedgerEntry(path); after && !after->git_commit_id.empty()) {
      last_hash = after->git_commit_id;
    }
  }
  result.commit_hash = detail::ShortHash(last_hash);
  result.message = fmt::format("差异提交完成：成功 {}，失败 {}", result.files_touched, result.skipped);
  if (held > 0) result.message += fmt::format("，删除保护暂缓 {}", held);
  return result;
}

void GitMan::flushPendingGit(std::string_view trigger) {
  store::Store* st = store();
  if (st == nullptr) return;
  auto records = st->Ledger().GetPendingGitRecords();
  if (!records) {
    logger::Warn("[gitman] 读取 pending Git 记录失败: {}", records.error());
    return;
  }
  if (records->empty()) return;
  logger::Info("[gitman] {} 触发 Git 冲刷: {} 条待提交", trigger, records->size());
  auto result = CommitPendingDiffs();
  if (!result) {
    logger::Error("[gitman] 定时 Git 冲刷失败: {}", result.error());
    return;
  }
  logger::Info("[gitman] 定时 Git 冲刷完成: {}", result->message);
}

void GitMan::StartPendingGitFlusher(store::Store* st, const util::StopSignal& stop) {
  if (store() == nullptr && st != nullptr) store_ = st;
  int sec = st != nullptr ? st->Settings().CurrentSettings()->git_pending_flush_sec : 0;
  auto period = PendingFlushPeriod(sec);
  if (!period) {
    logger::Info("[gitman] Git pending 定时冲刷已关闭（依赖文件级消抖提交）");
    return;
  }
  logger::Info("[gitman] Git pending 定时冲刷已启动，间隔 {} 秒", period->count());
  while (!stop.WaitFor(*period)) flushPendingGit("cron");
  logger::Info("[gitman] Git pending 定时冲刷停止");
}

util::Result<int> GitMan::RegisterScheduledGitCommit(store::Store* st, util::CronScheduler& cron) {
  if (store() == nullptr && st != nullptr) store_ = st;
  std::string schedule;
  if (st != nullptr) schedule = util::TrimSpaceCopy(st->Settings().CurrentSettings()->git_commit_cron);
  if (schedule.empty()) schedule = "0 0 * * *";
  auto job = [this] { flushPendingGit("cron"); };
  auto added = cron.Add(schedule, "git-commit", job);
  if (!added) {
    logger::Error("[gitman] Git 定时提交 cron 无效: \"{}\" ({})，回退到每天 00:00", schedule, added.error());
    schedule = "0 0 * * *";
    added = cron.Add(schedule, "git-commit", job);
    if (!added) {
      logger::Error("[gitman] Git 定时提交回退 cron 注册失败: {}", added.error());
      return added;
    }
  }
  logger::Info("[gitman] Git 定时批量提交已启动: {}", schedule);
  return added;
}

util::Result<ManualCommitResult> GitMan::CommitFullBaseline(std::string_view filter_regex,
                                                            std::string_view ignore_list) {
  if (auto ok = requireLibrary(); !ok) return util::Fail(ok.error());
  if (!opened_) return util::Fail("git 仓库未初始化");
  const Identity who = CommitIdentity();
  const std::string root = RepoPath();
  logger::Info("[gitman] 全量提交开始: {}", root);

  std::vector<std::string> files;
  int skipped = 0;
  const filefilter::PathRules rules{filter_regex, ignore_list};
  auto walked = filefilter::WalkLibrary(root, rules);
  if (walked && !walked->unread_dirs.empty()) {
    walked = util::Fail(util::Error(walked->errors.front(), util::ErrorKind::kIO));
  }
  if (!walked) return util::Fail(util::Wrapf(walked.error(), "扫描文件库"));
  skipped = static_cast<int>(walked->excluded);
  std::vector<std::string> candidates;
  for (filefilter::LibraryListing::File& f : walked->files) {
    if (!f.markdown()) {
      ++skipped;
      continue;
    }
    candidates.push_back(std::move(f.rel_path));
  }
  const std::vector<char> empty = EmptyFiles(root, candidates);
  for (size_t i = 0; i < candidates.size(); ++i) {
    filefilter::ContentFacts facts;
    facts.empty = empty[i] != 0;
    if (filefilter::Admit(candidates[i], rules, facts) != filefilter::Admission::kAdmitted) {
      ++skipped;
      continue;
    }
    files.push_back(std::move(candidates[i]));
  }
  ManualCommitResult result;
  if (files.empty()) {
    result.message = "文件库为空，无需提交";
    return result;
  }
  logger::Info("[gitman] 全量提交扫描完成: {} 个文件（跳过 {}）", files.size(), skipped);

  std::vector<PreparedFile> prepared = PrepareFiles(root, files);
  CommitOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto index = openIndexLocked();
    if (!index) return util::Fail(index.error());
    // The packs written on other handles are looked for at once.
    if (git_odb* odb = nullptr; git_repository_odb(&odb, repo_.get()) == 0) {
      (void)git_odb_refresh(odb);
      git_odb_free(odb);
    }
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string& rel = files[i];
      util::Status ok;
      if (prepared[i].ready) {
        git_index_entry entry = EntryFor(rel, prepared[i]);
        if (int rc = git_index_add(*index, &entry); rc < 0) ok = util::Fail(detail::LastGitError(rc));
      } else {
        ok = addPathLocked(*index, rel);
      }
      if (!ok) {
        (void)writeIndexLocked(*index);
        return util::Fail(util::Wrapf(ok.error(), "git add {}", rel));
      }
    }
    if (auto ok = writeIndexLocked(*index); !ok) return util::Fail(ok.error());
    // HEAD with the collected files: other people's staged changes stay
    // staged for their own commits.
    std::vector<PathChange> changes;
    changes.reserve(files.size());
    for (const std::string& rel : files) changes.push_back({rel, false});
    auto made = commitPathsLocked(*index, changes, "[norrik] baseline: full library snapshot", who);
    if (!made) return util::Fail(made.error());
    outcome = *made;
  }
  if (outcome.empty) {
    // HEAD already holds the library; the ledger may still lag behind it
    // (a crash between a commit and its ledger writes).
    result.message = fmt::format("工作区已与 HEAD 一致，共扫描 {} 个文件", files.size());
    if (store::Store* st = store(); st != nullptr) {
      result.files_touched = WriteBaselineLedger(*st, root, files, prepared, outcome.hash, who, true);
      if (result.files_touched > 0) {
        logger::Info("[gitman] 账本已按 HEAD 对齐: {} 条", result.files_touched);
      }
    }
    return result;
  }
  logger::Info("[gitman] 全量 Git commit 完成: {}", detail::ShortHash(outcome.hash));

  if (store::Store* st = store(); st != nullptr) {
    result.files_touched = WriteBaselineLedger(*st, root, files, prepared, outcome.hash, who, false);
  }
  RequestPush();
  result.commit_hash = detail::ShortHash(outcome.hash);
  result.skipped = skipped;
  result.message = fmt::format("全量提交成功，{} 个文件纳入版本库", result.files_touched);
  return result;
}

}  // namespace lorvane::gitman
