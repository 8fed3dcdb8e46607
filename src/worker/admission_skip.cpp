/*
 * Reads the path settings a sync task is judged by and turns a stopping verdict into one log line
 * followed by its ledger effect. The log line comes first, so the reason for a skip is on record
 * even without a store or when the ledger write fails.
 */
#include "worker/admission_skip.h"

#include "filefilter/admission_ledger.h"
#include "logger/logger.h"

namespace lorvane::worker {

SyncPathSettings ReadSyncPathSettings(store::Store* store) {
  SyncPathSettings s;
  if (store == nullptr) return s;
  const auto settings = store->Settings().CurrentSettings();
  s.filter_regex = settings->file_filter_regex;
  s.ignore_list = settings->file_ignore_list;
  return s;
}

void SkipForVerdict(store::Store* store, std::string_view rel_path, filefilter::Admission verdict) {
  using filefilter::Admission;
  switch (verdict) {
    case Admission::kAdmitted:
      return;
    case Admission::kInternal:
      logger::Debug("[worker] 过滤文件，跳过同步: {}", rel_path);
      break;
    case Admission::kIgnored:
      logger::Info("[worker] 命中忽略清单，跳过同步: {}", rel_path);
      break;
    case Admission::kNotMarkdown:
      logger::Info("[worker] 非 .md 文件，跳过同步: {}", rel_path);
      break;
    case Admission::kEmpty:
      logger::Info("[worker] 空文件，跳过 Git/KB 同步: {}", rel_path);
      break;
  }
  if (store == nullptr) return;
  auto done = filefilter::ApplyAdmissionToLedger(*store, rel_path, verdict);
  if (done) return;
  // A failed ledger write leaves the skip in force. It is a warning for kIgnored, where a record
  // that should go stays behind, and a debug line for the other verdicts.
  if (verdict == Admission::kIgnored) {
    logger::Warn("[worker] 删除账本记录失败 {}: {}", rel_path, done.error());
  } else {
    logger::Debug("[worker] 账本更新失败 {} ({}): {}", rel_path, filefilter::AdmissionName(verdict), done.error());
  }
}

}  // namespace lorvane::worker
