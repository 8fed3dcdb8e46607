// The deletion guard: a burst of deletions is held in the ledger (git
// "pending_delete" with delete_held set) until an operator restores or
// releases it.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "logger/logger.h"
#include "store/deletion_guard.h"
#include "store/ledger_internal.h"
#include "store/store.h"
#include "util/strings.h"

namespace lorvane::store {

using namespace ledger_internal;

namespace {

// The guard counts deletions registered after this time (an operator's
// last decision), within the burst window.
constexpr std::string_view kGuardSinceKey = "_deletion_guard_since";

// A rename's old path is tombstoned with both engines "deleted" at once (its
// content lives on under the new path): it is no deletion of a document, so
// a folder rename, which Syncthing reports as deletions followed by the
// renamed files, does not count towards a burst, nor is it held.
constexpr std::string_view kRecentDeletionsWhere =
    R"(+"git_status" = 'pending_delete' AND "git_at" >= ?)"
    R"( AND NOT (+"owui_status" = 'deleted' AND +"lr_status" = 'deleted'))";
// Records for files on disk: neither awaiting nor done with a deletion (a
// committed deletion leaves git_hash empty).
constexpr std::string_view kLiveWhere =
    R"(+"git_status" != 'pending_delete' AND NOT (+"owui_status" = 'deleted' AND +"lr_status" = 'deleted'))"
    R"( AND NOT (+"git_status" = 'committed' AND "git_hash" = ''))";
constexpr std::string_view kHeldFilter = "delete_held = true";

}  // namespace

bool IsDeletionBurst(int64_t deletions, int64_t live_before, const DeletionGuardSettings& guard) {
  if (guard.min_files <= 0 || deletions < guard.min_files) return false;
  const double share = guard.ratio * static_cast<double>(std::max<int64_t>(live_before, 0));
  return static_cast<double>(deletions) >= share;
}

DeletionGuardSettings ParseDeletionGuardSettings(const std::string& min_files, const std::string& ratio) {
  DeletionGuardSettings out;
  const std::string n = util::TrimSpaceCopy(min_files);
  int64_t parsed_n = 0;
  auto [end_n, ec_n] = std::from_chars(n.data(), n.data() + n.size(), parsed_n);
  if (!n.empty() && ec_n == std::errc() && end_n == n.data() + n.size() && parsed_n >= 0) out.min_files = parsed_n;
  const std::string r = util::TrimSpaceCopy(ratio);
  double parsed_r = 0;
  auto [end_r, ec_r] = std::from_chars(r.data(), r.data() + r.size(), parsed_r);
  if (!r.empty() && ec_r == std::errc() && end_r == r.data() + r.size() && std::isfinite(parsed_r) &&
      parsed_r >= 0 && parsed_r <= 1) {
    out.ratio = parsed_r;
  }
  return out;
}

bool IsDeletionHeld(const Record& r) { return r.GetBool("delete_held"); }

DeletionGuardSettings LedgerStore::GetDeletionGuardSettings() {
  const auto settings = settings_.CurrentSettings();
  return ParseDeletionGuardSettings(settings->deletion_guard_min_files, settings->deletion_guard_ratio);
}

util::TimePoint LedgerStore::deletionWindowStart() {
  util::TimePoint since = util::Now() - kDeletionBurstWindow;
  auto decided = settings_.GetSetting(kGuardSinceKey);
  if (decided && !decided->empty()) {
    if (auto t = util::ParseStoreTime(*decided); t && *t > since) since = *t;
  }
  return since;
}

// Whether a deletion registered now is held; tripped tells that this one
// starts the hold. Runs inside the caller's write transaction.
bool LedgerStore::holdNextDeletion(int64_t incoming, bool* tripped) {
  *tripped = false;
  const DeletionGuardSettings guard = GetDeletionGuardSettings();
  if (guard.min_files <= 0) return false;
  if (deletion_batch_armed_.load()) return true;
  if (auto held = App().CountRecords(kFileSyncMap, kHeldFilter); held && *held > 0) return true;
  const std::string since = util::FormatStoreTime(deletionWindowStart());
  auto recent = App().CountRecordsBySql(kFileSyncMap, kRecentDeletionsWhere, {since});
  if (!recent) return false;
  // Below the minimum no share makes a burst: the count of live records, a
  // read of the whole ledger, is left out.
  if (*recent + incoming < guard.min_files) return false;
  auto live = App().CountRecordsBySql(kFileSyncMap, kLiveWhere);
  if (!live) return false;
  if (!IsDeletionBurst(*recent + incoming, *live + *recent, guard)) return false;
  *tripped = true;
  return true;
}

// Holds every deletion of the window not carried out yet and raises the
// one alert of the burst; incoming counts deletions about to be registered.
// Runs inside the caller's write transaction.
void LedgerStore::holdBurst(int64_t incoming) {
  const std::string since = util::FormatStoreTime(deletionWindowStart());
  auto recent = App().FindRecordsBySql(kFileSyncMap, kRecentDeletionsWhere, "rel_path", 0, {since});
  int64_t count = incoming;
  if (recent) {
    for (Record& r : *recent) {
      if (IsDeletionHeld(r)) {
        ++count;
        continue;
      }
      r.SetBool("delete_held", true);
      if (auto saved = App().Save(r); saved) ++count;
    }
  }
  logger::Error("[store] 删除保护已触发：短时间内登记删除 {} 个文件，删除已暂缓，等待运维恢复或放行", count);
  (void)CreateAlert("", kTargetSystem, kAlertAPIBreak, kSeverityCritical,
                    fmt::format("删除保护：10 分钟内登记删除 {} 个文件，已暂缓（不提交 Git、不清理知识库），"
                                "请在「手动操作」页恢复或放行",
                                count));
}

bool LedgerStore::PrepareDeletionBatch(int64_t count) {
  if (count <= 0) return false;
  auto tx = App().BeginTransaction();
  if (!tx) return false;
  bool tripped = false;
  const bool held = holdNextDeletion(count, &tripped);
  if (tripped) {
    deletion_batch_armed_ = true;
    holdBurst(count);
  }
  (void)tx->Commit();
  return held;
}

Status LedgerStore::GuardOrphanPurge(std::string_view operation, std::string_view engine, int64_t orphans,
                               int64_t engine_documents) {
  if (!IsDeletionBurst(orphans, engine_documents, GetDeletionGuardSettings())) return util::Ok();
  const std::string text = fmt::format(
      "删除保护：{}将清理 {} 中 {} 个文件已不在文件库的文档（共 {} 个），已拒绝执行，未删除任何文档；"
      "请检查文件库后重试",
      operation, engine, orphans, engine_documents);
  logger::Error("[store] {}", text);
  (void)CreateAlert("", kTargetSystem, kAlertAPIBreak, kSeverityCritical, text);
  return util::Fail(text);
}

Result<std::vector<Record>> LedgerStore::GetHeldDeletions() {
  return App().FindRecordsByFilter(kFileSyncMap, kHeldFilter, "rel_path", 0, 0);
}

Result<int64_t> LedgerStore::CountHeldDeletions() { return App().CountRecords(kFileSyncMap, kHeldFilter); }

Status LedgerStore::ReleaseHeldDeletion(std::string_view rel_path) {
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  if (!IsDeletionHeld(*rec)) return util::Fail("not held", util::ErrorKind::kNotFound);
  rec->SetBool("delete_held", false);
  if (auto saved = App().Save(*rec); !saved) return saved;
  return tx->Commit();
}

Result<Record> LedgerStore::RestoreHeldDeletion(std::string_view rel_path, std::string_view content_hash,
                                          int64_t file_size, std::optional<util::TimePoint> file_mod_time) {
  auto tx = App().BeginTransaction();
  if (!tx) return util::Fail(tx.error());
  auto rec = FindByPath(App(), rel_path);
  if (!rec) return util::Fail(rec.error());
  if (!IsDeletionHeld(*rec)) return util::Fail("not held", util::ErrorKind::kNotFound);
  ApplyContentMeta(*rec, content_hash, "", file_size, file_mod_time);
  rec->SetBool("delete_held", false);
  rec->Set("git_status", kGitCommitted);
  StampGitHash(*rec);
  // An engine that still holds this content needs nothing; any other
  // receives it again.
  const bool owui_holds = !rec->GetString("owui_doc_id").empty() && hashesEqual(rec->GetString("owui_hash"), content_hash);
  const bool lr_holds = !rec->GetString("lr_doc_id").empty() && hashesEqual(rec->GetString("lr_hash"), content_hash);
  rec->Set("owui_status", owui_holds ? kSyncSynced : kSyncPending);
  rec->Set("lr_status", lr_holds ? kSyncSynced : kSyncPending);
  if (auto saved = App().Save(*rec); !saved) return util::Fail(saved.error());
  return tx->Commit<Record>(std::move(*rec));
}

void LedgerStore::SettleDeletionGuard() {
  auto held = CountHeldDeletions();
  if (!held || *held > 0) return;
  deletion_batch_armed_ = false;
  (void)settings_.UpsertSetting(kGuardSinceKey, util::FormatStoreTime(util::Now()), "sync", "删除保护计数起点（运维决定后）");
}

}  // namespace lorvane::store
