// The two prunings of the knowledge bases: documents matched by the ignore
// list, and documents that are not Markdown sync paths.
#include "logger/logger.h"
#include "worker/worker.h"

namespace lorvane::worker {

nlohmann::ordered_json SuffixCleanupResult::ToJson() const {
  nlohmann::ordered_json j;
  j["git_removed"] = git_removed;
  j["owui_removed"] = owui_removed;
  j["lr_removed"] = lr_removed;
  j["ledger_pruned"] = ledger_pruned;
  if (!errors.empty()) j["errors"] = errors;
  j["message"] = message;
  return j;
}

util::Result<SuffixCleanupResult> Worker::PruneIgnoredFromKB(std::string_view, SuffixCleanupResult*) {
  return util::Fail("忽略清单清理尚未实现");
}

util::Result<SuffixCleanupResult> Worker::PruneNonMDFromKB(SuffixCleanupResult*) {
  return util::Fail("后缀整理尚未实现");
}

void Worker::pruneIgnoredBeforeBulkRun(std::string_view ignore_list) {
  auto r = PruneIgnoredFromKB(ignore_list);
  if (!r) {
    logger::Warn("[owui-ops] 忽略清单清理失败: {}", r.error());
  } else if (r->ledger_pruned > 0) {
    logger::Info("[owui-ops] {}", r->message);
  }
}

}  // namespace lorvane::worker
