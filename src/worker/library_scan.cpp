// The library scan: the ledger's content fields brought up to date from the
// library folder, orphaned records handed on.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filefilter/admission.h"
#include "filefilter/filefilter.h"
#include "filefilter/library_root.h"
#include "filefilter/library_walk.h"
#include "logger/logger.h"
#include "util/bounded_queue.h"
#include "util/strings.h"
#include "worker/worker.h"

namespace lorvane::worker {
namespace {

// Ledger registrations per write transaction: the first batch is small, so
// that the first records are stored soon after the scan starts, and each
// next one twice the size up to the largest, because every commit rewrites
// the index pages its records touched. At most kBatchesAhead batches wait
// for the writer.
constexpr size_t kFirstScanBatch = 512;
constexpr size_t kLargestScanBatch = 4096;
constexpr size_t kBatchesAhead = 2;

// Registers the scan's batches on a thread of its own, so that the ledger
// writes overlap the reading of the next files. Used by one scan.
class ScanLedgerWriter {
 public:
  explicit ScanLedgerWriter(store::Store& st) : st_(st), thread_([this] { run(); }) {}
  ~ScanLedgerWriter() {
    queue_.Close();
    if (thread_.joinable()) thread_.join();
  }
  ScanLedgerWriter(const ScanLedgerWriter&) = delete;
  ScanLedgerWriter& operator=(const ScanLedgerWriter&) = delete;

  // Queues a batch, waiting while kBatchesAhead are waiting already.
  void Add(std::vector<store::LibraryScanEntry> batch) { queue_.Push(std::move(batch)); }

  // Waits until every batch is registered and adds their figures and
  // errors to result.
  void Finish(LibraryScanResult& result) {
    queue_.Close();
    if (thread_.joinable()) thread_.join();
    result.ledger_created += figures_.ledger_created;
    result.ledger_updated += figures_.ledger_updated;
    result.hash_changed += figures_.hash_changed;
    result.unchanged += figures_.unchanged;
    for (std::string& e : figures_.errors) result.errors.push_back(std::move(e));
    figures_.errors.clear();
  }

 private:
  void run() {
    while (auto batch = queue_.Pop()) {
      auto outcomes = st_.Ledger().ApplyLibraryScanBatch(*batch);
      for (size_t i = 0; i < batch->size(); ++i) {
        const util::Result<store::LibraryScanOutcome>* one = outcomes ? &(*outcomes)[i] : nullptr;
        if (one == nullptr || !one->has_value()) {
          figures_.errors.push_back(
              fmt::format("账本 {}: {}", (*batch)[i].rel_path, one == nullptr ? outcomes.error() : one->error()));
          continue;
        }
        ++((*one)->is_new ? figures_.ledger_created : figures_.ledger_updated);
        ++((*one)->changed ? figures_.hash_changed : figures_.unchanged);
      }
    }
  }

  store::Store& st_;
  util::BoundedQueue<std::vector<store::LibraryScanEntry>> queue_{kBatchesAhead};
  LibraryScanResult figures_;  // written by the thread only, read after the join
  std::thread thread_;         // last: starts once the members above exist
};

}  // namespace

nlohmann::ordered_json LibraryScanResult::ToJson() const {
  nlohmann::ordered_json j;
  j["scanned"] = scanned;
  j["md_files"] = md_files;
  j["other_files"] = other_files;
  j["empty_skipped"] = empty_skipped;
  j["filter_skipped"] = filter_skipped;
  j["ledger_created"] = ledger_created;
  j["ledger_updated"] = ledger_updated;
  j["hash_changed"] = hash_changed;
  j["unchanged"] = unchanged;
  j["ledger_orphan"] = ledger_orphan;
  j["orphans_processed"] = orphans_processed;
  j["total_bytes"] = total_bytes;
  j["hash_errors"] = hash_errors;
  if (!errors.empty()) j["errors"] = errors;
  j["message"] = message;
  return j;
}

util::Result<LibraryScanResult> Worker::RunLibraryScan(std::string_view root_in, LibraryScanResult* partial) {
  if (store_ == nullptr) return util::Fail("账本未就绪");
  if (library_ != nullptr && !library_->Available()) return util::Fail(library_->UnavailableError());
  const std::string trimmed = util::TrimSpaceCopy(root_in);
  if (trimmed.empty()) return util::Fail("文件库路径未配置");
  const std::string root = std::filesystem::path(trimmed).lexically_normal().string();
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    util::Error cause = ec ? util::Error(fmt::format("stat {}: {}", root, ec.message()), util::ErrorKind::kNotFound)
                           : util::Error(fmt::format("{}: not a directory", root), util::ErrorKind::kInvalid);
    return util::Fail(util::Wrapf(cause, "文件库不可访问"));
  }
  const auto settings = store_->Settings().CurrentSettings();
  const std::string& filter = settings->file_filter_regex;
  const std::string& ignore = settings->file_ignore_list;
  const filefilter::PathRules rules{filter, ignore};
  // A root that cannot be listed fails here, before the ledger is touched.
  auto listing = filefilter::WalkLibrary(root, rules);
  if (!listing) return util::Fail(util::Wrapf(listing.error(), "文件库不可访问"));

