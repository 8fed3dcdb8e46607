// LightRAG synchronisation: the leg that carries one sync task into
// LightRAG and follows its track to the end, track recovery at start, the
// settlement of pending ledger entries against what LightRAG holds, the
// document verifier, and the bulk operations (full reconcile, diff sync,
// nightly batch). All LightRAG work runs under one pool of lr_max_inflight
// slots. Safe to use from many threads; Stop() must run before the store
// closes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "filefilter/library_root.h"
#include "lightrag/client.h"
#include "stats/collector.h"
#include "store/store.h"
#include "util/error.h"
#include "util/stop_signal.h"
#include "worker/engine_leg.h"
#include "worker/slot_pool.h"
#include "worker/lr_removal.h"
#include "worker/ops_result.h"
#include "worker/task.h"

namespace lorvane::worker {

// What the LightRAG side asks of the rest of the sync worker. Every member
// may be left empty; LRSync then uses its own plain form, described with
// each member.
struct LRHooks {
  // Reconfigures the clients from the settings. Plain form: the LightRAG
  // client from lightrag_api_url, lightrag_api_key, lightrag_kb_name and
  // raw_docs_path.
  std::function<void()> refresh_clients;
  // The source-gone redirect: when the file of rel_path is gone, registers
  // the deletion and queues its delete task; true when it handled the path.
  // Plain form: registers the deletion in the ledger.
  std::function<bool(std::string_view rel_path, std::string_view old_path)> redirect_source_gone;
  // Removes an ignored record's Open WebUI document. Plain form: nothing.
  std::function<void(std::string_view rel_path, std::string_view owui_doc_id)> prune_owui_doc;
};

class LRSync : public EngineLeg, public LRRemoval {
 public:
  // store and collector may be null (then nothing is recorded); client must
  // outlive this object. raw_docs is the library root used without a
  // library set (then the raw_docs_path setting wins when not empty).
  LRSync(store::Store* store, stats::Collector* collector, lightrag::Client* client,
         std::string raw_docs);
  ~LRSync() override;
  LRSync(const LRSync&) = delete;
  LRSync& operator=(const LRSync&) = delete;

  // Set once, before any other call.
  void SetHooks(LRHooks hooks) { hooks_ = std::move(hooks); }
  // The library root of the process (it must outlive this object); when
  // set, it is the only root used, and nothing is deleted while the library
  // is unavailable. Set once, before any other call.
  void SetLibrary(const filefilter::LibraryRoot* library) { library_ = library; }

  // Reconfigures the client (through the hook when set) and answers whether
  // it has a URL. The client is left as it is when it already holds the
  // values the settings give now.
  bool LRConfigured() override;
  // True when LRConfigured would leave the client as it is (false while a
  // refresh hook is set: the hook decides).
  bool ClientCurrent() override;

  // EngineLeg: the dispatcher's LightRAG-only tasks run the leg below; their
  // slots are the same lr_max_inflight slots as every other LightRAG work.
  size_t Slots() override;
  void RefreshSettings() override;
  bool ShouldSkip(const Task& task) override;
  // Through the hook when set.
  bool RedirectSourceGone(std::string_view rel_path, std::string_view old_path) override;
  std::string ResolveAction(const Task& task) override;
  bool EmptiedAfterSync(std::string_view rel_path) const override;
  util::Status Run(const Task& task, std::string_view action) override;
  // LightRAG's second attempts wait for the nightly batch: each record is
  // marked pending; returns how many marks were written.
  int Retry(const std::vector<RetryRequest>& requests) override;

  // The LightRAG leg on the caller's thread: takes a slot, skips a path whose
  // content LightRAG already holds, runs the task, and turns a failure into
  // an error log and one alert. Returns the task's error.
  util::Status RunLeg(const Task& task);

  // dispatchLRNow: applies the skip rules and the action resolution, then
  // queues the leg on the slot pool and returns at once.
  void DispatchNow(Task task);
  // The same with a listing taken at the start of a batch.
  void DispatchNow(Task task, std::shared_ptr<const lightrag::DocIndex> index);

  // Start-up work. Recovery queues one pool job per "updating" record with a
  // track.
  void StartLRTrackRecovery();
  int ReconcileLRPendingWithExisting();
  // Deletes the documents that LightRAG keeps under a synced path's names
  // (its upload name, a versioned name) other than the path's recorded
  // document, when no other live path owns them and LightRAG is done with
  // them: the old version a crash kept the upsert from removing after the
  // new one was recorded. Returns how many went.
  int RemoveSupersededDocuments();
  // Deletes the failed documents of docs (a refused duplicate, a failed
  // insert) filed under the names of no live ledger path and recorded by
  // none: no upsert will ever replace them. Returns how many went.
  int RemoveOrphanFailedDocuments(const std::vector<lightrag::DocDetail>& docs);
  // The verifier: one round every lr_doc_verify_interval_sec (read once)
  // until stop is raised or Stop() has run. Blocks the calling thread; the
  // composition root runs it as a service stopped before Stop().
  void RunLRDocVerifier(const util::StopSignal& stop);
  // One verifier round.
  void VerifyOnce();

  util::Result<LROpsResult> RunLRFullReconcile(std::string_view docs_root);
  util::Result<LROpsResult> RunLRDiffSync();
  util::Result<LROpsResult> RunLRDailyBatch(std::string_view docs_root);

