// SQLite's own error log, passed to a sink chosen by the process.
#include <sqlite3.h>

#include <fmt/format.h>

#include "recordbase/app.h"

namespace lorvane::recordbase {
namespace {

std::function<void(std::string_view)>* g_sink = nullptr;

void OnSqliteLog(void*, int code, const char* message) {
  if (g_sink == nullptr) return;
  (*g_sink)(fmt::format("sqlite: ({}) {}\n", code, message ? message : ""));
}

}  // namespace

bool App::RouteDiagnostics(std::function<void(std::string_view)> sink) {
  static std::function<void(std::string_view)> holder;
  holder = std::move(sink);
  g_sink = &holder;
  return sqlite3_config(SQLITE_CONFIG_LOG, OnSqliteLog, nullptr) == SQLITE_OK;
}

}  // namespace lorvane::recordbase
