// The library scan: the ledger's content fields brought up to date from the
// library folder, orphaned records handed on.
#include "logger/logger.h"
#include "worker/worker.h"

namespace lorvane::worker {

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

util::Result<LibraryScanResult> Worker::RunLibraryScan(std::string_view, LibraryScanResult*) {
  return util::Fail("文件库扫描尚未实现");
}

}  // namespace lorvane::worker
