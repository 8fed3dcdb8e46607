// What the alert and settings routes need of the sync worker: the engines'
// retry entries and rebuilding the engine clients from the settings. The
// worker is optional; routes take a null pointer when it is absent.
// Implementations are safe to call from any request thread.
#pragma once

#include <string_view>

#include "logger/logger.h"
#include "store/ledger.h"
#include "store/store.h"
#include "worker/engine_leg.h"
#include "worker/task.h"

namespace lorvane::server {

class WorkerPort {
 public:
  virtual ~WorkerPort() = default;
  // Puts task on the sync queue (the worker's Enqueue).
  virtual void Enqueue(const worker::Task& task) = 0;
  // Reloads the Open WebUI and LightRAG clients' URLs, keys and names from
  // the settings.
  virtual void RefreshAPIClients() = 0;
  // One more attempt at request in engine ("owui" or "lightrag"): the
  // worker hands it to that leg's retry entry. Returns how many attempts
  // were queued or marked. This plain form queues the Open WebUI task
  // through Enqueue and marks the LightRAG record pending in st.
  virtual int Retry(store::Store& st, std::string_view engine, const worker::RetryRequest& request) {
    if (engine == store::kEngineOWUI) {
      Enqueue(worker::OWUIRetryTask(request));
      return 1;
    }
    if (engine == store::kEngineLightRAG) {
      if (auto marked = st.Ledger().MarkLRPending(request.rel_path); !marked) {
        logger::Warn("[alerts] 标记 LightRAG 待同步失败 {}: {}", request.rel_path, marked.error());
        return 0;
      }
      return 1;
    }
    return 0;
  }
};

}  // namespace lorvane::server
