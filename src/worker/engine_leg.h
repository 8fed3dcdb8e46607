// What the dispatcher needs of an engine other than Open WebUI: the
// LightRAG leg plugs in here. Implementations are called from the
// dispatcher's slot threads, up to Slots() at once, and must be safe for
// that.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.h"
#include "worker/task.h"

namespace lorvane::worker {

class EngineLeg {
 public:
  virtual ~EngineLeg() = default;

  // How many tasks the leg may run at once; read once when the dispatcher
  // starts. At least 1.
  virtual size_t Slots() = 0;

  // Re-reads the leg's client settings (called by RefreshAPIClients).
  virtual void RefreshSettings() {}

  // Runs one LightRAG-only task whose action the worker has resolved. The
  // leg skips content the engine already holds, writes the ledger and
  // raises its own alerts; the returned error is only logged.
  virtual util::Status Run(const Task& task, std::string_view action) = 0;
};

}  // namespace lorvane::worker
