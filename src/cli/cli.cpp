/*
 * Turns the program's arguments into one operator command and an exit status. Main matches the
 * argument list exactly and hands over to a function per command, or to the usage text when
 * nothing matches. The commands that touch data first load the bootstrap settings through Boot,
 * which reports its own failure, and then work on the data folder named there. Results go to
 * standard output; errors and password prompts go to standard error, so output can be piped.
 */
#include "cli/cli.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "cli/doctor.h"
#include "config/bootstrap.h"
#include "logger/logger.h"
#include "recordbase/app.h"
#include "recordbase/backup.h"
#include "store/settings_catalog.h"
#include "store/store.h"
#include "util/strings.h"

namespace lorvane::cli {
namespace {

namespace fs = std::filesystem;

int Usage() {
  std::fputs(HelpText().c_str(), stderr);
  return 2;
}

// Prints the error itself, so a caller only has to return 1 when the result is empty.
util::Result<config::Bootstrap> Boot() {
  auto boot = config::LoadBootstrap();
  if (!boot) std::fprintf(stderr, "lorvane: %s\n", boot.error().text().c_str());
  return boot;
}

int Doctor() {
  auto boot = Boot();
  if (!boot) return 1;
  std::vector<Check> checks = RunDoctor(*boot);
  std::fputs(FormatChecks(checks).c_str(), stdout);
  // The whole report is printed before this loop, so the first failure can end it. Warnings and
  // skipped checks leave the status at 0.
  for (const Check& c : checks) {
    if (c.outcome == Check::Outcome::kFail) return 1;
  }
  return 0;
}

int Backup(const std::string& dest_arg) {
  auto boot = Boot();
  if (!boot) return 1;
  std::string dest = dest_arg;
  std::error_code ec;
  // A folder gets a file named after the local time, such as lorvane-20250102-030405.db. With the
  // error code, a path that does not exist gives false instead of throwing and is taken as the
  // file name itself.
  if (fs::is_directory(dest, ec)) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The stamp takes 15 characters and a terminating NUL, well within the buffer.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    dest = (fs::path(dest) / (std::string("lorvane-") + stamp + ".db")).string();
  }
  if (auto done = recordbase::BackupDatabase(boot->RecordBaseDataDir, dest); !done) {
    std::fprintf(stderr, "lorvane backup: %s\n", done.error().text().c_str());
    return 1;
  }
  std::printf("backup written: %s\n", dest.c_str());
  return 0;
}

// One line from standard input; on a terminal it is asked for twice with
// the echo off. Never printed or logged.
util::Result<std::string> ReadNewPassword() {
  // Decided once for both reads: piped input is read a single time, with no prompt and no change
  // to terminal settings.
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  auto read_line = [&](const char* prompt) -> std::optional<std::string> {
    termios saved{};
    if (tty) {
      std::fputs(prompt, stderr);
      ::tcgetattr(STDIN_FILENO, &saved);
      // Only the echo flag is cleared in the copy, so line editing still works; the untouched
      // settings in saved are put back after the read.
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    // The result is kept rather than acted on at once, because the echo must be restored even when
    // the input has ended.
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (tty) {
      ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
      // The Enter key was not echoed, so the cursor is moved to the next line here.
      std::fputs("\n", stderr);
    }
    if (!got) return std::nullopt;
    // Input piped from a file with CRLF line ends would otherwise make the carriage return part of
    // the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  auto first = read_line("New password: ");
  if (!first || first->empty()) return util::Fail("no password on standard input");
  if (tty) {
    auto again = read_line("Repeat it: ");
    if (!again || *again != *first) return util::Fail("the two passwords differ");
  }
  return *first;
}

int ResetPassword(const std::string& email) {
  auto boot = Boot();
  if (!boot) return 1;
  auto password = ReadNewPassword();
  if (!password) {
    std::fprintf(stderr, "lorvane admin reset-password: %s\n", password.error().text().c_str());
    return 1;
  }
  std::error_code ec;
  // Checked before opening, so that a wrong data folder is reported by its path.
  if (!fs::is_regular_file(fs::path(boot->RecordBaseDataDir) / "data.db", ec)) {
    std::fprintf(stderr, "lorvane admin reset-password: no record store in %s\n", boot->RecordBaseDataDir.c_str());
    return 1;
  }
  auto app = recordbase::App::Open(boot->RecordBaseDataDir);
  if (!app) {
    std::fprintf(stderr, "lorvane admin reset-password: %s\n", app.error().text().c_str());
    return 1;
  }
  store::Store st(std::move(*app));
  // An address without a stored hash stops here, so EnsureSuperuser is reached only for an
  // administrator the store already knows.
  if (!st.SuperuserPasswordHash(email)) {
    std::fprintf(stderr, "lorvane admin reset-password: no administrator %s\n", email.c_str());
    return 1;
  }
  if (auto set = st.EnsureSuperuser(email, *password); !set) {
    std::fprintf(stderr, "lorvane admin reset-password: %s\n", set.error().text().c_str());
    return 1;
  }
  // Start-up hands the stored administrator password to the record store;
  // for the configured administrator it becomes the new one, so the next
  // start keeps it.
  const std::string& stored_email = st.Settings().CurrentSettings()->recordbase_admin_email;
  const std::string configured =
      util::TrimSpaceCopy(stored_email.empty() ? std::string(store::kDefaultAdminEmail) : stored_email);
  // The configured address is trimmed and ASCII case is ignored, so "Admin@x " in the settings
  // matches admin@x on the command line. For another administrator the setting stays as it is.
  if (util::ToLowerAscii(configured) == util::ToLowerAscii(email)) {
    // Read again after the change, so this is the new password's hash. The setting receives that
    // hash behind its prefix, not the password as typed.
    auto hash = st.SuperuserPasswordHash(email);
    if (hash && !hash->empty()) {
      (void)st.Settings().SetSettingValue("recordbase_admin_password", std::string(store::kHashedPasswordPrefix) + *hash);
    }
  }
  std::printf("password of %s changed\n", email.c_str());
  return 0;
}

}  // namespace

// Serves both --help and the usage error. A command added to Main has to be described here by
// hand.
std::string HelpText() {
  return R"(Usage: lorvane [command]

Without a command, runs the service (configured by LORVANE_ENV_FILE,
RECORDBASE_DATA_DIR, RECORDBASE_INTERNAL_ADDR and the stored settings).

Commands:
  doctor                         check the data folder, the library, the
                                 repository, the remote and every configured
                                 service; exit status 1 when a check fails
  backup DEST                    copy the record store to the new file DEST
                                 (or into the folder DEST); safe while the
                                 service runs
  admin reset-password EMAIL     set a new password for the administrator
                                 EMAIL, read from standard input
  --version                      print the version
  --help                         print this help

Restore a backup: stop the service, remove data.db-wal and data.db-shm in
the data folder, copy the backup over data.db, start the service.
)";
}

// Each test looks at the argument count before it indexes args, so an empty list falls through to
// Usage. The counts are exact: "backup" without a destination or "doctor" with an extra word is a
// usage error too.
int Main(const std::vector<std::string>& args, std::string_view version) {
  // Only the commands' own lines reach the terminal.
  logger::Init("error");
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    // A string_view need not end in NUL, so the length is passed along with the pointer.
    std::printf("lorvane %.*s\n", static_cast<int>(version.size()), version.data());
    return 0;
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "doctor") return Doctor();
  if (args.size() == 2 && args[0] == "backup") return Backup(args[1]);
  if (args.size() == 3 && args[0] == "admin" && args[1] == "reset-password") return ResetPassword(args[2]);
  return Usage();
}

}  // namespace lorvane::cli
