// One finished item: from Syncthing's event to the ledger, git and the
// Open WebUI task; deletions take the fast track.
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "filefilter/filecheck.h"
#include "filefilter/filefilter.h"
#include "filefilter/hashutil.h"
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

bool IsPendingState(std::string_view git_status) {
  return git_status == store::kGitPending || git_status == store::kGitFailed ||
         git_status == store::kGitPendingDelete;
}

bool IsWithin(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // trailing separator of the root
    if (q == p.end() || *r != *q) return false;
  }
  return q != p.end();
}

}  // namespace

// Item paths come from outside: only plain relative paths that stay inside
// the library, also after following symbolic links, are accepted.
util::Result<std::string> Watcher::libraryPath(const std::string& root, const std::string& item) {
  if (item.empty()) return util::Fail("empty path", util::ErrorKind::kInvalid);
  if (item.front() == '/' || item.front() == '\\' ||
      (item.size() > 1 && item[1] == ':' && std::isalpha(static_cast<unsigned char>(item[0])))) {
    return util::Fail("absolute path", util::ErrorKind::kInvalid);
  }
  size_t start = 0;
  while (start <= item.size()) {
    size_t end = item.find_first_of("/\\", start);
    if (end == std::string::npos) end = item.size();
    if (std::string_view(item).substr(start, end - start) == "..") {
      return util::Fail("path climbs out of the library", util::ErrorKind::kInvalid);
    }
    start = end + 1;
  }
  auto joined = filefilter::JoinLibraryPath(root, item);
  if (!joined) return util::Fail(joined.error());
  std::error_code ec;
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return util::Fail(util::Errorf(util::ErrorKind::kIO, "resolve library root: {}", ec.message()));
  fs::path real = fs::weakly_canonical(*joined, ec);
  if (ec) return util::Fail(util::Errorf(util::ErrorKind::kIO, "resolve path: {}", ec.message()));
  if (!IsWithin(real_root, real)) {
    return util::Fail("path leads outside the library through a symbolic link", util::ErrorKind::kInvalid);
  }
  return *joined;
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

void Watcher::handleItemFinished(const ItemFinishedData& data) {
  // 1. Failed transfers and anything but files change nothing.
  if (!data.error.empty() || data.type != "file") return;
  const std::string& item = data.item;

  // 2. Settings at the time of use.
  if (auto regex = store_.GetSetting("file_filter_regex")) filter_regex_ = *regex;
  auto ignore = store_.GetSetting("file_ignore_list");
  std::string ignore_list = ignore ? *ignore : "";
  std::string root = store_.GetSettingWithDefault("raw_docs_path", "/data/raw_docs");

  auto abs_path = libraryPath(root, item);
  if (!abs_path) {
    m_refused_paths_.fetch_add(1);
    logger::Warn("[watcher] 拒绝库外路径: {} ({})", item, abs_path.error());
    return;
  }

  // 3. Path rules.
  if (filefilter::ShouldFilterWithIgnore(item, filter_regex_, ignore_list)) {
    logger::Debug("[watcher] 过滤文件: {}", item);
    return;
  }

  // 4. Who made it, and the ledger action.
  std::string modified_by = data.modified_by.empty() ? lookupModifiedBy(data.folder, item) : data.modified_by;
  std::string action(MapAction(data.action));
  logger::Info("[watcher] 检测到文件变更: {} (by: {}, action: {})", item, modified_by, action);

  // 5. Only Markdown content goes on; deletions of any file do.
  bool deleted = action == store::kActionDeleted;
  if (!deleted && !filefilter::IsMDSyncPath(item)) {
    logger::Debug("[watcher] 非 .md 文件，忽略: {}", item);
    return;
  }

  // 7. Empty files are never registered.
  if (!deleted) {
    auto empty = filefilter::IsContentEmpty(*abs_path);
    if (empty && *empty) {
      logger::Info("[watcher] 空文件，跳过 Git/KB 同步: {}", item);
      return;
    }
  }

  // 8. Deletions.
  if (deleted) {
    fastTrackDelete(item, modified_by);
    return;
  }

  // 9-10. Content hash; an unchanged hash stops here.
  auto hash = filefilter::FileSHA256(*abs_path);
  if (!hash) {
    logger::Error("[watcher] 计算 Hash 失败 {}: {}", item, hash.error());
    return;
  }
  std::optional<recordbase::Record> existing;
  if (auto rec = store_.GetSyncMapByPath(item)) existing = std::move(*rec);
  if (existing && existing->GetString("file_hash") == *hash) {
    logger::Debug("[watcher] Hash 未变化，跳过: {}", item);
    if (collector_ != nullptr) collector_->IncHashBlocks();
    return;
  }

  // 11. Metadata and author.
  std::string file_type = FileType(item);
  FileMeta meta = StatFile(*abs_path);
  std::string author = resolveAuthorName(modified_by);

  // 12. Rename: the same content under another ledger path that is gone
  // from disk. When that path is still there this is a copy, not a move.
  std::string old_path;
  if (action == store::kActionAdded || action == store::kActionModified) {
    auto other = store_.FindSyncMapByHashExcept(*hash, item);
    if (other && other->has_value()) {
      std::string candidate = (*other)->GetString("rel_path");
      auto candidate_abs = libraryPath(root, candidate);
      std::error_code ec;
      bool still_there = candidate_abs && fs::exists(fs::symlink_status(*candidate_abs, ec));
      if (still_there) {
        logger::Debug("[watcher] 内容与 {} 相同但原文件仍在，按新文件登记: {}", candidate, item);
      } else {
        logger::Info("[watcher] 检测到重命名: {} → {}", candidate, item);
        auto renamed = store_.ApplyRename(candidate, item, *hash, file_type, meta.size, modified_by, author);
        if (!renamed) {
          logger::Error("[watcher] 账本重命名登记失败 {}: {}", item, renamed.error());
          return;
        }
        action = std::string(store::kActionRenamed);
        old_path = std::move(candidate);
      }
    }
  }

  // 13. Hand-off of another device's staged version.
  if (existing && gitman_ != nullptr) {
    gitman_->HandleFileHandoffBeforeLedger(item, modified_by, action, *existing);
  }

  // 14. Registration.
  if (old_path.empty()) {
    auto reg = store_.RegisterFileChange(item, *hash, file_type, meta.size, modified_by, author, action,
                                         meta.mod_time);
    if (!reg) {
      logger::Error("[watcher] 账本登记失败 {}: {}", item, reg.error());
      return;
    }
    if (!reg->changed) {
      auto again = store_.GetSyncMapByPath(item);
      if (!again || !IsPendingState(again->GetString("git_status"))) return;
    }
  }

  // 15. A rename with unchanged content needs no new upload.
  if (!old_path.empty()) {
    logger::Info("[watcher] 重命名且内容哈希不变，跳过 OWUI/LR 同步: {} → {}", old_path, item);
    return;
  }

  // 16-17. Staging and the Open WebUI task.
  if (gitman_ != nullptr) gitman_->StageFileAfterLedger(item, action);
  if (worker_ != nullptr) {
    worker_->EnqueueFromWatcher(worker::Task{item, "", action, *hash, true, false});
  }
}

void Watcher::fastTrackDelete(const std::string& rel_path, const std::string& modified_by) {
  std::string author = resolveAuthorName(modified_by);
  auto reg = store_.RegisterFileChange(rel_path, "", "", 0, modified_by, author, store::kActionDeleted,
                                       std::nullopt);
  if (!reg) {
    logger::Error("[watcher] 删除账本登记失败 {}: {}", rel_path, reg.error());
    return;
  }
  scheduleDeleteOrMoveSync(rel_path, "", store::kActionDeleted, "");
}

void Watcher::scheduleDeleteOrMoveSync(const std::string& rel_path, const std::string& old_path,
                                       std::string_view action, const std::string& file_hash) {
  int seconds = store_.GetSettingInt("sync_urgent_stable_sec", 60);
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