  LibraryScanResult result;
  result.errors = listing->errors;
  result.filter_skipped = static_cast<int>(listing->excluded);
  std::set<std::string, std::less<>> seen;
  ProgressBoard::Run progress;
  if (progress_ != nullptr) {
    progress = progress_->Begin("library_scan", "文件库扫描", static_cast<int64_t>(listing->files.size()));
  }

  logger::Info("[library-scan] 开始扫描: {} 个文件", listing->files.size());
  ScanLedgerWriter writer(*store_);
  std::vector<store::LibraryScanEntry> batch;
  size_t batch_size = kFirstScanBatch;
  batch.reserve(batch_size);
  auto flush = [&] {
    if (batch.empty()) return;
    writer.Add(std::move(batch));
    batch.clear();
    batch_size = std::min(kLargestScanBatch, 2 * batch_size);
    batch.reserve(batch_size);
  };

  filefilter::LibraryReader reader(root, *listing);
  for (size_t i = 0; i < listing->files.size(); ++i, progress.Advance()) {
    const std::string& rel = listing->files[i].rel_path;
    const bool md = listing->files[i].markdown();
    auto content = reader.Read(i);
    if (!content) {
      ++result.hash_errors;
      result.errors.push_back(fmt::format("{}: {}", rel, content.error()));
      continue;
    }
    ++result.scanned;
    ++(md ? result.md_files : result.other_files);
    if (content->empty) {
      ++result.empty_skipped;
      continue;
    }
    result.total_bytes += content->size;
    seen.insert(rel);
    if (!md) continue;
    batch.push_back({rel, std::move(content->sha256), filefilter::ExtensionOf(rel), content->size, content->mtime});
    if (batch.size() >= batch_size) flush();
  }
  flush();
  writer.Finish(result);

  // Orphans: records whose file was not seen. What lies below a folder that
  // could not be read is unknown, not gone, and is left alone.
  bool clients_refreshed = false;
  std::vector<std::string> missing;  // counted before any is registered
  auto orphans = store_->Ledger().ForEachLedgerEntry([&](const store::LedgerEntry& r) {
    const std::string& path = r.rel_path;
    if (path.empty() || seen.count(path) || filefilter::BelowUnreadDir(*listing, path)) return;
    ++result.ledger_orphan;
    if (filefilter::ShouldIgnore(path, ignore)) {
      if (!clients_refreshed) RefreshAPIClients();
      clients_refreshed = true;
      SuffixCleanupResult removed;
      if (removeFromEngines(r, removed)) {
        (void)store_->Ledger().DeleteSyncMapRecord(path);
      } else {
        for (std::string& e : removed.errors) result.errors.push_back(std::move(e));
      }
    } else if (r.git_status != store::GitStatus::kPendingDelete &&
               !(r.git_status == store::GitStatus::kCommitted && store::IsSyncMapLedgerDeleted(r))) {
      // A deletion already registered (or committed) needs nothing more; one
      // lost to a failed commit is registered again.
      missing.push_back(path);
    }
    ++result.orphans_processed;
  });
  if (!orphans) logger::Warn("[library-scan] 读取账本失败，跳过孤儿清理: {}", orphans.error());
  // The deletions found are counted first, so a burst is held whole.
  if (!missing.empty()) {
    (void)store_->Ledger().PrepareDeletionBatch(static_cast<int64_t>(missing.size()));
    for (const std::string& path : missing) ProcessDiskMissing(path);
  }

  result.message = fmt::format(
      "扫描完成：共 {} 个文件（.md {}，其它 {}），账本新增 {}、更新 {}，哈希变化 {}，未变 {}，账本孤儿 {}（已排队清理 {}）",
      result.scanned, result.md_files, result.other_files, result.ledger_created, result.ledger_updated,
      result.hash_changed, result.unchanged, result.ledger_orphan, result.orphans_processed);
  logger::Info("[library-scan] {}", result.message);
  if (partial != nullptr) *partial = result;
  return result;
}

}  // namespace lorvane::worker
