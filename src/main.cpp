// lorvane: keeps a Syncthing-fed document library in step with git and two
// knowledge bases. This is the composition root: it builds every component
// once, wires them by reference and registers every long-lived thread as a
// service of one supervisor, which starts them in registration order and
// stops them in the reverse order on SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "cli/cli.h"
#include "config/bootstrap.h"
#include "config/envfile.h"
#include "filefilter/library_root.h"
#include "logger/logger.h"
#include "gitman/gitman.h"
#include "http/client.h"
#include "lightrag/client.h"
#include "ops/health_prober.h"
#include "ops/owui_runs.h"
#include "reconcile/cron_jobs.h"
#include "reconcile/maintenance_runs.h"
#include "reconcile/reconciler.h"
#include "recordbase/app.h"
#include "owui/client.h"
#include "server/alerts_routes.h"
#include "server/git_answers.h"
#include "server/health_routes.h"
#include "server/held_deletions.h"
#include "server/maintenance_routes.h"
#include "server/metrics.h"
#include "server/ops_git.h"
#include "server/ops_lightrag.h"
#include "server/ops_library.h"
#include "server/progress_routes.h"
#include "server/ops_owui.h"
#include "server/server.h"
#include "server/settings_routes.h"
#include "server/watcher_routes.h"
#include "stats/collector.h"
#include "store/settings_catalog.h"
#include "store/settings_seed.h"
#include "store/store.h"
#include "util/clean_path.h"
#include "util/cron_scheduler.h"
#include "util/crypto.h"
#include "util/heap_trim.h"
#include "util/service_group.h"
#include "util/service_notify.h"
#include "util/stop_signal.h"
#include "util/strings.h"
#include "util/timer_queue.h"
#include "watcher/gitman_stager.h"
#include "watcher/watcher.h"
#include "worker/lr_sync.h"
#include "worker/gitman_scheduler.h"
#include "worker/worker.h"

