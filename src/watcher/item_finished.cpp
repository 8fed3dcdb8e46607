// One finished item: from Syncthing's event to the ledger, git and the
// Open WebUI task; deletions take the fast track.
#include <sys/stat.h>

#include <cerrno>

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "filefilter/admission.h"
#include "filefilter/admission_ledger.h"
#include "filefilter/library_root.h"
#include "filefilter/hashutil.h"
#include "filefilter/library_path.h"
#include "logger/logger.h"
#include "store/ledger.h"
#include "syncthing/http_transport.h"
#include "watcher/watcher.h"

namespace lorvane::watcher {
namespace {

namespace fs = std::filesystem;

// Extension of the last element, dot included; "" when it has none.
std::string FileType(std::string_view item) {
  size_t slash = item.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? item : item.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot));
}

struct FileMeta {
  int64_t size = 0;
  std::optional<util::TimePoint> mod_time;
};

FileMeta StatFile(const std::string& path) {
  FileMeta m;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return m;
  m.size = static_cast<int64_t>(st.st_size);
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  m.mod_time = util::TimePoint(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch));
  return m;
}

bool IsPendingState(store::GitStatus git_status) {
  return git_status == store::GitStatus::kPending || git_status == store::GitStatus::kFailed ||
         git_status == store::GitStatus::kPendingDelete;
}

// Something is at the path (a file, or anything else that blocks it).
bool IsPresent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Nothing is at the path; other failures to look are neither present nor
// absent.
bool IsAbsent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

// Item paths come from outside: only plain relative paths that stay inside
// the library without passing a symbolic link are accepted (filefilter's
// library-path rules); the file itself may be gone.
util::Result<std::string> Watcher::libraryPath(const std::string& root, const std::string& item) {
  auto resolved = filefilter::ResolveLibraryPath(root, item);
  if (!resolved) return util::Fail(resolved.error());
  return std::move(resolved->path);
}

// Syncthing's ItemFinished carries no device; the global version of the
// file names the device that made the change (also for deletions).
std::string Watcher::lookupModifiedBy(const std::string& folder, const std::string& item) {
  if (folder.empty()) return "";
  auto res = syncthingGet(rest_client_, "/rest/db/file?folder=" + syncthing::QueryEscape(folder) +
                                            "&file=" + syncthing::QueryEscape(item));
  if (!res) {
    logger::Debug("[watcher] 查询修改设备失败 {}: {}", item, res.error());
    return "";
  }
  if (res->status != 200) {
    logger::Debug("[watcher] 查询修改设备失败 {}: status {}", item, res->status);
    return "";
  }
  try {
    auto doc = nlohmann::json::parse(res->body);
    const auto& by = doc.at("global").at("modifiedBy");
    if (by.is_string()) return by.get<std::string>();
  } catch (const std::exception& e) {
    logger::Debug("[watcher] 查询修改设备失败 {}: {}", item, e.what());
  }
  return "";
}

std::string Watcher::resolveAuthorName(const std::string& device_id) {
  if (gitman_ == nullptr) return "";
  return gitman_->ResolveAuthor(device_id).name;
}

