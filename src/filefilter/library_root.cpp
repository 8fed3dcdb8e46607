/*
 * Judges whether the document library can be relied on now and, from that, whether a deletion may
 * go ahead. check() inspects the disk and returns a reason, empty when all is well; noteState()
 * compares it with the state last reported, so that logs and the alert appear on changes only.
 * UnavailableReason runs both, and the other availability answers are built on it. CheckDeletion
 * starts from that answer, and RegisterReturnedFile serves the case where the file is back.
 * marker_seen_ is loaded from the settings at construction and afterwards only turns from false to
 * true.
 */
#include "filefilter/library_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "filefilter/hashutil.h"
#include "filefilter/library_path.h"
#include "logger/logger.h"
#include "store/store.h"
#include "util/clean_path.h"
#include "util/strings.h"

namespace lorvane::filefilter {

namespace {

// Internal setting: the marker was seen in the root once.
constexpr std::string_view kMarkerSeenKey = "_library_marker_seen";


// Uses lstat, so a dangling link counts as existing; a failure of another kind, such as a denied
// folder, reads as absent.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

LibraryRoot::LibraryRoot(std::string path, store::Store* store)
    : path_(util::CleanPath(util::TrimSpaceCopy(path))), store_(store) {
  if (store_ != nullptr) {
    auto seen = store_->Settings().GetSetting(kMarkerSeenKey);
    marker_seen_ = seen && *seen == "1";
  }
}

bool LibraryRoot::PrepareAtStart() {
  if (!Exists(path_) && store_ != nullptr) {
    auto records = store_->Ledger().CountSyncMapRecords();
    // With records in the ledger, a fresh empty folder could pass check() while the recorded files
    // looked deleted. A count that fails creates nothing either.
    if (records && *records == 0) {
      std::error_code ec;
      std::filesystem::create_directories(path_, ec);
      if (ec) {
        logger::Warn("[main] 创建文档根目录失败 {}: {}", path_, ec.message());
      } else {
        logger::Info("[main] 首次启动，已创建文档根目录: {}", path_);
      }
    } else {
      logger::Error("[main] 文档根目录不存在且账本已有记录，不创建、不初始化: {}", path_);
    }
  }
  // Looks at the disk again, so a folder that could not be created is reported as unavailable from
  // here.
  return Available();
}

std::string LibraryRoot::check() const {
  // "." is treated as unconfigured too, so the working directory never becomes the library by
  // accident.
  if (path_.empty() || path_ == ".") return "未配置文档根目录";
  struct stat st{};
  // Follows links, unlike Exists, so the root may be a link to a folder.
  if (::stat(path_.c_str(), &st) != 0) {
    return errno == ENOENT ? std::string("目录不存在") : fmt::format("无法访问: {}", std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return "不是目录";
  const bool marker = Exists(path_ + "/" + std::string(kMarkerName));
  if (marker) {
    // exchange returns the old value, so when several threads see the marker first, one of them
    // writes the setting. The constructor reads it back after a restart.
    if (!marker_seen_.exchange(true) && store_ != nullptr) {
      (void)store_->Settings().UpsertSetting(kMarkerSeenKey, "1", "path", "文档根目录曾出现 Syncthing 标记 .stfolder");
    }
    return "";
  }
  // A root where the marker was never seen stays available without it; the same absence after a
  // sighting makes the library unavailable.
  if (marker_seen_) return "Syncthing 标记 .stfolder 已消失（卷未挂载或目录被清空）";
  return "";
}

// Successive reasons "", "x", "x", "" give a debug line, an error with an alert, nothing, and a
// recovery line. A reason that changes while the library stays unavailable is not reported again.
// The lock is held across the store call, so creating an alert must not call back into the
// availability checks: the mutex is not recursive.
void LibraryRoot::noteState(const std::string& reason) const {
  std::lock_guard<std::mutex> lock(mu_);
  const bool was_checked = checked_;
  checked_ = true;
  if (!reason.empty()) {
    if (reported_unavailable_) return;
    reported_unavailable_ = true;
    logger::Error("[library] 文档库不可用，暂停一切删除、提交与扫描: {}（{}）", path_, reason);
    if (store_ != nullptr) {
      (void)store_->Alerts().CreateAlert("", store::kTargetSystem, store::kAlertAPIBreak, store::kSeverityCritical,
                                fmt::format("文档库不可用: {}（{}）；已暂停删除、提交、扫描与对账", path_, reason));
    }
    return;
  }
  if (reported_unavailable_) {
    reported_unavailable_ = false;
    logger::Info("[library] 文档库已恢复可用: {}", path_);
  } else if (!was_checked) {
    logger::Debug("[library] 文档库可用: {}", path_);
  }
}

std::string LibraryRoot::UnavailableReason() const {
  std::string reason = check();
  noteState(reason);
  return reason;
}

bool LibraryRoot::Available() const { return UnavailableReason().empty(); }

util::Error LibraryRoot::UnavailableError() const {
  std::string reason = UnavailableReason();
  // The library may have come back since the caller's own check; the error still needs a text.
  if (reason.empty()) reason = "不可用";
  return util::Errorf(util::ErrorKind::kConflict, "文档库不可用: {}（{}）", path_, reason);
}

// A root that cannot be opened gives true as well, since the resolver reports it as kIO, so an
// absent volume does not make files look gone.
bool LibraryRoot::Holds(std::string_view rel) const {
  auto resolved = ResolveLibraryPath(path_, util::TrimSpace(rel));
  // Anything that cannot be looked at (a link, an unreadable folder) is
  // taken as present: only a file known to be gone may be deleted.
  if (!resolved) return !resolved.error().Is(util::ErrorKind::kInvalid);
  return resolved->exists;
}

// The order matters: without the library a look at the disk proves nothing, and a held record
// stays held even when its file is back.
DeletionCheck LibraryRoot::CheckDeletion(std::string_view rel) const {
  if (!Available()) return DeletionCheck::kUnavailable;
  if (store_ != nullptr) {
    auto rec = store_->Ledger().GetSyncMapByPath(util::TrimSpace(rel));
    if (rec && store::IsDeletionHeld(*rec)) return DeletionCheck::kHeld;
  }
  return Holds(rel) ? DeletionCheck::kFileBack : DeletionCheck::kProceed;
}

bool LibraryRoot::RegisterReturnedFile(std::string_view rel_in) const {
  if (store_ == nullptr) return false;
  const std::string rel = util::TrimSpaceCopy(rel_in);
  auto file = LibraryFilePath(path_, rel);
  if (!file) return false;
  // Fails for anything but a regular file, so a folder that came back under this name is not
  // registered.
  auto hash = FileSHA256(*file);
  if (!hash) {
    logger::Warn("[library] 读取回到磁盘的文件失败 {}: {}", rel, hash.error());
    return false;
  }
  struct stat st{};
  int64_t size = 0;
  std::optional<util::TimePoint> mtime;
  // If the file vanishes after hashing, it is still registered, with size 0 and no time.
  if (::stat(file->c_str(), &st) == 0) {
    size = st.st_size;
    mtime = util::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
            std::chrono::duration_cast<util::TimePoint::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }
  auto reg = store_->Ledger().RegisterFileChange(rel, *hash, "", size, "", "", store::kActionModified, mtime);
  if (!reg) {
    logger::Warn("[library] 回到磁盘的文件登记失败 {}: {}", rel, reg.error());
    return false;
  }
  logger::Info("[library] 删除待执行但文件已回到磁盘，按变更登记: {}", rel);
  return true;
}

}  // namespace lorvane::filefilter
