/*
 * Examines an installation step by step and renders the findings as text. RunDoctor opens the
 * record store from the data folder, wraps it in a Store and passes that to the library, remote
 * and service checks, which read their settings through it. Each check appends to one shared list,
 * so the order of the calls is the order of the report. A finding that makes later checks
 * impossible ends the run early with what has been gathered so far.
 */
#include "cli/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "gitman/checks.h"
#include "recordbase/app.h"
#include "ops/health_prober.h"
#include "store/store.h"
#include "util/strings.h"

namespace lorvane::cli {
namespace {

namespace fs = std::filesystem;
using Outcome = Check::Outcome;

// The prober's services in its display order, with the setting to look at.
constexpr std::pair<const char*, const char*> kServices[] = {
    {"lightrag", "lightrag_api_url / lightrag_api_key"},
    {"owui", "owui_api_url / owui_api_key"},
    {"syncthing", "syncthing_api_url / syncthing_api_key"},
    {"recordbase", "recordbase_url (the service's own record store: is the service running?)"},
    {"gitea", "gitea_api_url"},
    {"ollama", "ollama_api_url"},
    {"reranker", "reranker_api_url"},
    {"asr_edge", "asr_edge_api_url / asr_edge_api_token"},
};

// Check is filled by position, so the arguments here must follow the order of its fields.
Check Make(std::string name, Outcome outcome, std::string detail, std::string hint = "") {
  return Check{std::move(name), outcome, std::move(detail), std::move(hint)};
}

void CheckLibrary(store::Store& st, std::vector<Check>& out) {
  const std::string root = util::TrimSpaceCopy(st.Settings().CurrentSettings()->raw_docs_path);
  std::error_code ec;
  // Without the folder the marker and repository checks mean nothing, so this function stops; the
  // remote and the services are still checked by the caller.
  if (!fs::is_directory(root, ec)) {
    out.push_back(Make("library", Outcome::kFail, root + " is not a folder",
                       "set raw_docs_path to the folder Syncthing shares"));
    return;
  }
  // A folder needs the execute bit to be entered as well as read and write access. A failure here
  // does not stop the checks that follow.
  if (::access(root.c_str(), R_OK | W_OK | X_OK) != 0) {
    out.push_back(Make("library", Outcome::kFail, root + " is not writable by this user",
                       "give the service's user write access (for example a group shared with Syncthing's user)"));
  } else {
    out.push_back(Make("library", Outcome::kOk, root + " readable and writable"));
  }
  if (fs::exists(fs::path(root) / ".stfolder", ec)) {
    out.push_back(Make("library marker", Outcome::kOk, ".stfolder present"));
  } else {
    out.push_back(Make("library marker", Outcome::kFail, "no .stfolder in " + root,
                       "share this folder in Syncthing (it creates .stfolder), or point raw_docs_path at it"));
  }
  auto repo = gitman::CheckRepository(root);
  if (repo) {
    // An empty branch name is a success too and is shown as a repository without commits.
    out.push_back(Make("repository", Outcome::kOk, repo->empty() ? "no commits yet" : "branch " + *repo));
  } else if (repo.error().Is(util::ErrorKind::kNotFound)) {
    // A repository that was not found is only a warning, because the service can create it; any
    // other error counts as a failure.
    out.push_back(Make("repository", Outcome::kWarn, "no repository in " + root,
                       "the service creates it at its next start"));
  } else {
    out.push_back(Make("repository", Outcome::kFail, repo.error().text(),
                       "repair or move away the library's .git folder"));
  }
}

void CheckRemote(store::Store& st, std::vector<Check>& out) {
  auto remote = gitman::CheckRemote(st);
  if (remote) {
    out.push_back(Make("remote", Outcome::kOk, fmt::format("reachable, {} branch(es)", *remote)));
  } else if (remote.error().Is(util::ErrorKind::kNotFound)) {
    // Here not found stands for an unset remote address, which is a valid way to run, so it does
    // not affect the exit status.
    out.push_back(Make("remote", Outcome::kSkip, "gitea_remote_url not set", "commits stay local until it is set"));
  } else {
    out.push_back(Make("remote", Outcome::kFail, remote.error().text(),
                       "check gitea_remote_url, gitea_username and gitea_password"));
  }
}

void CheckServices(store::Store& st, std::vector<Check>& out) {
  ops::HealthProber prober(st);
  for (const auto& [name, setting] : kServices) {
    nlohmann::ordered_json d = prober.TestService(name);
    // A missing status becomes an empty string, matches none of the names below and so ends as a
    // failure.
    const std::string status = d.value("status", "");
    std::string detail = d.value("configured_url", "");
    // A note takes precedence, and the error is used only when the note key is absent. With both
    // an address and a note the detail reads "address: note"; with no address it is the note
    // alone.
    std::string note = d.contains("note") ? d.value("note", "") : d.value("error", "");
    if (!note.empty()) detail += (detail.empty() ? "" : ": ") + note;
    const std::string hint = std::string("check ") + setting;
    if (status == "healthy") {
      out.push_back(Make(name, Outcome::kOk, detail));
    } else if (status == "unknown") {
      // The prober's unknown status is reported as not configured, so whatever detail it gave is
      // left out.
      out.push_back(Make(name, Outcome::kSkip, "未配置"));
    } else if (status == "degraded") {
      out.push_back(Make(name, Outcome::kWarn, detail, hint));
    } else {
      out.push_back(Make(name, Outcome::kFail, detail, hint));
    }
  }
}

}  // namespace

// The order follows what each step needs: the file must exist before the store is opened, and the
// store must be open before any setting can be read.
std::vector<Check> RunDoctor(const config::Bootstrap& boot) {
  std::vector<Check> out;
  const std::string dir = boot.RecordBaseDataDir;
  std::error_code ec;
  const fs::path db = fs::path(dir) / "data.db";
  if (!fs::is_regular_file(db, ec)) {
    out.push_back(Make("data folder", Outcome::kFail, "no record store at " + db.string(),
                       "run this with the service's RECORDBASE_DATA_DIR (or LORVANE_ENV_FILE), or start the service once"));
    return out;
  }
  struct stat info {};
  // Any permission bit for group or others gives the warning: 0750 & 0077 is 0050, so it warns,
  // while 0700 gives 0. The wider mask in the message drops the file type bits and keeps the mode,
  // shown as 0750.
  if (::stat(dir.c_str(), &info) == 0 && (info.st_mode & 0077) != 0) {
    out.push_back(Make("data folder", Outcome::kWarn, fmt::format("{} has mode {:04o}", dir, info.st_mode & 07777),
                       "chmod 700 it: it holds the password hashes and the settings' keys"));
  } else {
    out.push_back(Make("data folder", Outcome::kOk, dir));
  }
  // Every check below takes its settings from this store, so a failure to open it ends the run.
  auto app = recordbase::App::Open(dir);
  if (!app) {
    out.push_back(Make("record store", Outcome::kFail, app.error().text(), "restore data.db from a backup"));
    return out;
  }
  // The Store takes over the opened app and must live until the last check has returned, as they
  // all borrow it by reference.
  store::Store st(std::move(*app));
  out.push_back(Make("record store", Outcome::kOk, db.string()));
  CheckLibrary(st, out);
  CheckRemote(st, out);
  CheckServices(st, out);
  return out;
}

std::string FormatChecks(const std::vector<Check>& checks) {
  std::string text;
  for (const Check& c : checks) {
    // All labels are four characters wide so that the names line up.
    const char* label = c.outcome == Outcome::kOk     ? "ok  "
                        : c.outcome == Outcome::kWarn ? "warn"
                        : c.outcome == Outcome::kSkip ? "skip"
                                                      : "FAIL";
    text += fmt::format("{} {}: {}\n", label, c.name, c.detail);
    // A skipped check can carry a hint as well, but it stays in the Check and is not printed. The
    // five blanks put the arrow under the name.
    if (!c.hint.empty() && (c.outcome == Outcome::kFail || c.outcome == Outcome::kWarn)) {
      text += fmt::format("     → {}\n", c.hint);
    }
  }
  return text;
}

}  // namespace lorvane::cli