void Watcher::handleItemFinished(const ItemFinishedData& data, std::optional<util::TimePoint> event_time) {
  // Failed transfers and anything but files change nothing.
  if (!data.error.empty() || data.type != "file") return;
  const std::string& item = data.item;

  // The path rules are read at the time of use.
  if (auto regex = store_.Settings().GetSetting("file_filter_regex")) filter_regex_ = *regex;
  std::string ignore_list = store_.Settings().CurrentSettings()->file_ignore_list;
  if (library_ != nullptr && !library_->Available()) {
    logger::Debug("[watcher] 文档库不可用，忽略事件: {}", item);
    return;
  }
  std::string root = library_ != nullptr ? library_->Path()
                                         : store_.Settings().CurrentSettings()->raw_docs_path;

  auto abs_path = libraryPath(root, item);
  if (!abs_path) {
    m_refused_paths_.fetch_add(1);
    logger::Warn("[watcher] 拒绝库外路径: {} ({})", item, abs_path.error());
    return;
  }

  // Internal and ignored paths stop here, deletions included. A stopped
  // event registers nothing: a record's ledger effect (ApplyAdmissionToLedger)
  // is applied by the commit step and the engines that consume it.
  const filefilter::PathRules rules{filter_regex_, ignore_list};
  const filefilter::Admission by_path = filefilter::AdmitPath(item, rules);
  if (by_path == filefilter::Admission::kInternal || by_path == filefilter::Admission::kIgnored) {
    logger::Debug("[watcher] 过滤文件: {}", item);
    return;
  }

  // Who made the change, and the ledger action.
  std::string modified_by = data.modified_by.empty() ? lookupModifiedBy(data.folder, item) : data.modified_by;
  std::string action(MapAction(data.action));
  logger::Info("[watcher] 检测到文件变更: {} (by: {}, action: {})", item, modified_by, action);

  // Only Markdown content goes on; deletions of any file do.
  bool deleted = action == store::kActionDeleted;
  if (!deleted && by_path == filefilter::Admission::kNotMarkdown) {
    logger::Debug("[watcher] 非 .md 文件，忽略: {}", item);
    return;
  }

  // An edit read after the file was deleted (late, or again after a
  // restart) is that deletion; a file the ledger never knew needs nothing.
  if (!deleted && IsAbsent(*abs_path)) {
    if (!store_.Ledger().GetSyncMapByPath(item)) {
      logger::Debug("[watcher] 文件已不存在且账本无记录，跳过: {}", item);
      return;
    }
    logger::Info("[watcher] 文件已不存在，按删除处理: {}", item);
    deleted = true;
  }

  // Empty files are not registered, unless a consumer took other content of
  // the path before: emptying a file is then a change like any other.
  if (!deleted) {
    if (auto facts = filefilter::ReadContentFacts(&store_, item, *abs_path); facts && facts->empty) {
      const filefilter::Admission verdict = filefilter::Admit(item, rules, *facts);
      if (verdict != filefilter::Admission::kAdmitted) {
        logger::Info("[watcher] 空文件，跳过 Git/KB 同步: {}", item);
        return;
      }
      logger::Info("[watcher] 文件已被清空，按变更同步: {}", item);
    }
  }

  // Deletions take the fast track.
  if (deleted) {
    fastTrackDelete(item, *abs_path, modified_by, event_time);
    return;
  }

  // An unchanged content hash stops here.
  auto hash = filefilter::FileSHA256(*abs_path);
  if (!hash) {
    logger::Error("[watcher] 计算 Hash 失败 {}: {}", item, hash.error());
    return;
  }
  std::optional<recordbase::Record> existing;
  if (auto rec = store_.Ledger().GetSyncMapByPath(item)) existing = std::move(*rec);
  // A file back after its deletion was registered is registered again,
  // even with the content it had.
  if (existing) {
    const store::LedgerEntry entry = store::LedgerEntry::FromRecord(*existing);
    if (entry.file_hash == *hash && entry.git_status != store::GitStatus::kPendingDelete) {
      logger::Debug("[watcher] Hash 未变化，跳过: {}", item);
      if (collector_ != nullptr) collector_->IncHashBlocks();
      return;
    }
  }

  // Metadata and author of the new version.
  std::string file_type = FileType(item);
  FileMeta meta = StatFile(*abs_path);
  std::string author = resolveAuthorName(modified_by);

  // Rename: the content of a path whose deletion was registered just
  // before (Syncthing reports a move as the old path's deletion first).
  std::string old_path;
  if (action == store::kActionAdded || action == store::kActionModified) {
    old_path = findRenameSource(root, *hash, item);
    if (!old_path.empty()) {
      logger::Info("[watcher] 检测到重命名: {} → {}", old_path, item);
      auto renamed = store_.Ledger().ApplyRename(old_path, item, *hash, file_type, meta.size, modified_by, author);
      if (!renamed) {
        logger::Error("[watcher] 账本重命名登记失败 {}: {}", item, renamed.error());
        return;
      }
      action = std::string(store::kActionRenamed);
    }
  }

  // Another device's staged version is committed before it is replaced.
  if (existing && gitman_ != nullptr) {
    gitman_->HandleFileHandoffBeforeLedger(item, modified_by, action, *existing);
  }

  // Registration in the ledger.
  if (old_path.empty()) {
    auto reg = store_.Ledger().RegisterFileChange(item, *hash, file_type, meta.size, modified_by, author, action,
                                         meta.mod_time);
    if (!reg) {
      logger::Error("[watcher] 账本登记失败 {}: {}", item, reg.error());
      return;
    }
    if (!reg->changed) {
      auto again = store_.Ledger().GetLedgerEntry(item);
      if (!again || !IsPendingState(again->git_status)) return;
    }
  }

  // A move replaces the old path's deletion.
  if (!old_path.empty()) {
    finishRename(old_path, item, *hash, modified_by);
    return;
  }

  // Staging for git and the Open WebUI task.
  if (gitman_ != nullptr) gitman_->StageFileAfterLedger(item, action);
  if (worker_ != nullptr) {
    worker_->EnqueueFromWatcher(worker::Task{item, "", action, *hash, true, false});
  }
}

