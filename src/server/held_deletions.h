// The routes of the deletions that the deletion guard holds:
// GET "/ops/held-deletions" lists them; POST "/ops/held-deletions/restore"
// writes the files back from git HEAD and registers them as unchanged; POST
// "/ops/held-deletions/release" lets the deletions go on (commit, push,
// purge). Both POSTs take {"paths": [...]} (empty or absent: every held
// path) and report each path they could not handle. Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gitman/gitman.h"
#include "server/authed_router.h"
#include "util/error.h"

namespace lorvane::store {
class Store;
}
namespace lorvane::filefilter {
class LibraryRoot;
}

namespace lorvane::server {

// The most paths one restore or release takes.
inline constexpr size_t kMaxHeldPathsPerRequest = 5000;

struct HeldDeletionsDeps {
  store::Store* store = nullptr;
  const filefilter::LibraryRoot* library = nullptr;  // null: always available
  // Writes rel_path back from HEAD; empty without a git manager.
  std::function<util::Result<gitman::RestoredFile>(const std::string& rel_path)> restore_from_head;
  // After a restore whose Open WebUI side must receive the file again.
  std::function<void(const std::string& rel_path)> resync_owui;
  // After a release: the deletion's Open WebUI task.
  std::function<void(const std::string& rel_path)> delete_from_owui;
};

// Why rel is not a path a request may name ("" when it may): empty,
// absolute, with "." or ".." segments, or not in its clean form.
std::string HeldPathProblem(std::string_view rel);

// The paths of a restore or release body: nullopt for all held paths, else
// the listed ones. Errors (kInvalid, answered 400): a body that is not a
// JSON object, "paths" that is not an array of strings, or more than
// kMaxHeldPathsPerRequest entries.
util::Result<std::optional<std::vector<std::string>>> ParseHeldPaths(std::string_view body);

// Registers the three routes on api (under its prefix).
void RegisterHeldDeletionRoutes(AuthedRouter& api, HeldDeletionsDeps deps);

}  // namespace lorvane::server
