// SQLite's own error log, passed to a sink chosen by the process.
#include <sqlite3.h>

#include <fmt/format.h>

#include "recordbase/app.h"

namespace lorvane::recordbase {
namespace {

std::function<void(bool, std::string_view)>* g_sink = nullptr;

void OnSqliteLog(void*, int code, const char* message) {
  if (g_sink == nullptr) return;
  int primary = code & 0xff;
  bool routine = primary == SQLITE_SCHEMA || primary == SQLITE_NOTICE;
  (*g_sink)(routine, fmt::format("sqlite: ({}) {}", code, message ? message : ""));
}

}  // namespace

bool App::RouteDiagnostics(std::function<void(bool, std::string_view)> sink) {
  static std::function<void(bool, std::string_view)> holder;
  holder = std::move(sink);
  g_sink = &holder;
  return sqlite3_config(SQLITE_CONFIG_LOG, OnSqliteLog, nullptr) == SQLITE_OK;
}

}  // namespace lorvane::recordbase