// Deletions are registered once: a deletion whose file is back on disk is
// stale (the new file has its own event), and one that is older than the
// committed state of its path was handled before the last commit.
void Watcher::fastTrackDelete(const std::string& rel_path, const std::string& abs_path,
                              const std::string& modified_by, std::optional<util::TimePoint> event_time) {
  if (IsPresent(abs_path)) {
    logger::Info("[watcher] 删除事件到达时文件仍在，跳过删除登记: {}", rel_path);
    return;
  }
  if (auto existing = store_.Ledger().GetLedgerEntry(rel_path);
      existing && existing->git_status == store::GitStatus::kCommitted && event_time) {
    const auto& committed_at = existing->git_at;
    if (committed_at && *event_time <= *committed_at) {
      logger::Debug("[watcher] 删除早于已提交状态，跳过: {}", rel_path);
      return;
    }
  }
  std::string author = resolveAuthorName(modified_by);
  auto reg = store_.Ledger().RegisterFileChange(rel_path, "", "", 0, modified_by, author, store::kActionDeleted,
                                       std::nullopt);
  if (!reg) {
    logger::Error("[watcher] 删除账本登记失败 {}: {}", rel_path, reg.error());
    return;
  }
  scheduleDeleteOrMoveSync(rel_path, "", store::kActionDeleted, "");
}

// The most recent path whose deletion was registered within the rename
// window (sync_urgent_stable_sec) with this content and that is still gone
// from disk; "" when there is none. Committed deletions never qualify.
std::string Watcher::findRenameSource(const std::string& root, const std::string& file_hash,
                                      const std::string& rel_path) {
  int window = store_.Settings().CurrentSettings()->sync_urgent_stable_sec;
  if (window <= 0) window = 60;
  auto sources = store_.Ledger().FindRenameSources(file_hash, rel_path, util::Now() - std::chrono::seconds(window));
  if (!sources) {
    logger::Warn("[watcher] 查询重命名来源失败 {}: {}", rel_path, sources.error());
    return "";
  }
  for (const store::LedgerEntry& source : store::ToLedgerEntries(*sources)) {
    const std::string& candidate = source.rel_path;
    auto candidate_abs = libraryPath(root, candidate);
    if (candidate_abs && IsAbsent(*candidate_abs)) return candidate;
    logger::Debug("[watcher] 内容与 {} 相同但原文件仍在，按新文件登记: {}", candidate, rel_path);
  }
  return "";
}

// The old path's urgent deletions give way to one rename: git records the
// move, and Open WebUI gets one debounced "renamed" task for the new path.
void Watcher::finishRename(const std::string& old_path, const std::string& rel_path,
                           const std::string& file_hash, const std::string& modified_by) {
  if (gitman_ != nullptr) {
    gitman_->CancelScheduledCommit(old_path);
    gitman_->CancelUrgentCommit(old_path);
    gitman_->StageRenameAfterLedger(old_path, rel_path, modified_by);
  }
  if (worker_ != nullptr) {
    worker_->CancelUrgentOWUI(old_path);
    worker_->CancelOWUIDebounced(rel_path, old_path);
    worker_->EnqueueFromWatcher(
        worker::Task{rel_path, old_path, std::string(store::kActionRenamed), file_hash, true, false});
  }
  logger::Info("[watcher] 重命名登记完成，旧路径的紧急删除已取消: {} → {}", old_path, rel_path);
}

void Watcher::scheduleDeleteOrMoveSync(const std::string& rel_path, const std::string& old_path,
                                       std::string_view action, const std::string& file_hash) {
  int seconds = store_.Settings().CurrentSettings()->sync_urgent_stable_sec;
  if (seconds <= 0) seconds = 60;
  if (gitman_ != nullptr) {
    gitman_->CancelScheduledCommit(rel_path);
    if (!old_path.empty()) gitman_->CancelScheduledCommit(old_path);
  }
  if (worker_ != nullptr) {
    worker_->CancelOWUIDebounced(rel_path, old_path);
    worker_->EnqueueUrgentOWUIFromWatcher(std::chrono::seconds(seconds),
                                          worker::Task{rel_path, old_path, std::string(action), file_hash, true, false});
  }
}

}  // namespace lorvane::watcher