namespace lorvane {
namespace {

using store::kHashedPasswordPrefix;

// Creates dir and its missing parents; the data directory holds secrets, so
// new folders are private to the service's user.
util::Status MakeDataDir(const std::string& dir) {
  std::error_code ec;
  bool existed = std::filesystem::exists(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::Fail(ec.message());
  if (!std::filesystem::is_directory(dir, ec)) return util::Fail("not a directory");
  if (!existed) ::chmod(dir.c_str(), 0700);
  return {};
}

// First-run values for settings, from the file named by LORVANE_SETTINGS_SEED
// (lines of setting_key=value). They apply only to settings that do not exist
// yet, i.e. on the first start on a data directory.
std::map<std::string, std::string> LoadSeedOverrides() {
  std::map<std::string, std::string> out;
  const char* path = std::getenv("LORVANE_SETTINGS_SEED");
  if (path == nullptr || *path == '\0') return out;
  auto seed = store::LoadSettingsSeed(path);
  if (!seed) {
    logger::Warn("[main] 初始配置文件读取失败: {}", seed.error());
    return out;
  }
  return std::move(*seed);
}

// Synchronises the superuser email with password. A plain password
// is handed to the record store once and then replaced in the settings by a
// marked copy of its hash, so the clear text does not stay on disk.
void SyncSuperuser(store::Store& st, const std::string& email, const std::string& password) {
  if (password.starts_with(kHashedPasswordPrefix)) {
    std::string hash = password.substr(std::string_view(kHashedPasswordPrefix).size());
    auto synced = st.EnsureSuperuserHash(email, hash);
    if (!synced) logger::Fatal("[main] RecordBase 超管初始化失败: {}", synced.error());
    logger::Info("[main] RecordBase 超管已同步: {}", email);
    return;
  }
  auto synced = st.EnsureSuperuser(email, password);
  if (!synced) logger::Fatal("[main] RecordBase 超管初始化失败: {}", synced.error());
  logger::Info("[main] RecordBase 超管已同步: {}", email);
  auto hash = st.SuperuserPasswordHash(email);
  if (hash && !hash->empty()) {
    auto saved = st.Settings().SetSettingValue("recordbase_admin_password", std::string(kHashedPasswordPrefix) + *hash);
    if (!saved) logger::Warn("[main] 超管密码设置项脱敏失败: {}", saved.error());
  }
}

// Creates the data directory and opens the record store on it, with its
// collections, settings catalog and one-time upgrades. Failures are fatal.
std::unique_ptr<store::Store> OpenRecordStore(const config::Bootstrap& boot) {
  if (auto made = MakeDataDir(boot.RecordBaseDataDir); !made) {
    logger::Fatal("[main] 创建 RecordBase 数据目录失败 {}: {}", boot.RecordBaseDataDir, made.error());
  }
  logger::Info("[main] RecordBase 数据目录: {}", util::CleanPath(boot.RecordBaseDataDir));

  auto app = recordbase::App::Open(boot.RecordBaseDataDir);
  if (!app) logger::Fatal("[main] RecordBase 初始化失败: {}", app.error());
  auto st = std::make_unique<store::Store>(std::move(*app));
  st->Settings().SetSeedOverrides(LoadSeedOverrides());
  st->RegisterCollections();
  st->EnsureSchema();
  logger::Info("[main] RecordBase 初始化成功");
  return st;
}

// Brings the settings up to date: the legacy env file is imported once, the
// catalog is completed, empty settings are filled from the env file, and the
// stored log level takes effect.
void MigrateSettings(store::Store& st, const config::Bootstrap& boot) {
  if (auto n = st.Settings().ImportLegacyEnvFile(boot.EnvFilePath); !n) {
    logger::Warn("[main] 旧版 env 迁移失败: {}", n.error());
  } else if (*n > 0) {
    logger::Info("[main] 已从旧版 env 迁移 {} 项到网页配置库", *n);
  }
  if (int added = st.Settings().EnsureSettingsCatalog(); added > 0) {
    logger::Info("[main] 已补齐 {} 项网页配置预置项", added);
  }
  if (auto n = st.Settings().SyncEmptySettingsFromEnvFile(boot.EnvFilePath); !n) {
    logger::Warn("[main] env 空项同步失败: {}", n.error());
  } else if (*n > 0) {
    logger::Info("[main] 已从 env 同步 {} 项空配置", *n);
  }
  std::string level = util::TrimSpaceCopy(st.Settings().CurrentSettings()->log_level);
  if (!level.empty()) logger::Init(level);
}

// Synchronises the configured superuser when both its e-mail and password
// are set, else warns; returns the administrator e-mail.
std::string SyncConfiguredSuperuser(store::Store& st) {
  const auto settings = st.Settings().CurrentSettings();
  std::string admin_email = util::TrimSpaceCopy(settings->recordbase_admin_email.empty()
                                                    ? std::string(store::kDefaultAdminEmail)
                                                    : settings->recordbase_admin_email);
  std::string admin_password = util::TrimSpaceCopy(settings->recordbase_admin_password);
  if (!admin_email.empty() && !admin_password.empty()) {
    SyncSuperuser(st, admin_email, admin_password);
  } else {
    logger::Warn("[main] 请在网页「系统配置」填写 recordbase_admin_email / recordbase_admin_password 后重启以初始化超管");
  }
  return admin_email;
}

// The sync worker as the alert and settings routes see it: retries go to
// the engines' retry entries, and a settings change reloads both clients.
class SyncWorkerPort final : public server::WorkerPort {
 public:
  SyncWorkerPort(worker::Worker& worker, worker::LRSync& lr) : worker_(worker), lr_(lr) {}
  void Enqueue(const worker::Task& task) override { worker_.Enqueue(task); }
  int Retry(store::Store&, std::string_view engine, const worker::RetryRequest& request) override {
    return worker_.Retry(engine, {request});
  }
  void RefreshAPIClients() override {
    worker_.RefreshAPIClients();
    (void)lr_.LRConfigured();
  }

 private:
  worker::Worker& worker_;
  worker::LRSync& lr_;
};

// The base URL of the record store's own service as this process serves it
// (a listen address without a host, or on every interface, is reached on
// loopback).
std::string ServedRecordBaseURL(std::string host_port) {
  if (host_port.starts_with(":")) host_port = "127.0.0.1" + host_port;
  if (host_port.starts_with("0.0.0.0:")) host_port = "127.0.0.1" + host_port.substr(7);
  return "http://" + host_port;
}

// The configured token-signing secret, or a random one for this run.
std::string TokenSigningSecret(store::Store& st) {
  std::string jwt_secret = util::TrimSpaceCopy(st.Settings().CurrentSettings()->jwt_secret);
  if (jwt_secret.empty()) {
    jwt_secret = util::RandomHex(32);
    logger::Warn("[main] jwt_secret 未配置，本次运行使用启动时随机生成的签名密钥（重启后需重新登录）");
  }
  return jwt_secret;
}

// Blocks until SIGINT or SIGTERM arrives (both are blocked on every thread).
// Under a service manager's watchdog it pings it meanwhile, as long as the
// operations server still serves.
void WaitForStopSignal(const sigset_t& signals, const std::atomic<bool>& http_ended) {
  const auto ping = util::WatchdogPingInterval();
  if (!ping) {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    return;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*ping).count();
  const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  for (;;) {
    if (!http_ended) util::NotifyWatchdog();
    int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) return;
  }
}

// The record store's internal service runs until the end of shutdown. It
// is ready once its own listener is bound; a port that cannot be bound
// fails the start, since running beside another instance would make two
// writers of one library.
void AddRecordStoreService(util::ServiceGroup& services, store::Store& st, util::StopSignal& stop,
                           std::string addr) {
  services.Add(
      "recordbase",
      [&services, &st, &stop, addr]() -> util::Status {
        logger::Info("[main] RecordBase 内部服务启动，地址: {}", addr);
        auto listening = std::make_shared<std::promise<util::Status>>();
        auto ready = listening->get_future();
        services.Start("recordbase", [&st, &stop, listening, addr] {
          bool bound = false;
          auto served = st.StartServe(stop, addr, [&] {
            bound = true;
            listening->set_value(util::Ok());
          });
          if (!served) logger::Error("[main] RecordBase 服务退出: {}", served.error());
          if (!bound) {
            listening->set_value(served ? util::Status(util::Fail("stopped before listening")) : served);
          }
        });
        if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
          logger::Fatal("[main] RecordBase 内部服务就绪超时: {}",
                        util::Errorf(util::ErrorKind::kTimeout, "recordbase not ready after 10s"));
        }
        if (auto ok = ready.get(); !ok) {
          services.Join("recordbase");
          return ok;
        }
        logger::Info("[main] RecordBase 内部服务就绪");
        return {};
      },
      [&services, &stop] {
        stop.Raise();
        services.Join("recordbase");
      });
}

// The operations server: its port is bound first of the services (a port
// that cannot be bound fails the start before any loop runs; connections
// queue from then on), and it serves once every service it reaches has
// started, so it is also the first to stop.
void AddHTTPPort(util::ServiceGroup& services, server::Server& http_server, const std::string& port) {
  services.Add(
      "http-port",
      [&http_server, port]() -> util::Status {
        logger::Info("[main] HTTP 服务启动，端口: {}（配置来自 system_settings）", port);
        if (auto bound = http_server.Bind(); !bound) {
          logger::Error("[main] HTTP 服务退出: {}", bound.error());
          return bound;
        }
        return {};
      },
      nullptr);
}

void AddHTTPServe(util::ServiceGroup& services, server::Server& http_server, std::atomic<bool>& http_ended) {
  services.Add(
      "http",
      [&services, &http_server, &http_ended]() -> util::Status {
        services.Start("http", [&http_server, &http_ended] {
          auto served = http_server.Serve();
          if (!served) logger::Error("[main] HTTP 服务退出: {}", served.error());
          http_ended = true;
        });
        return {};
      },
      [&services, &http_server, &http_ended] {
        // A stop that comes before the listener is up does not end it, so
        // the stop is repeated until serving has ended.
        while (!http_ended) {
          http_server.Stop();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        services.Join("http");
      });
}

// Git: the push service, the commit worker, the pending-diff flusher and
// the push timer, all ended by stop. The push service is registered first
// so that commits made while the others drain are still pushed.
void AddGitServices(util::ServiceGroup& services, gitman::GitMan& git, store::Store& st, util::StopSignal& stop) {
  int push_minutes = st.Settings().CurrentSettings()->git_push_interval_min;
  if (push_minutes <= 0) push_minutes = 10;
  services.Add(
      "git-push",
      [&services, &git]() -> util::Status {
        services.Start("git-push", [&git] { git.RunPushService(); });
        return {};
      },
      [&services, &git] {
        git.StopPushService();
        services.Join("git-push");
      });
  services.AddLoop("commit-worker", [&git](const util::StopSignal& s) { git.StartCommitWorker(s); }, &stop);
  services.AddLoop(
      "pending-flush", [&git, &st](const util::StopSignal& s) { git.StartPendingGitFlusher(&st, s); }, &stop);
  services.AddLoop(
      "push-timer", [&git, push_minutes](const util::StopSignal& s) { git.StartPushTimer(push_minutes, s); },
      &stop);
}

// The sync worker: its dispatcher and the Open WebUI pending flusher, ended
// by stop.
void AddWorkerLoops(util::ServiceGroup& services, worker::Worker& sync_worker, util::StopSignal& stop) {
  services.AddLoop(
      "dispatcher", [&sync_worker](const util::StopSignal& s) { sync_worker.StartDispatcher(s); }, &stop);
  services.AddLoop(
      "owui-pending-flush", [&sync_worker](const util::StopSignal& s) { sync_worker.RunOWUIPendingFlusher(s); },
      &stop);
}

// The steps of shutdown that are no loop of their own: once the watcher
// and the scheduled work have ended, the waiting windows are flushed (not
// fired by their timers), then the stop signal ends the engine clients'
// waits and the loops, and running jobs are waited for before the loops
// are joined and the store closes. Registered in the reverse of that order.
void AddDrainSteps(util::ServiceGroup& services, util::CronScheduler& cron,
                   reconcile::MaintenanceRuns& maintenance_runs, util::StopSignal& stop,
                   worker::Worker& sync_worker, gitman::GitMan& git, util::TimerQueue& timers) {
  services.Add("maintenance-runs", nullptr, [&maintenance_runs] { maintenance_runs.Stop(); });
  services.Add("cron-jobs", nullptr, [&cron] { cron.WaitForRunningJobs(); });
  services.Add("stop-signal", nullptr, [&stop] { stop.Raise(); });
  services.Add("drain", nullptr, [&sync_worker, &git] {
    sync_worker.FlushAll();
    git.FlushDebounced();
    git.Flush();
  });
  services.Add("timers", nullptr, [&timers] { timers.Stop(); });
}

// LightRAG: resume stored tracks, settle pending entries that LightRAG
// already holds (once, at start), verify stored document ids. Polls end at
// the stop ("updating" tracks resume at the next start), so the flushes
// never wait on a LightRAG track.
void AddLightRAGServices(util::ServiceGroup& services, worker::LRSync& lr_sync) {
  services.Add(
      "lr-sync",
      [&services, &lr_sync]() -> util::Status {
        lr_sync.StartLRTrackRecovery();
        services.Start("lr-settle", [&lr_sync] { lr_sync.ReconcileLRPendingWithExisting(); });
        return {};
      },
      [&lr_sync] { lr_sync.Stop(); });
  services.AddLoop("lr-verifier", [&lr_sync](const util::StopSignal& s) { lr_sync.RunLRDocVerifier(s); });
}

// The timed jobs: registered on the one scheduler, which starts once the
// loops they use run and stops before the reconciler.
void AddScheduledJobs(util::ServiceGroup& services, util::CronScheduler& cron, reconcile::Reconciler& reconciler) {
  services.Add("reconciler", nullptr, [&reconciler] { reconciler.Stop(); });
  services.Add(
      "cron",
      [&cron]() -> util::Status {
        cron.Start();
        return {};
      },
      [&cron] { cron.Stop(); });
}

// The watcher: no new change arrives once it has ended.
void AddWatcher(util::ServiceGroup& services, watcher::Watcher& file_watcher) {
  services.AddLoop("watcher", [&file_watcher](const util::StopSignal& s) {
    auto watched = file_watcher.Start(s);
    if (!watched && !watched.error().Is(util::ErrorKind::kCancelled)) {
      logger::Error("[main] Watcher 退出: {}", watched.error());
    }
  });
}

// Wires the sync worker to its engines, the library and git: the commit
// hook hands each commit to the worker, and the LightRAG leg reports
// missing files and ignored records back to it.
void WireSyncWorker(store::Store& st, gitman::GitMan& git, worker::GitManScheduler& git_scheduler,
                    owui::OWUIClient& owui_client, worker::LRSync& lr_sync, worker::Worker& sync_worker,
                    filefilter::LibraryRoot& library, const std::string& raw_docs_path) {
  owui_client.SetRawDocs(raw_docs_path);
  sync_worker.SetOWUIClient(&owui_client);
  sync_worker.SetRawDocsPath(raw_docs_path);
  sync_worker.SetLibrary(&library);
  lr_sync.SetLibrary(&library);
  sync_worker.SetGitScheduler(&git_scheduler);
  sync_worker.RefreshAPIClients();
  git.SetOnCommitHook([&st, &sync_worker](gitman::CommitTask t) {
    auto rec = st.Ledger().GetLedgerEntry(t.RelPath);
    std::string hash = rec ? rec->file_hash : "";
    sync_worker.Enqueue(worker::Task{t.RelPath, t.OldPath, t.Action, hash, true, false});
  });
  // The worker's LightRAG leg.
  lr_sync.SetHooks(worker::LRHooks{
      nullptr,
      [&sync_worker](std::string_view rel_path, std::string_view) {
        sync_worker.ProcessDiskMissing(rel_path);
        return true;
      },
      // An ignored record leaves Open WebUI too, by its file id when known.
      [&owui_client](std::string_view rel_path, std::string_view owui_doc_id) {
        auto gone = owui_doc_id.empty() ? owui_client.Delete(rel_path) : owui_client.PurgeDocument(owui_doc_id);
        if (!gone) logger::Warn("[worker] OWUI 清理忽略文档失败 {}: {}", rel_path, gone.error());
      }});
  sync_worker.SetLightRAGLeg(&lr_sync);
  sync_worker.SetLRRemoval(&lr_sync);
  lr_sync.LRConfigured();
}

// What the operations routes read and call.
struct RouteSources {
  store::Store& st;
  filefilter::LibraryRoot& library;
  worker::ProgressBoard& progress;
  gitman::CommitQueue& commit_queue;
  gitman::GitMan& git;
  worker::Worker& sync_worker;
  worker::LRSync& lr_sync;
  watcher::Watcher& file_watcher;
  reconcile::MaintenanceRuns& maintenance_runs;
  ops::OWUIBackgroundRuns& owui_runs;
  SyncWorkerPort& worker_port;
  ops::HealthProber& prober;
  stats::Collector& collector;
  const std::string& raw_docs_path;
};

// Registers every API route on http_server, with the components they call.
void RegisterRoutes(server::Server& http_server, const RouteSources& src) {
  store::Store& st = src.st;
  gitman::GitMan& git = src.git;
  worker::Worker& sync_worker = src.sync_worker;
  worker::LRSync& lr_sync = src.lr_sync;
  watcher::Watcher& file_watcher = src.file_watcher;
  gitman::CommitQueue& commit_queue = src.commit_queue;
  ops::HealthProber& prober = src.prober;
  const std::string& raw_docs_path = src.raw_docs_path;
  {
    server::DashboardQueues queues;
    queues.git_pending = [&git] { return git.QueueSnapshot().size(); };
    queues.worker_paths = [&sync_worker](std::string_view module) {
      std::vector<std::string> paths;
      for (const auto& item : sync_worker.QueueSnapshot(module)) paths.push_back(item.rel_path);
      return paths;
    };
    http_server.SetDashboardQueues(std::move(queues));
  }
  {
    auto api = http_server.RouteGroup();
    server::GitOpsDeps git_ops;
    git_ops.store = &st;
    git_ops.git = &git;
    git_ops.raw_docs_path = raw_docs_path;
    git_ops.owui_key_configured = [&sync_worker] { return sync_worker.OWUIKeyConfigured(); };
    git_ops.enqueue_kb_sync_retries = [&sync_worker] { return sync_worker.EnqueueKBSyncRetries(); };
    git_ops.worker_queue_snapshot = [&sync_worker](std::string_view module) {
      std::vector<nlohmann::ordered_json> items;
      for (const auto& item : sync_worker.QueueSnapshot(module)) items.push_back(server::QueueItemJson(item));
      return items;
    };
    git_ops.worker_cancel_queued = [&sync_worker](std::string_view id) { return sync_worker.CancelQueued(id); };
    git_ops.lr_configured = [&lr_sync] { return lr_sync.LRConfigured(); };
    // The worker's LightRAG leg is lr_sync, so this covers both clients.
    git_ops.clients_current = [&sync_worker] { return sync_worker.ClientsCurrent(); };
    git_ops.prune_non_md_from_kb = server::WorkerKBPrune(&sync_worker);
    server::RegisterGitOpsRoutes(api, std::move(git_ops));
    server::RegisterOWUIOpsRoutes(api, server::OWUIOpsDeps{&sync_worker, raw_docs_path, &src.owui_runs});
    server::RegisterLightRAGOpsRoutes(api, server::LightRAGOpsDeps{&lr_sync, raw_docs_path});
    server::RegisterLibraryOpsRoutes(api, server::LibraryOpsDeps{&sync_worker, raw_docs_path});
    server::HeldDeletionsDeps held;
    held.store = &st;
    held.library = &src.library;
    held.restore_from_head = [&git](const std::string& rel_path) { return git.RestoreFromHead(rel_path); };
    held.resync_owui = [&sync_worker](const std::string& rel_path) {
      sync_worker.Enqueue(worker::Task{rel_path, "", std::string(store::kActionModified), "", true, false});
    };
    held.delete_from_owui = [&sync_worker](const std::string& rel_path) {
      sync_worker.EnqueueUrgentOWUI(
          std::chrono::nanoseconds(0),
          worker::Task{rel_path, "", std::string(store::kActionDeleted), "", true, false});
    };
    server::RegisterHeldDeletionRoutes(api, std::move(held));
    server::RegisterProgressRoutes(api, &src.progress);
    server::RegisterMaintenanceRoutes(api, &st, &src.maintenance_runs);
    server::RegisterAlertRoutes(api, &st, &src.worker_port);
    server::RegisterSettingsRoutes(
        api, server::SettingsDeps{&st, &src.worker_port,
                                  [&http_server](std::string_view s) { http_server.SetJWTSecret(s); }});
    server::RegisterHealthRoutes(api, prober);
    server::RegisterWatcherRoutes(api, [&file_watcher] { return file_watcher.Metrics(); });
  }
  {
    server::MetricsSources metrics;
    metrics.debounced = [&sync_worker] { return sync_worker.DebouncedTasks(); };
    metrics.urgent = [&sync_worker] { return sync_worker.UrgentTasks(); };
    metrics.task_queue = [&sync_worker] { return sync_worker.QueuedTasks(); };
    metrics.commit_queue = [&commit_queue] { return commit_queue.Size(); };
    metrics.scheduled_commits = [&git] { return git.ScheduledCommits(); };
    metrics.watcher = [&file_watcher] { return file_watcher.Metrics(); };
    metrics.git = [&git] { return git.Counters(); };
    metrics.held_deletions = [&st] { return st.Ledger().CountHeldDeletions().value_or(0); };
    metrics.collector = &src.collector;
    metrics.prober = &prober;
    server::RegisterMetricsRoute(http_server.router(), st, std::move(metrics));
  }
}

// What the services run on.
struct ServiceSources {
  store::Store& st;
  util::StopSignal& stop;
  util::TimerQueue& timers;
  util::CronScheduler& cron;
  gitman::GitMan& git;
  worker::Worker& sync_worker;
  worker::LRSync& lr_sync;
  reconcile::Reconciler& reconciler;
  reconcile::MaintenanceRuns& maintenance_runs;
  ops::OWUIBackgroundRuns& owui_runs;
  watcher::Watcher& file_watcher;
  server::Server& http_server;
  std::atomic<bool>& http_ended;
  ops::HealthProber& prober;
  stats::Collector& collector;
  const std::string& server_port;
};

// Every round the record store frees the page caches of connections that
// were not used since the round before, and the heap is trimmed when the
// process grew past the mark of the last trim or the caches gave back
// enough: memory a burst of work freed goes back to the system once quiet.
constexpr auto kHeapTrimPeriod = std::chrono::seconds(2);
constexpr size_t kHeapTrimGrowth = 4 << 20;
constexpr int64_t kCacheReleaseTrim = 1 << 20;

void AddHeapTrim(util::ServiceGroup& services, store::Store& st) {
  services.AddLoop(
      "heap-trim",
      [&st](const util::StopSignal& s) {
        util::HeapTrimmer trimmer(kHeapTrimGrowth);
        // The first round gives back what starting up freed.
        bool first = true;
        while (!s.WaitFor(kHeapTrimPeriod)) {
          const bool released = st.App().ReleaseIdleMemory() >= kCacheReleaseTrim;
          if (std::exchange(first, false) || released) {
            trimmer.Trim();
          } else {
            trimmer.Tick();
          }
        }
      });
}

// The services in dependency order: each stops after every service
// registered after it.
void RegisterServices(util::ServiceGroup& services, const ServiceSources& src) {
  util::StopSignal& stop = src.stop;
  stats::Collector& collector = src.collector;
  server::Server& http_server = src.http_server;
  worker::Worker& sync_worker = src.sync_worker;
  worker::LRSync& lr_sync = src.lr_sync;
  ops::OWUIBackgroundRuns& owui_runs = src.owui_runs;
  ops::HealthProber& prober = src.prober;
  AddHTTPPort(services, http_server, src.server_port);
  services.AddLoop("stats-flusher", [&collector](const util::StopSignal& s) { collector.StartFlusher(s); }, &stop);
  AddGitServices(services, src.git, src.st, stop);
  AddWorkerLoops(services, sync_worker, stop);
  services.AddLoop("auto-audit", [&http_server](const util::StopSignal& s) { http_server.RunAutoAudit(s); }, &stop);
  services.Add("owui-runs", nullptr, [&owui_runs] { owui_runs.Stop(); });
  // The start-up settlement of LightRAG pending entries (started with
  // lr-sync, below) is joined after the stop signal, like the loops.
  services.Add("lr-settle", nullptr, [&services] { services.Join("lr-settle"); });
  AddDrainSteps(services, src.cron, src.maintenance_runs, stop, sync_worker, src.git, src.timers);
  services.AddLoop("owui-backlog", [&sync_worker](const util::StopSignal& s) { sync_worker.EnqueueOWUIPending(&s); });
  AddLightRAGServices(services, lr_sync);
  AddScheduledJobs(services, src.cron, src.reconciler);
  AddWatcher(services, src.file_watcher);
  AddHTTPServe(services, http_server, src.http_ended);
  // The prober starts with the server, once its port is bound.
  services.AddLoop("health-prober", [&prober](const util::StopSignal& s) { prober.Start(s); });
  AddHeapTrim(services, src.st);
}

int Run() {
  // Signals are taken by sigwait on this thread only; threads started later
  // inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto boot = config::LoadBootstrap();
  if (!boot) {
    std::fprintf(stderr, "启动配置加载失败: %s\n", boot.error().text().c_str());
    return 1;
  }
  // The logger, and the filter in front of third-party output on stderr.
  logger::Init("info");
  recordbase::App::RouteDiagnostics([](bool routine, std::string_view message) {
    if (routine) {
      logger::Debug("[recordbase] {}", message);
    } else {
      logger::Warn("[recordbase] {}", message);
    }
  });
  logger::Info("[main] norrik-lorvane 启动中...");
  if (!boot->EnvFilePath.empty()) {
    logger::Info("[main] 旧版 env 文件路径（仅用于一次性迁移）: {}", util::CleanPath(boot->EnvFilePath));
  }

  std::unique_ptr<store::Store> store_owner = OpenRecordStore(*boot);
  store::Store& st = *store_owner;
  MigrateSettings(st, *boot);
  const std::string admin_email = SyncConfiguredSuperuser(st);

  // The stop signals shared by several services outlive the supervisor.
  util::StopSignal record_store_stop;
  // The one stop signal of the background loops, also ending the engine
  // clients' waits.
  util::StopSignal stop;
  // Every long-lived thread is a service of this supervisor: started in
  // registration order, stopped in the reverse one, all stopped before the
  // store closes. The record store's service starts before any component
  // touches the library.
  util::ServiceGroup services;
  AddRecordStoreService(services, st, record_store_stop, boot->RecordBaseInternalAddr);
  if (!services.StartAll()) {
    logger::Flush();
    return 1;
  }

  // Settings read once at start; statistics and the git manager.
  // The library root is read once here and is the one root of every
  // component; a missing root is created only on the first start (empty
  // ledger), else the library counts as unavailable until it is back.
  filefilter::LibraryRoot library(st.Settings().CurrentSettings()->raw_docs_path, &st);
  library.PrepareAtStart();
  const std::string raw_docs_path = library.Path();
  const auto start_settings = st.Settings().CurrentSettings();
  std::string server_port = start_settings->server_port;
  std::string cors_origin = util::TrimSpaceCopy(start_settings->cors_allow_origin);
  stats::Collector collector(st);
  // The one timer queue of the debounce and urgent windows, and the one cron
  // scheduler of the timed jobs.
  util::TimerQueue timers;
  util::CronScheduler cron;
  // The figures of the long whole-library runs, shown by the operations API.
  worker::ProgressBoard progress;
  gitman::CommitQueue commit_queue(gitman::kCommitQueueCapacity);
  gitman::GitMan git(commit_queue, &st, &collector, &timers);
  git.SetLibrary(&library);
  if (auto opened = git.InitOrOpen(); !opened) {
    logger::Warn("[main] Git 仓库初始化失败: {}", opened.error());
  }
  std::string author_email = util::TrimSpaceCopy(st.Settings().CurrentSettings()->gitea_author_email);
  git.ConfigureCommitIdentity(&st, author_email.empty() ? admin_email : author_email);
  logger::Info("[main] 文档根目录: {}", raw_docs_path);
  logger::Info("[main] Gitea 远程: {}",
               gitman::SplitRemoteURL(st.Settings().CurrentSettings()->gitea_remote_url).url);

  // An extra CA bundle for outbound HTTPS, trusted besides the system's store.
  const char* ca_env = std::getenv("LORVANE_CA_FILE");
  std::string ca_file = util::TrimSpaceCopy(ca_env != nullptr ? ca_env : "");
  if (!ca_file.empty()) {
    http::ClientOptions ca_check;
    ca_check.ca_file = ca_file;
    if (auto ready = http::Client(ca_check).Ready(); !ready) {
      logger::Warn("[main] LORVANE_CA_FILE 不可用，对外 HTTPS 请求将失败: {}", ready.error());
    } else {
      logger::Info("[main] 对外 HTTPS 额外信任的 CA 文件: {}", ca_file);
    }
  }
  // The sync worker and its Open WebUI client; the commit hook hands
  // each commit to the worker. The watcher sees the git manager through its
  // staging interface and the worker through its sink.
  owui::OWUIClient owui_client(owui::ClientTiming{}, &stop);
  // The LightRAG client (empty until the first refresh from the settings)
  // and its synchronisation; declared first, as the worker uses them.
  lightrag::Client lr_client;
  worker::LRSync lr_sync(&st, &collector, &lr_client, raw_docs_path);
  worker::Worker sync_worker(&st, &collector, &timers);
  sync_worker.SetProgressBoard(&progress);
  worker::GitManScheduler git_scheduler(git);
  WireSyncWorker(st, git, git_scheduler, owui_client, lr_sync, sync_worker, library, raw_docs_path);
  watcher::GitManStager stager(git);
  watcher::Watcher file_watcher(st, watcher::Watcher::kDefaultHTTPTimeout, &stager, &sync_worker,
                                &collector, ca_file);
  file_watcher.SetLibrary(&library);

  // The maintenance jobs; triggered runs go through one background runner.
  reconcile::Reconciler reconciler(&st, &sync_worker, &lr_sync, raw_docs_path);
  reconciler.SetProgressBoard(&progress);
  reconciler.SetLibrary(&library);
  reconcile::MaintenanceRuns maintenance_runs(reconciler);

  // Timed jobs register on the one scheduler, which starts with the services.
  (void)git.RegisterScheduledGitCommit(&st, cron);
  reconcile::RegisterCronJobs(reconciler, st, cron);

  ops::OWUIBackgroundRuns owui_runs;
  SyncWorkerPort worker_port(sync_worker, lr_sync);
  // Probes the outside services from start on; its routes read its results.
  ops::HealthProberOptions prober_options;
  prober_options.served_recordbase_url = ServedRecordBaseURL(boot->RecordBaseInternalAddr);
  ops::HealthProber prober(st, std::move(prober_options));
  server::Server http_server(st, server::ServerConfig{server_port, raw_docs_path,
                                                      boot->RecordBaseInternalAddr, cors_origin});
  {
    std::string jwt_secret = TokenSigningSecret(st);
    http_server.SetJWTSecret(jwt_secret);
    http_server.RequireLiveAccounts();
  }
  RegisterRoutes(http_server, RouteSources{st, library, progress, commit_queue, git, sync_worker, lr_sync,
                                           file_watcher, maintenance_runs, owui_runs, worker_port, prober,
                                           collector, raw_docs_path});

  std::atomic<bool> http_ended{false};
  RegisterServices(services, ServiceSources{st, stop, timers, cron, git, sync_worker, lr_sync, reconciler,
                                            maintenance_runs, owui_runs, file_watcher, http_server, http_ended,
                                            prober, collector, server_port});
  if (!services.StartAll()) {
    logger::Flush();
    return 1;
  }

  logger::Info("[main] norrik-lorvane 启动完成；业务配置请在管理后台「系统配置」维护");
  // Whoever is told the service is ready finds the start-up in its log.
  logger::Flush();
  util::NotifyReady();
  WaitForStopSignal(signals, http_ended);

  util::NotifyStopping();
  logger::Info("[main] 收到停机信号，开始优雅停机...");
  services.StopAll();
  logger::Info("[main] 优雅停机完成");
  logger::Flush();
  return 0;
}

}  // namespace
}  // namespace lorvane

int main(int argc, char** argv) {
  // With arguments the binary is the operator's command line.
  if (argc > 1) return lorvane::cli::Main(std::vector<std::string>(argv + 1, argv + argc), LORVANE_VERSION);
  // Every thread's own arena keeps the pages its large answers freed; a few
  // shared arenas keep far less at about the same speed.
  ::mallopt(M_ARENA_MAX, 4);
  // Blocks from 256 KiB up (the buffers of large answers as they grow) are
  // mapped on their own and unmapped when freed. A fixed threshold also
  // stops glibc from raising it after the first such free, which would put
  // later large buffers into the arenas and leave them fragmented.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  return lorvane::Run();
}
