// What the alert and settings routes need of the sync worker: queueing one
// task and rebuilding the engine clients from the settings. The worker is
// optional; routes take a null pointer when it is absent. Implementations
// are safe to call from any request thread.
#pragma once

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
};

}  // namespace lorvane::server