  // Forwarders to the client; "LightRAG client not initialized" without one.
  util::Status TriggerCommunityRebuild();
  util::Result<std::vector<lightrag::DocInfo>> ListLRDocs() override;
  // LRRemoval (lr_removal.cpp).
  util::Result<bool> RemoveLRDocument(std::string_view doc_id, std::string_view name) override;
  util::Result<std::string> TestLightRAGInsert(std::string_view text);

  // Waits until no queued LightRAG job is left; false when time ran out.
  bool WaitIdle(std::chrono::milliseconds timeout);

  // Ends the verifier and every poll (the ledger keeps "updating" and the
  // track for the next start), drops queued jobs and joins all threads.
  void Stop();

 private:
  struct PollArgs;

  SlotPool& Pool();
  void RefreshOwnClient();
  void RefreshClients();
  std::string DocsRoot() const;
  std::chrono::milliseconds PollInterval() const;
  std::chrono::milliseconds PollTimeout() const;
  lightrag::BusyRetry DeleteRetry() const;
  lightrag::NameClaimed ClaimedByOther(std::string_view rel_path) const;

  // index, when not null, is a listing taken at the start of a batch.
  util::Status LegBody(const Task& task, const lightrag::DocIndex* index);
  util::Status DispatchLightRAG(const Task& task, const lightrag::DocIndex* index);
  util::Status Delete(const lightrag::Session& s, const Task& task);
  util::Status Upsert(const lightrag::Session& s, const Task& task,
                      const lightrag::DocIndex* index);
  void RunQueued(const Task& task, const std::shared_ptr<const lightrag::DocIndex>& index);
  void FinalizeDiskDeletion(std::string_view rel_path);
  util::Status Poll(const lightrag::Session& s, const PollArgs& args);
  util::Status Success(const lightrag::Session& s, const Task& task, std::string_view track,
                       std::string_view doc_id, int64_t chunks,
                       std::chrono::steady_clock::time_point start);
  void Failure(const Task& task, std::string_view track, std::string_view error,
               std::chrono::steady_clock::time_point start);
  util::Status SettleDuplicate(const lightrag::Session& s, const Task& task, std::string_view track,
                               std::string_view original_id, std::string_view error_text,
                               std::chrono::steady_clock::time_point start);
  std::optional<lightrag::DocDetail> RecoverExisting(const lightrag::Session& s,
                                                     const store::LedgerEntry& rec,
                                                     const lightrag::DocIndex* index);
  std::optional<lightrag::DocDetail> RecoverByPath(const lightrag::Session& s,
                                                   std::string_view rel_path);
  void RemoveStale(const lightrag::Session& s, std::string_view old_id, std::string_view new_id);
  // True when a live ledger path other than rel_path holds doc_id (or the
  // ledger cannot tell).
  bool OwnedByOther(std::string_view doc_id, std::string_view rel_path) const;
  // Before an upsert: clears stale when LightRAG no longer holds it, and
  // when it is filed under another path's name also deletes it (unless a
  // live path owns it). An error means the deletion did not finish.
  util::Status ReleaseStaleDocument(const lightrag::Session& s, std::string_view rel_path,
                                    std::string& stale, const lightrag::DocIndex* index);
  util::Status WaitDocumentGone(const lightrag::Session& s, std::string_view doc_id);
  // Deletes original_id (the document of a path that is gone) and the
  // duplicate records that track filed under rel_path's name; failures are
  // logged.
  void RemoveLeftoverOfMove(const lightrag::Session& s, std::string_view original_id,
                            std::string_view track, std::string_view rel_path);
  // Deletes the failed documents filed under rel_path's names (its upload
  // name, the path, a versioned name) that no other live path owns: the
  // refused duplicates of earlier inserts whose answers were lost, which
  // keep the name taken so that every insert is refused as "already
  // exists". Returns the ids that went; failures are logged.
  std::vector<std::string> RemoveFailedUnderName(const lightrag::Session& s, std::string_view rel_path);
  void Alert(std::string_view rel_path, std::string_view detail);
  void PruneIgnored(const store::LedgerEntry& rec);
  bool SourceExists(std::string_view rel_path) const;

  store::Store* store_;
  stats::Collector* collector_;
  lightrag::Client* client_;
  const std::string raw_docs_;
  const filefilter::LibraryRoot* library_ = nullptr;
  LRHooks hooks_;

  // Lock order: slots_mu_ and refresh_mu_ are leaves and never nested.
  // slots_mu_ is held only to create or read slots_, never while the pool
  // stops or runs a job.
  std::mutex slots_mu_;  // guards the one-time creation of slots_
  std::unique_ptr<SlotPool> slots_;
  util::StopSignal stop_;
  std::atomic<bool> stopped_{false};
  std::mutex refresh_mu_;
  std::string refreshed_;  // the client settings last logged
  // The values the client was last configured with (guarded by refresh_mu_).
  struct ClientValues {
    std::string url, key, kb, root;
    bool operator==(const ClientValues&) const = default;
  };
  std::optional<ClientValues> applied_;
  // The values the settings give now (environment first), from the snapshot.
  ClientValues readClientValues() const;
};

}  // namespace lorvane::worker
