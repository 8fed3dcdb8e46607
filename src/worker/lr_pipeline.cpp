// The LightRAG leg: slots, dispatch, delete, upsert, track polling, outcome
// recording, track recovery, settlement against LightRAG and the verifier.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "filefilter/filefilter.h"
#include "filefilter/library_path.h"
#include "logger/logger.h"
#include "store/ledger.h"
#include "util/strings.h"
#include "worker/lr_sync.h"

namespace lorvane::worker {
namespace {

using Clock = std::chrono::steady_clock;
using lightrag::DocDetail;
using lightrag::DocIndex;
using lightrag::Session;
using util::Error;
using util::ErrorKind;
using util::Fail;
using util::Status;

constexpr int kMaxTrackFailures = 20;
constexpr const char* kDuplicatePrefix = "LightRAG 内容与 ";

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string Upper(std::string_view s) {
  std::string out(util::TrimSpace(s));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// True when LightRAG files doc under rel_path's own names (its upload name,
// the path itself or a versioned upload name), not under another path's.
bool FiledAs(const DocDetail& doc, std::string_view rel_path) {
  return doc.file_path == lightrag::UploadName(rel_path) || doc.file_path == rel_path ||
         lightrag::IsVersionedUploadName(doc.file_path, rel_path);
}

std::optional<std::string> ReadWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

struct LRSync::PollArgs {
  std::string track;
  Clock::time_point start;
  std::string stale_id;
  Task task;
};

LRSync::LRSync(store::Store* store, stats::Collector* collector, lightrag::Client* client,
               std::string raw_docs)
    : store_(store), collector_(collector), client_(client), raw_docs_(std::move(raw_docs)) {}

LRSync::~LRSync() { Stop(); }

void LRSync::Stop() {
  stop_.Raise();
  stopped_ = true;
  // The pool is stopped (its threads joined) without slots_mu_ held: a job
  // still running may reach Pool() on its way out.
  SlotPool* slots = nullptr;
  {
    std::lock_guard<std::mutex> lock(slots_mu_);
    slots = slots_.get();
  }
  if (slots) {
    size_t dropped = slots->Stop();
    if (dropped > 0) logger::Info("[worker] LightRAG 停止，{} 条排队任务留待下次批量", dropped);
  }
}

SlotPool& LRSync::Pool() {
  std::lock_guard<std::mutex> lock(slots_mu_);
  if (!slots_) {
    int n = store_ ? store_->Settings().CurrentSettings()->lr_max_inflight : 3;
    if (n <= 0) n = 3;
    slots_ = std::make_unique<SlotPool>(static_cast<size_t>(n));
    if (stopped_) slots_->Stop();
    logger::Info("[worker] LightRAG 并发槽位: {}（上传后轮询至完成/失败才释放）", n);
  }
  return *slots_;
}

bool LRSync::WaitIdle(std::chrono::milliseconds timeout) { return Pool().WaitIdle(timeout); }

std::chrono::milliseconds LRSync::PollInterval() const {
  int v = store_ ? store_->Settings().CurrentSettings()->lr_poll_interval_sec : 5;
  return std::chrono::seconds(v > 0 ? v : 5);
}

std::chrono::milliseconds LRSync::PollTimeout() const {
  int v = store_ ? store_->Settings().CurrentSettings()->lr_poll_timeout_min : 45;
  return std::chrono::minutes(v > 0 ? v : 45);
}

lightrag::BusyRetry LRSync::DeleteRetry() const {
  return lightrag::BusyRetry{PollInterval(), PollTimeout(), &stop_};
}

std::string LRSync::DocsRoot() const {
  if (library_ != nullptr) return library_->Path();
  std::string root = store_ ? util::TrimSpaceCopy(store_->Settings().CurrentSettings()->raw_docs_path)
                            : std::string();
  if (root.empty()) root = raw_docs_;
  if (root.empty() && client_) root = client_->Use().settings().raw_docs;
  return root;
}

size_t LRSync::Slots() { return static_cast<size_t>(Pool().slots()); }

void LRSync::RefreshSettings() { RefreshOwnClient(); }

Status LRSync::Run(const Task& task, std::string_view action) {
  Task t = task;
  t.action = std::string(action);
  return RunLeg(t);
}

void LRSync::RefreshClients() {
  if (hooks_.refresh_clients) {
    hooks_.refresh_clients();
    return;
  }
  RefreshOwnClient();
}

LRSync::ClientValues LRSync::readClientValues() const {
  const std::shared_ptr<const store::Settings> s = store_->Settings().CurrentSettings();
  ClientValues v;
  // A blanked address leaves LightRAG unconfigured.
  v.url = store::EnvFirstOrBlank("lightrag_api_url", s->lightrag_api_url);
  v.key = store::EnvFirst("lightrag_api_key", s->lightrag_api_key, "");
  v.kb = store::EnvFirst("lightrag_kb_name", s->lightrag_kb_name, "lightRAG_Official");
  v.root = DocsRoot();
  return v;
}

void LRSync::RefreshOwnClient() {
  if (!store_ || !client_) return;
  const ClientValues v = readClientValues();
  std::lock_guard<std::mutex> lock(refresh_mu_);
  // The client holds exactly these values already.
  if (applied_ && *applied_ == v) return;
  client_->Configure(v.url, v.key, v.kb, v.root);
  applied_ = v;
  const std::string shown = v.url + (v.key.empty() ? "|0" : "|1");
  if (shown != refreshed_) {
    refreshed_ = shown;
    logger::Info("[worker] LightRAG 客户端: {}（API Key: {}）", v.url,
                 v.key.empty() ? "未配置（无鉴权模式）" : "已配置");
  }
}

bool LRSync::ClientCurrent() {
  if (hooks_.refresh_clients) return false;
  if (!store_ || !client_) return true;
  const ClientValues v = readClientValues();
  std::lock_guard<std::mutex> lock(refresh_mu_);
  return applied_ && *applied_ == v;
}

bool LRSync::LRConfigured() {
  RefreshClients();
  return client_ && client_->Configured();
}

bool LRSync::SourceExists(std::string_view rel_path) const {
  auto file = filefilter::LibraryFilePath(DocsRoot(), rel_path);
  if (!file) return false;
  struct stat st{};
  return ::stat(file->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

lightrag::NameClaimed LRSync::ClaimedByOther(std::string_view rel_path) const {
  store::Store* st = store_;
  std::string self(rel_path);
  return [st, self](std::string_view name) {
    if (!st) return false;
    std::string unflat(name);
    for (size_t at = unflat.find("__"); at != std::string::npos; at = unflat.find("__", at + 1)) {
      unflat.replace(at, 2, "/");
    }
    for (const std::string& p : {std::string(name), unflat}) {
      if (p == self) continue;
      auto r = st->Ledger().GetSyncMapByPath(p);
      if (r && !store::IsSyncMapLedgerDeleted(*r)) return true;
    }
    return false;
  };
}

void LRSync::Alert(std::string_view rel_path, std::string_view detail) {
  if (!store_) return;
  auto r = store_->Alerts().CreateAlert(rel_path, store::kEngineLightRAG, "api_break", "warning", detail);
  if (!r) {
    logger::Warn("[worker] 创建告警失败: {}", r.error());
    return;
  }
  if (collector_) collector_->IncAuditAlerts();
}

Status LRSync::RunLeg(const Task& task) {
  SlotPool& pool = Pool();
  if (!pool.Acquire()) return Fail(Error("LightRAG 同步已停止", ErrorKind::kCancelled));
  Status st = LegBody(task, nullptr);
  pool.Release();
  return st;
}

Status LRSync::LegBody(const Task& task, const DocIndex* index) {
  if (task.action != store::kActionDeleted && store_) {
    auto rec = store_->Ledger().GetLedgerEntry(task.rel_path);
    if (rec && rec->lr_status != store::SyncStatus::kUpdating && !store::NeedsLRSync(*rec)) {
      logger::Debug("[worker] LightRAG 哈希未变，跳过: {}", task.rel_path);
      return util::Ok();
    }
  }
  Status st = DispatchLightRAG(task, index);
  if (!st && !st.error().Is(ErrorKind::kCancelled)) {
    logger::Error("[worker] LightRAG 同步失败 {}: {}", task.rel_path, st.error());
    Alert(task.rel_path, st.error().text());
  }
  return st;
}

Status LRSync::DispatchLightRAG(const Task& task, const DocIndex* index) {
  RefreshClients();
  if (!client_) return Fail(Error("LightRAG 客户端未初始化"));
  const Session s = client_->Use();
  if (!s.Configured()) {
    return Fail(Error("LightRAG API 地址未配置，请在系统配置中设置 lightrag_api_url"));
  }
  const std::string action = task.action.empty() ? std::string(store::kActionModified) : task.action;
  if (action == store::kActionDeleted) return Delete(s, task);
  if (EmptiedAfterSync(task.rel_path)) {
    logger::Info("[worker] 文件已被清空，从 LightRAG 移除: {}", task.rel_path);
    return Delete(s, task);
  }
  if (action == store::kActionAdded || action == store::kActionModified ||
      action == store::kActionRenamed) {
    Task t = task;
    t.action = action;
    return Upsert(s, t, index);
  }
  return Fail(util::Errorf("unsupported action for lightrag: {}", task.action));
}

Status LRSync::Delete(const Session& s, const Task& task) {
  if (!store_) return util::Ok();
  if (library_ != nullptr) {
    switch (library_->CheckDeletion(task.rel_path)) {
      case filefilter::DeletionCheck::kProceed:
        break;
      case filefilter::DeletionCheck::kHeld:
        logger::Info("[lightrag] 删除已被删除保护暂缓，不清理: {}", task.rel_path);
        return util::Ok();
      case filefilter::DeletionCheck::kUnavailable:
        logger::Warn("[lightrag] 文档库不可用，跳过删除: {}", task.rel_path);
        return util::Ok();
      case filefilter::DeletionCheck::kFileBack:
        // An emptied file is on disk, and its document goes all the same.
        if (EmptiedAfterSync(task.rel_path)) break;
        (void)library_->RegisterReturnedFile(task.rel_path);
        return util::Ok();
    }
  }
  auto rec = store_->Ledger().GetLedgerEntry(task.rel_path);
  if (rec) {
    // The recorded document, and every other one still filed under this
    // path's names (an old version whose removal failed, an insert whose
    // answer was lost): a deleted file leaves none behind.
    auto docs = s.ListDetails();
    if (!docs) {
      // A listing that failed says nothing about the documents: the
      // deletion stays pending for the next run.
      return Fail(util::Wrapf(docs.error(), "list LightRAG documents of {}", task.rel_path));
    }
    const lightrag::NameClaimed claimed = ClaimedByOther(task.rel_path);
    std::vector<std::string> ids;
    if (std::string id = util::TrimSpaceCopy(rec->lr_doc_id); !id.empty()) ids.push_back(std::move(id));
    for (const DocDetail& d : *docs) {
      if (d.id.empty() || !FiledAs(d, task.rel_path) || (claimed && claimed(d.file_path))) continue;
      if (std::find(ids.begin(), ids.end(), d.id) == ids.end()) ids.push_back(d.id);
    }
    if (ids.empty()) logger::Warn("[lightrag] 未找到文档 ID，跳过删除: {}", task.rel_path);
    for (const std::string& id : ids) {
      if (OwnedByOther(id, task.rel_path)) {
        logger::Info("[worker] LightRAG 文档 {} 已归属其它路径，删除 {} 时保留", id, task.rel_path);
        continue;
      }
      if (Status st = s.DeleteByID(id, DeleteRetry()); !st) return st;
      // The service deletes in the background: wait until the document is
      // gone, so an insert that follows is not refused as its duplicate.
      if (Status gone = WaitDocumentGone(s, id); !gone) return gone;
    }
  }
  return store_->Ledger().UpdateSyncMapStatusWithHash(task.rel_path, store::kEngineLightRAG,
                                             store::kSyncDeleted, "", "", 0, 0);
}

std::optional<DocDetail> LRSync::RecoverExisting(const Session& s, const store::LedgerEntry& rec,
                                                 const DocIndex* index) {
  const std::string& path = rec.rel_path;
  const std::string current = rec.SyncHash();
  const std::string lr_hash = util::TrimSpaceCopy(rec.lr_hash);
  if (current.empty() || (!lr_hash.empty() && lr_hash != current)) return std::nullopt;
  // A file that is gone needs its deletion, never a settlement.
  if (!SourceExists(path)) return std::nullopt;
  std::optional<DocDetail> doc;
  // The stored document id first, then the exact names.
  const std::string stored = util::TrimSpaceCopy(rec.lr_doc_id);
  if (!stored.empty()) {
    if (index) {
      if (const DocDetail* d = index->ByID(stored)) doc = *d;
    } else if (auto d = s.GetDocByID(stored)) {
      doc = *d;
    }
  }
  if (!doc) {
    if (index) {
      if (const DocDetail* d = index->FindByPath(path, ClaimedByOther(path))) doc = *d;
    } else if (auto d = s.FindDocByPath(path, ClaimedByOther(path))) {
      doc = *d;
    }
  }
  // A document filed under another path's name (the old path of a rename)
  // is not this path's: the upsert files it anew.
  if (doc && !FiledAs(*doc, path)) doc.reset();
  if (!doc || !doc->IsProcessed()) return std::nullopt;
  if (lr_hash.empty()) {
    // Nothing says which content LightRAG took: accept the document only
    // when its record agrees with the file.
    auto file = filefilter::LibraryFilePath(DocsRoot(), path);
    if (!file) return std::nullopt;
    auto content = ReadWhole(*file);
    if (!content || !lightrag::DocMatchesContent(*doc, *content)) return std::nullopt;
  }
  return doc;
}

std::optional<DocDetail> LRSync::RecoverByPath(const Session& s, std::string_view rel_path) {
  auto docs = s.ListDetails();
  if (!docs) return std::nullopt;
  auto file = filefilter::LibraryFilePath(DocsRoot(), rel_path);
  if (!file) return std::nullopt;
  auto content = ReadWhole(*file);
  if (!content) return std::nullopt;
  const std::string upload = lightrag::UploadName(rel_path);
  for (const DocDetail& d : *docs) {
    const bool named = d.file_path == upload || d.file_path == rel_path ||
                       lightrag::IsVersionedUploadName(d.file_path, rel_path);
    if (named && d.IsProcessed() && lightrag::DocMatchesContent(d, *content)) return d;
  }
  return std::nullopt;
}

void LRSync::RemoveStale(const Session& s, std::string_view old_id, std::string_view new_id) {
  if (old_id.empty() || new_id.empty() || old_id == new_id) return;
  // A deletion by id is safe to send again; a left-over old version would
  // outlive a later rename of its path, whose old name no sweep looks at.
  constexpr int kAttempts = 3;
  const auto pause = std::min<std::chrono::milliseconds>(PollInterval(), std::chrono::milliseconds(500));
  for (int attempt = 1;; ++attempt) {
    Status st = s.DeleteByID(old_id, DeleteRetry());
    if (st) return;
    if (attempt == kAttempts || st.error().Is(ErrorKind::kCancelled) || stop_.WaitFor(pause)) {
      logger::Warn("[worker] LightRAG 清理旧 doc 失败 {}: {}", old_id, st.error());
      return;
    }
  }
}

void LRSync::RemoveLeftoverOfMove(const Session& s, std::string_view original_id, std::string_view track,
                                  std::string_view rel_path) {
  std::vector<std::string> ids{std::string(original_id)};
  if (!track.empty()) {
    if (auto st = s.GetTrackStatus(track)) {
      for (const lightrag::TrackDoc& d : st->documents) {
        if (d.id != original_id && d.IsDuplicate() && d.file_path == lightrag::UploadName(rel_path)) {
          ids.push_back(d.id);
        }
      }
    }
  }
  for (const std::string& id : ids) {
    if (Status st = s.DeleteByID(id, DeleteRetry()); !st) {
      logger::Warn("[worker] LightRAG 清理旧名文档失败 {}: {}", id, st.error());
      return;
    }
    if (Status gone = WaitDocumentGone(s, id); !gone) {
      logger::Warn("[worker] LightRAG 清理旧名文档失败 {}: {}", id, gone.error());
      return;
    }
  }
  logger::Info("[worker] LightRAG 已清理移动前旧名文档，下次同步按新路径插入: {} ({})", rel_path, original_id);
}

std::vector<std::string> LRSync::RemoveFailedUnderName(const Session& s, std::string_view rel_path) {
  std::vector<std::string> removed;
  auto docs = s.ListDetails();
  if (!docs) return removed;
  const std::string upload = lightrag::UploadName(rel_path);
  for (const DocDetail& d : *docs) {
    const bool named = d.file_path == upload || d.file_path == rel_path ||
                       lightrag::IsVersionedUploadName(d.file_path, rel_path);
    if (!named || d.id.empty() || Upper(d.status) != "FAILED" || OwnedByOther(d.id, rel_path)) continue;
    if (Status st = s.DeleteByID(d.id, DeleteRetry()); !st) {
      logger::Warn("[worker] LightRAG 清理失败文档失败 {}: {}", d.id, st.error());
      continue;
    }
    if (Status gone = WaitDocumentGone(s, d.id); !gone) {
      logger::Warn("[worker] LightRAG 清理失败文档失败 {}: {}", d.id, gone.error());
      continue;
    }
    removed.push_back(d.id);
  }
  return removed;
}

bool LRSync::OwnedByOther(std::string_view doc_id, std::string_view rel_path) const {
  if (!store_ || doc_id.empty()) return false;
  recordbase::Params params{{"id", std::string(doc_id)}, {"path", std::string(rel_path)}};
  auto owners = store_->Ledger().ListAllSyncMapRecords("lr_doc_id = {:id} && rel_path != {:path}", params, 10);
  if (!owners) return true;  // unsure: keep the document
  for (const store::Record& o : *owners) {
    if (!store::IsSyncMapLedgerDeleted(o)) return true;
  }
  return false;
}

Status LRSync::ReleaseStaleDocument(const Session& s, std::string_view rel_path, std::string& stale,
                                    const DocIndex* index) {
  std::optional<DocDetail> doc;
  if (index) {
    if (const DocDetail* d = index->ByID(stale)) doc = *d;
  } else if (auto d = s.GetDocByID(stale)) {
    doc = *d;
  } else if (!d.error().Is(ErrorKind::kNotFound)) {
    return util::Ok();  // unknown: the insert decides
  }
  if (!doc) {
    logger::Info("[worker] LightRAG 账本中的文档已不存在，重新插入: {} ({})", rel_path, stale);
    stale.clear();
    return util::Ok();
  }
  if (FiledAs(*doc, rel_path)) return util::Ok();
  // The document of a rename still carries the old name: remove it, so the
  // content is filed again under this path's name and not refused as its
  // own duplicate.
  logger::Info("[worker] LightRAG 文档仍以旧名 {} 保存，删除后按新路径插入: {}", doc->file_path, rel_path);
  const std::string id = stale;
  stale.clear();
  if (OwnedByOther(id, rel_path)) return util::Ok();
  if (Status st = s.DeleteByID(id, DeleteRetry()); !st) return st;
  return WaitDocumentGone(s, id);
}

Status LRSync::WaitDocumentGone(const Session& s, std::string_view id) {
  const auto deadline = Clock::now() + PollTimeout();
  const auto pause = std::min<std::chrono::milliseconds>(PollInterval(), std::chrono::milliseconds(500));
  for (;;) {
    auto doc = s.GetDocByID(id);
    if (!doc && doc.error().Is(ErrorKind::kNotFound)) return util::Ok();
    if (Clock::now() >= deadline) {
      return Fail(util::Errorf(ErrorKind::kTimeout, "LightRAG 文档删除未完成（doc {}）", id));
    }
    if (stop_.WaitFor(pause)) return Fail(Error("LightRAG 轮询已取消", ErrorKind::kCancelled));
  }
}

Status LRSync::Upsert(const Session& s, const Task& task, const DocIndex* index) {
  const std::string& path = task.rel_path;
  if (!SourceExists(path)) {
    RedirectSourceGone(path, task.old_path);
    logger::Info("[worker] LightRAG 上传前源文件已不存在，等待天级删除: {}", path);
    return util::Ok();
  }
  std::optional<store::LedgerEntry> rec;
  if (store_) {
    if (auto r = store_->Ledger().GetLedgerEntry(path)) rec = std::move(*r);
  }
  if (rec) {
    // A copy of another path's content was refused before: not again while
    // the file keeps that content.
    const std::string& err = rec->lr_error;
    const std::string hash = rec->SyncHash();
    if (rec->lr_status == store::SyncStatus::kFailed && err.starts_with(kDuplicatePrefix) &&
        hash.size() >= 12 && err.find("内容 " + hash.substr(0, 12)) != std::string::npos) {
      logger::Debug("[worker] LightRAG 内容重复且未变，跳过: {}", path);
      return util::Ok();
    }
    if (auto hit = RecoverExisting(s, *rec, index)) {
      logger::Info("[worker] LightRAG 已存在且账本哈希匹配，直接核销: {} → {}", path, hit->id);
      return Success(s, task, rec->lr_track_id, hit->id, hit->chunks_count, Clock::now());
    }
  }
  const auto start = Clock::now();
  std::string stale = rec ? util::TrimSpaceCopy(rec->lr_doc_id) : std::string();
  if (!stale.empty()) {
    if (Status ready = ReleaseStaleDocument(s, path, stale, index); !ready) {
      Failure(task, "", ready.error().text(), start);
      return ready;
    }
  }
  std::string dup;
  util::Result<lightrag::InsertResult> r =
      (!stale.empty() && task.action == store::kActionModified) ? s.UpdateByID(path, stale, &dup)
                                                                 : s.InsertOnce(path, &dup);
  if (!r) {
    const std::string dup_id = lightrag::ExtractDuplicateDocID(r.error(), dup);
    if (!dup_id.empty()) {
      logger::Info("[worker] LightRAG 插入报重复: {} → {}", path, dup_id);
      Status st = SettleDuplicate(s, task, "", dup_id, r.error().text(), start);
      if (st) RemoveStale(s, stale, dup_id);
      return st;
    }
    if (r.error().Is(ErrorKind::kConflict)) {
      // The upload name is taken by a document the ledger does not name:
      // replace that document.
      auto named = s.FindDocIDByPath(path, ClaimedByOther(path));
      if (named && *named != stale) {
        logger::Info("[worker] LightRAG 文件名已存在，改用 update: {} → {}", path, *named);
        if (!stale.empty()) RemoveStale(s, stale, *named);
        stale = *named;
        r = s.UpdateByID(path, stale, &dup);
      }
    }
  }
  if (!r && r.error().Is(ErrorKind::kConflict)) {
    // An insert whose answer was lost has filed the current content under
    // this path's name already: that document is the result.
    if (auto hit = RecoverByPath(s, path); hit && hit->id != stale) {
      logger::Info("[worker] LightRAG 已收录当前内容（上次应答丢失），直接核销: {} → {}", path, hit->id);
      if (!stale.empty()) RemoveStale(s, stale, hit->id);
      return Success(s, task, "", hit->id, hit->chunks_count, start);
    }
    // Or it left a refused duplicate that holds the name: remove it and
    // insert once more, so that the refusal names the original.
    std::vector<std::string> removed = RemoveFailedUnderName(s, path);
    if (!removed.empty()) {
      if (std::find(removed.begin(), removed.end(), stale) != removed.end()) stale.clear();
      logger::Info("[worker] LightRAG 已删除占用文件名的失败文档 {} 个，重新插入: {}", removed.size(), path);
      dup.clear();
      r = stale.empty() ? s.InsertOnce(path, &dup) : s.UpdateByID(path, stale, &dup);
      if (!r) {
        const std::string dup_id = lightrag::ExtractDuplicateDocID(r.error(), dup);
        if (!dup_id.empty()) {
          Status st = SettleDuplicate(s, task, "", dup_id, r.error().text(), start);
          if (st) RemoveStale(s, stale, dup_id);
          return st;
        }
      }
    }
  }
  if (!r) {
    Failure(task, "", r.error().text(), start);
    return Fail(r.error());
  }
  if (r->track_id.empty()) {
    Failure(task, "", "LightRAG 未返回 track_id", start);
    return Fail(Error("LightRAG 未返回 track_id"));
  }
  if (store_) {
    if (Status st = store_->Ledger().SetLRProcessing(path, r->track_id); !st) {
      logger::Warn("[worker] 写入 lr_track_id 失败 {}: {}", path, st.error());
    }
  }
  return Poll(s, PollArgs{r->track_id, start, stale, task});
}

Status LRSync::SettleDuplicate(const Session& s, const Task& task, std::string_view track,
                               std::string_view original_id, std::string_view error_text,
                               Clock::time_point start) {
  const std::string& path = task.rel_path;
  if (store_) {
    recordbase::Params params{{"id", std::string(original_id)}};
    auto owners = store_->Ledger().ListAllSyncMapRecords("lr_doc_id = {:id}", params, 10);
    if (owners) {
      for (const store::LedgerEntry& o : store::ToLedgerEntries(*owners)) {
        const std::string& other = o.rel_path;
        if (other == path || store::IsSyncMapLedgerDeleted(o) || o.lr_status == store::SyncStatus::kDeleted) {
          continue;
        }
        std::string hash;
        if (auto rec = store_->Ledger().GetLedgerEntry(path)) hash = rec->SyncHash().substr(0, 12);
        const std::string text = fmt::format("{}{} 重复（doc {}，内容 {}）", kDuplicatePrefix, other,
                                             original_id, hash);
        Failure(task, track, text, start);
        return Fail(Error(text, ErrorKind::kConflict));
      }
    }
  }
  // The original belongs to no other live path: it is this path's content.
  const auto deadline = start + PollTimeout();
  for (;;) {
    auto doc = s.GetDocByID(original_id);
    if (doc && !FiledAs(*doc, path)) {
      // Filed under a path that no longer holds it (a move seen as a new
      // file): adopting it would leave the document under the wrong name for
      // good. The leftover and the refused record go, so the next run files
      // the content under this path's name.
      const std::string text = fmt::format("LightRAG 内容已存在于其它文件名 {}（doc {}），未沿用", doc->file_path,
                                           original_id);
      if (!ClaimedByOther(path)(doc->file_path)) RemoveLeftoverOfMove(s, original_id, track, path);
      Failure(task, track, text, start);
      return Fail(Error(text));
    }
    if (doc && doc->IsProcessed()) {
      logger::Info("[worker] LightRAG 内容已存在，沿用已有文档: {} → {}", path, original_id);
      return Success(s, task, track, original_id, doc->chunks_count, start);
    }
    const std::string st = doc ? Upper(doc->status) : std::string();
    const bool working = st == "PENDING" || st == "PROCESSING" || st == "RUNNING";
    if (!working || Clock::now() >= deadline) {
      Failure(task, track, error_text, start);
      return Fail(Error(std::string(error_text)));
    }
    if (stop_.WaitFor(PollInterval())) return Fail(Error("LightRAG 轮询已取消", ErrorKind::kCancelled));
  }
}

Status LRSync::Poll(const Session& s, const PollArgs& a) {
  const std::string& path = a.task.rel_path;
  const auto deadline = a.start + PollTimeout();
  const auto interval = PollInterval();
  int failures = 0;
  for (;;) {
    if (stop_.Raised()) return Fail(Error("LightRAG 轮询已取消", ErrorKind::kCancelled));
    if (Clock::now() > deadline) {
      if (auto hit = RecoverByPath(s, path)) {
        logger::Info("[worker] LightRAG 超时后路径对账成功: {} → {}", path, hit->id);
        return Success(s, a.task, a.track, hit->id, 0, a.start);
      }
      const std::string text = fmt::format("LightRAG 处理超时（track {}）", a.track);
      Failure(a.task, a.track, text, a.start);
      return Fail(Error(text, ErrorKind::kTimeout));
    }
    auto st = s.GetTrackStatus(a.track);
    if (!st) {
      logger::Warn("[worker] LightRAG track 查询失败 {} ({}): {}", path, a.track, st.error());
      if (++failures >= kMaxTrackFailures) {
        if (auto hit = RecoverByPath(s, path)) return Success(s, a.task, a.track, hit->id, 0, a.start);
        Failure(a.task, a.track, st.error().text(), a.start);
        return Fail(st.error());
      }
      if (stop_.WaitFor(interval)) return Fail(Error("LightRAG 轮询已取消", ErrorKind::kCancelled));
      continue;
    }
    failures = 0;
    const lightrag::TrackEvaluation ev = st->Eval(path);
    if (ev.done && ev.ok) {
      if (!ev.doc_id.empty()) {
        logger::Info("[worker] LightRAG 处理完成: {} → doc {} (track {})", path, ev.doc_id, a.track);
        Status ok = Success(s, a.task, a.track, ev.doc_id, ev.chunks, a.start);
        if (ok) RemoveStale(s, a.stale_id, ev.doc_id);
        return ok;
      }
      if (auto hit = RecoverByPath(s, path)) return Success(s, a.task, a.track, hit->id, 0, a.start);
      const std::string text = fmt::format("LightRAG 已完成但未返回 doc_id（track {}）", a.track);
      Failure(a.task, a.track, text, a.start);
      return Fail(Error(text));
    }
    if (ev.done) {
      std::string dup = st->DuplicateOriginalDocID(path);
      if (dup.empty() && util::ToLowerAscii(ev.error).find("already exists") != std::string::npos) {
        dup = lightrag::ExtractDuplicateDocID(Error(ev.error));
      }
      if (!dup.empty()) {
        logger::Info("[worker] LightRAG track 报重复: {} → {}", path, dup);
        Status settled = SettleDuplicate(s, a.task, a.track, dup, ev.error, a.start);
        if (settled) RemoveStale(s, a.stale_id, dup);
        return settled;
      }
      Failure(a.task, a.track, ev.error, a.start);
      return Fail(Error(ev.error));
    }
    logger::Debug("[worker] LightRAG 处理中 {} track={} summary={}", path, a.track, st->SummaryText());
    if (stop_.WaitFor(interval)) return Fail(Error("LightRAG 轮询已取消", ErrorKind::kCancelled));
  }
}

Status LRSync::Success(const Session& s, const Task& task, std::string_view track,
                       std::string_view doc_id, int64_t chunks, Clock::time_point start) {
  const std::string& path = task.rel_path;
  if (!doc_id.empty()) {
    auto doc = s.GetDocByID(doc_id);
    if (!doc) {
      Failure(task, track, "LightRAG doc 校验失败: " + doc.error().text(), start);
      return Fail(doc.error());
    }
    if (!doc->IsProcessed()) {
      if (store_) (void)store_->Ledger().SetLRProcessing(path, track);
      return Fail(util::Errorf("LightRAG 文档未就绪: {}", doc->status));
    }
    if (chunks == 0) chunks = doc->chunks_count;
  }
  const int64_t ms = MillisSince(start);
  if (store_) {
    if (Status st = store_->Ledger().MarkLRSynced(path, track, doc_id, chunks, ms); !st) return st;
    const std::string action = task.action.empty() ? std::string(store::kActionAdded) : task.action;
    (void)store_->Statistics().RecordKBSyncEvent(path, task.old_path, store::kEngineLightRAG, action, true, ms, "");
  }
  if (collector_) collector_->RecordLR(true, ms);
  return util::Ok();
}

void LRSync::Failure(const Task& task, std::string_view track, std::string_view error,
                     Clock::time_point start) {
  const int64_t ms = MillisSince(start);
  if (store_) {
    if (Status st = store_->Ledger().MarkLRFailed(task.rel_path, track, error, ms); !st) {
      logger::Warn("[worker] 写入 LightRAG 失败状态失败 {}: {}", task.rel_path, st.error());
    }
    (void)store_->Statistics().RecordKBSyncEvent(task.rel_path, task.old_path, store::kEngineLightRAG,
                                    store::kActionModified, false, ms, error);
  }
  if (collector_) collector_->RecordLR(false, ms);
}

void LRSync::StartLRTrackRecovery() {
  if (!store_) return;
  auto recs = store_->Ledger().GetLRUpdatingRecords();
  if (!recs) {
    logger::Warn("[worker] 查询 LR updating 记录失败: {}", recs.error());
    return;
  }
  if (recs->empty()) return;
  logger::Info("[worker] 恢复 {} 条 LightRAG track 轮询", recs->size());
  for (const store::LedgerEntry& rec : store::ToLedgerEntries(*recs)) {
    const std::string path = rec.rel_path;
    const std::string track = rec.lr_track_id;
    if (path.empty() || track.empty()) continue;
    Pool().Post([this, path, track] {
      RefreshClients();
      if (!client_) return;
      const Session s = client_->Use();
      if (!s.Configured()) return;
      std::string stale;
      if (auto cur = store_->Ledger().GetLedgerEntry(path)) stale = cur->lr_doc_id;
      Task task{path, "", std::string(store::kActionModified), "", false, true};
      Status st = Poll(s, PollArgs{track, Clock::now(), stale, task});
      if (!st && !st.error().Is(ErrorKind::kCancelled)) {
        logger::Error("[worker] LightRAG 同步失败 {}: {}", path, st.error());
        Alert(path, st.error().text());
      }
    });
  }
}

int LRSync::ReconcileLRPendingWithExisting() {
  if (!store_ || !client_ || !LRConfigured()) return 0;
  auto recs = store_->Ledger().GetLRPendingSyncRecords();
  if (!recs) {
    logger::Warn("[worker] 查询 LR 待处理账本失败: {}", recs.error());
    return 0;
  }
  if (recs->empty()) return 0;
  const Session s = client_->Use();
  auto docs = s.ListDetails();
  if (!docs) {
    logger::Warn("[worker] 查询 LR 待处理账本失败: {}", docs.error());
    return 0;
  }
  const DocIndex index(std::move(*docs));
  int settled = 0;
  for (const store::LedgerEntry& rec : store::ToLedgerEntries(*recs)) {
    const std::string& path = rec.rel_path;
    if (path.empty()) continue;
    auto hit = RecoverExisting(s, rec, &index);
    if (!hit) continue;
    if (Status st = store_->Ledger().MarkLRSynced(path, rec.lr_track_id, hit->id,
                                         hit->chunks_count, 0);
        !st) {
      logger::Warn("[worker] LR 账本核销失败 {}: {}", path, st.error());
      continue;
    }
    ++settled;
  }
  if (settled > 0) logger::Info("[worker] 已用 LR 实际文档核销 {} 条待处理账本", settled);
  return settled;
}

int LRSync::RemoveSupersededDocuments() {
  if (!store_ || !client_ || !LRConfigured()) return 0;
  auto recs = store_->Ledger().ListAllSyncMapRecords("lr_status = 'synced' && lr_doc_id != ''", {}, 0);
  if (!recs || recs->empty()) return 0;
  std::map<std::string, std::string> path_of;  // upload name -> ledger path
  for (const store::LedgerEntry& e : store::ToLedgerEntries(*recs)) {
    if (!e.rel_path.empty()) path_of.emplace(lightrag::UploadName(e.rel_path), e.rel_path);
  }
  const Session s = client_->Use();
  auto docs = s.ListDetails();
  if (!docs) return 0;
  int removed = 0;
  for (const DocDetail& d : *docs) {
    if (d.id.empty()) continue;
    // The plain upload name, or a versioned one: "<base>__<12 hex><ext>".
    auto named = path_of.find(d.file_path);
    if (named == path_of.end()) {
      const size_t dot = d.file_path.rfind('.');
      if (dot == std::string::npos || dot < 14) continue;
      named = path_of.find(d.file_path.substr(0, dot - 14) + d.file_path.substr(dot));
      if (named == path_of.end() || !lightrag::IsVersionedUploadName(d.file_path, named->second)) continue;
    }
    const std::string& path = named->second;
    const std::string st = Upper(d.status);
    if (st == "PENDING" || st == "PROCESSING" || st == "RUNNING") continue;
    // Read again: an upsert may have taken this document since.
    auto rec = store_->Ledger().GetLedgerEntry(path);
    if (!rec || rec->lr_status != store::SyncStatus::kSynced) continue;
    const std::string own = util::TrimSpaceCopy(rec->lr_doc_id);
    if (own.empty() || own == d.id || OwnedByOther(d.id, path)) continue;
    if (Status gone = s.DeleteByID(d.id, DeleteRetry()); !gone) {
      logger::Warn("[worker] LightRAG 清理旧版本文档失败 {} ({}): {}", path, d.id, gone.error());
      continue;
    }
    if (Status gone = WaitDocumentGone(s, d.id); !gone) {
      logger::Warn("[worker] LightRAG 清理旧版本文档失败 {} ({}): {}", path, d.id, gone.error());
      continue;
    }
    logger::Info("[worker] LightRAG 已删除被新版本取代的文档: {} ({}，当前 {})", path, d.id, own);
    ++removed;
  }
  return removed;
}

int LRSync::RemoveOrphanFailedDocuments(const std::vector<DocDetail>& docs) {
  if (!store_ || !client_ || !LRConfigured()) return 0;
  if (std::none_of(docs.begin(), docs.end(), [](const DocDetail& d) { return Upper(d.status) == "FAILED"; })) {
    return 0;
  }
  std::map<std::string, std::string, std::less<>> path_of;  // upload name or path -> live ledger path
  std::set<std::string, std::less<>> recorded;              // live records' document ids
  const Status read = store_->Ledger().ForEachLedgerEntry([&](const store::LedgerEntry& e) {
    if (e.rel_path.empty() || store::IsSyncMapLedgerDeleted(e)) return;
    path_of.emplace(lightrag::UploadName(e.rel_path), e.rel_path);
    path_of.emplace(e.rel_path, e.rel_path);
    if (const std::string id = util::TrimSpaceCopy(e.lr_doc_id); !id.empty()) recorded.insert(id);
  });
  if (!read) {
    logger::Warn("[worker] LightRAG 清理无主失败文档跳过（账本读取失败）: {}", read.error());
    return 0;
  }
  auto live_name = [&](const std::string& name) {
    if (path_of.count(name) > 0) return true;
    // A versioned name: "<base>__<12 hex><ext>".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < 14) return false;
    auto it = path_of.find(name.substr(0, dot - 14) + name.substr(dot));
    return it != path_of.end() && lightrag::IsVersionedUploadName(name, it->second);
  };
  const Session s = client_->Use();
  int removed = 0;
  for (const DocDetail& d : docs) {
    if (d.id.empty() || Upper(d.status) != "FAILED") continue;
    if (recorded.count(d.id) > 0 || live_name(d.file_path)) continue;
    if (Status gone = s.DeleteByID(d.id, DeleteRetry()); !gone) {
      logger::Warn("[worker] LightRAG 清理无主失败文档失败 {} ({}): {}", d.file_path, d.id, gone.error());
      continue;
    }
    logger::Info("[worker] LightRAG 已删除无主失败文档: {} ({})", d.file_path, d.id);
    ++removed;
  }
  return removed;
}

void LRSync::RunLRDocVerifier(const util::StopSignal& stop) {
  int sec = store_ ? store_->Settings().GetSettingInt("lr_doc_verify_interval_sec", 30) : 30;
  if (sec <= 0) sec = 30;
  while (!stop.WaitFor(std::chrono::seconds(sec)) && !stopped_) VerifyOnce();
}

void LRSync::VerifyOnce() {
  if (!store_ || !client_ || !LRConfigured()) return;
  auto recs = store_->Ledger().GetLRDocVerifyRecords(200);
  if (!recs || recs->empty()) return;
  const Session s = client_->Use();
  // One listing per round instead of one paged search per record.
  auto docs = s.ListDetails();
  if (!docs) {
    logger::Debug("[lr-verify] 查询 doc 失败 ({}): {}", recs->size(), docs.error());
    return;
  }
  const DocIndex index(std::move(*docs));
  // "synced" is a claim LightRAG must back: a record whose document is
  // missing or filed under another name goes back to pending.
  std::vector<std::string> missing, misfiled;
  auto requeue = [&](const std::string& path, std::vector<std::string>& cause) {
    if (Status st = store_->Ledger().UpdateSyncMapStatus(path, store::kEngineLightRAG, store::kSyncPending, "", 0, 0); !st) {
      logger::Warn("[lr-verify] 重新排队失败 {}: {}", path, st.error());
      return;
    }
    cause.push_back(path);
  };
  for (const store::LedgerEntry& rec : store::ToLedgerEntries(*recs)) {
    const std::string& path = rec.rel_path;
    const std::string id = util::TrimSpaceCopy(rec.lr_doc_id);
    if (path.empty() || id.empty()) continue;
    const store::SyncStatus lr_status = rec.lr_status;
    const std::string& track = rec.lr_track_id;
    if (store::NeedsLRSync(rec)) {
      (void)store_->Ledger().MarkLRPending(path);
      continue;
    }
    const DocDetail* doc = index.ByID(id);
    if (!doc && lr_status != store::SyncStatus::kSynced) continue;  // an upsert in flight settles it
    if (!doc) {
      logger::Info("[lr-verify] LightRAG 未找到文档，账本改回待同步: {} (doc_id not found: {})", path, id);
      requeue(path, missing);
      continue;
    }
    if (lr_status == store::SyncStatus::kSynced && !FiledAs(*doc, path)) {
      logger::Info("[lr-verify] LightRAG 文档归档在其它文件名 {}，账本改回待同步: {} ({})", doc->file_path, path, id);
      requeue(path, misfiled);
      continue;
    }
    const std::string st = Upper(doc->status);
    if (doc->IsProcessed()) {
      if (lr_status == store::SyncStatus::kUpdating) {
        (void)store_->Ledger().MarkLRSynced(path, track, id, doc->chunks_count, 0);
      }
    } else if (st == "FAILED") {
      (void)store_->Ledger().MarkLRFailed(path, track, doc->error, 0);
    } else if (st == "PENDING" || st == "PROCESSING" || st == "RUNNING") {
      if (lr_status != store::SyncStatus::kUpdating) (void)store_->Ledger().SetLRProcessing(path, track);
    } else {
      (void)store_->Ledger().MarkLRPending(path);
    }
  }
  if (!missing.empty()) {
    Alert(missing.front(), fmt::format("LightRAG 校验：{} 条已同步记录的文档不存在，已改回待同步（如 {}）",
                                       missing.size(), missing.front()));
  }
  if (!misfiled.empty()) {
    Alert(misfiled.front(), fmt::format("LightRAG 校验：{} 条已同步记录的文档归档在其它文件名下，已改回待同步（如 {}）",
                                        misfiled.size(), misfiled.front()));
  }
}

Status LRSync::TriggerCommunityRebuild() {
  if (!client_) return Fail(Error("LightRAG client not initialized"));
  RefreshClients();
  return client_->Use().CommunityRebuild();
}

util::Result<std::vector<lightrag::DocInfo>> LRSync::ListLRDocs() {
  if (!client_) return Fail(Error("LightRAG client not initialized"));
  RefreshClients();
  return client_->Use().List();
}

util::Result<std::string> LRSync::TestLightRAGInsert(std::string_view text) {
  if (!client_) return Fail(Error("LightRAG client not initialized"));
  RefreshClients();
  return client_->Use().TestInsert(text);
}

}  // namespace lorvane::worker
