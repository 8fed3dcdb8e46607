/*
 * Copies the store's database page by page into a newly created file, then verifies the result.
 * The source is opened read-only and the copy proceeds in bounded steps. Only when every page is
 * over is the copy switched out of write-ahead logging and checked. Once the destination exists,
 * each error return goes through one cleanup path that deletes it.
 */
#include "recordbase/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace lorvane::recordbase {
namespace {

// Pages copied per step; between steps the writer may go on.
constexpr int kPagesPerStep = 1024;

// Closes its handle on every return path. SQLite can hand back a handle even when opening fails,
// so it still needs closing and can supply the error text; a null handle closes as a no-op.
struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close_v2(db); }
  std::string Message() const { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }
};

}  // namespace

util::Status BackupDatabase(const std::string& data_dir, const std::string& dest) {
  const std::string source = (std::filesystem::path(data_dir) / "data.db").string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(source, ec)) {
    return util::Fail(fmt::format("no record store at {}", source), util::ErrorKind::kNotFound);
  }
  // Created here, private, so that the copy never exists with wider rights.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return util::Fail(fmt::format("{} already exists", dest), util::ErrorKind::kConflict);
    return util::Fail(fmt::format("create {}: {}", dest, std::strerror(errno)), util::ErrorKind::kIO);
  }
  ::close(fd);
  // Usable only after the exclusive create succeeded: earlier it would delete a file that was
  // already at dest.
  auto fail = [&](std::string text) {
    std::filesystem::remove(dest, ec);
    return util::Fail(std::move(text), util::ErrorKind::kIO);
  };

  Db from;
  Db to;
  if (sqlite3_open_v2(source.c_str(), &from.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return fail(fmt::format("open {}: {}", source, from.Message()));
  }
  sqlite3_busy_timeout(from.db, 5000);
  if (sqlite3_open_v2(dest.c_str(), &to.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return fail(fmt::format("open {}: {}", dest, to.Message()));
  }
  sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from.db, "main");
  if (backup == nullptr) return fail(fmt::format("backup: {}", to.Message()));
  int rc = SQLITE_OK;
  // A 2,500-page source takes steps of 1,024, 1,024 and 452 pages, the last returning SQLITE_DONE.
  // Busy and locked are retried after 50 ms; other errors end the loop.
  do {
    rc = sqlite3_backup_step(backup, kPagesPerStep);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(fmt::format("backup: {}", sqlite3_errstr(rc)));

  // The copy is one self-contained file: no write-ahead log beside it.
  if (sqlite3_exec(to.db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(fmt::format("backup: {}", to.Message()));
  }
  sqlite3_stmt* check = nullptr;
  std::string verdict;
  if (sqlite3_prepare_v2(to.db, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
      sqlite3_step(check) == SQLITE_ROW) {
    verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
  }
  sqlite3_finalize(check);
  // An empty verdict means the check itself did not run, so the connection's message is reported
  // instead.
  if (verdict != "ok") return fail(fmt::format("backup check failed: {}", verdict.empty() ? to.Message() : verdict));
  return {};
}

}  // namespace lorvane::recordbase
