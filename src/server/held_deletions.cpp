/*
 * Lists the deletions held back by the deletion guard and carries out a member's decision to
 * restore or release them. Both POST handlers take the same path: parse the body, refuse if the
 * library is gone, narrow the request to paths really held, handle them one by one, then settle
 * the guard and answer. A path that fails is noted in an Outcome and does not stop the rest. A
 * failed read of the held list ends the request with 500 before anything is changed.
 */
#include "server/held_deletions.h"

#include <memory>
#include <set>

#include "filefilter/library_path.h"
#include "filefilter/library_root.h"
#include "http/json_body.h"
#include "logger/logger.h"
#include "server/api/response.h"
#include "store/store.h"
#include "util/clean_path.h"
#include "util/timefmt.h"

namespace lorvane::server {
namespace {

// Room for kMaxHeldPathsPerRequest long paths.
constexpr size_t kHeldBodyBytes = 2 * 1024 * 1024;

nlohmann::ordered_json HeldItem(const store::LedgerEntry& e) {
  return nlohmann::ordered_json{{"rel_path", e.rel_path},
                                {"registered_at", util::FormatRFC3339(e.git_at)},
                                {"device", e.syncthing_device_id},
                                {"last_commit_by", e.last_commit_by}};
}

// Tally of one restore or release: paths handled, and those that were not, with the reason for
// each. Handlers fill it path by path and Answer turns it into the response.
struct Outcome {
  int done = 0;
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  void Fail(const std::string& path, std::string_view why) {
    failed.push_back(nlohmann::ordered_json{{"rel_path", path}, {"error", std::string(why)}});
  }
};

// The held paths a request names, in order and each once; the others are
// reported in out.
std::vector<std::string> HeldTargets(store::Store& st, const std::optional<std::vector<std::string>>& asked,
                                     Outcome& out, util::Status* read_error) {
  // Stays empty when the ledger cannot be read, so the caller's loop does nothing and its check of
  // read_error then answers 500.
  std::vector<std::string> targets;
  auto held = st.Ledger().GetHeldDeletions();
  if (!held) {
    *read_error = util::Fail(held.error());
    return targets;
  }
  std::set<std::string, std::less<>> held_paths;
  for (const auto& e : store::ToLedgerEntries(*held)) held_paths.insert(e.rel_path);
  // Without a list, every held path is a target, in the sorted order of the set.
  if (!asked) return {held_paths.begin(), held_paths.end()};
  std::set<std::string, std::less<>> taken;
  // A repeated path is dropped silently after its first use. With only a.md held, a request for
  // a.md, a.md, b.md gives the one target a.md and one failure for b.md.
  for (const std::string& p : *asked) {
    if (std::string why = HeldPathProblem(p); !why.empty()) {
      out.Fail(p, why);
    } else if (!held_paths.count(p)) {
      out.Fail(p, "该路径没有被暂缓的删除");
    } else if (taken.insert(p).second) {
      targets.push_back(p);
    }
  }
  return targets;
}

// The library must be there to restore into, and a release while it is
// gone is more likely a mistake than a decision.
bool LibraryRefused(const HeldDeletionsDeps& d, http::Response& res) {
  if (d.library == nullptr || d.library->Available()) return false;
  api::Error(res, 409, d.library->UnavailableError().text());
  return true;
}

// Settles the guard before counting, so that "remaining" describes the state after this request.
// The failed list is moved out, so callers must not use out.failed afterwards.
void Answer(store::Store& st, http::Response& res, std::string_view count_key, Outcome& out) {
  st.Ledger().SettleDeletionGuard();
  auto remaining = st.Ledger().CountHeldDeletions();
  api::Success(res, nlohmann::ordered_json{{std::string(count_key), out.done},
                                           {"failed", std::move(out.failed)},
                                           {"remaining", remaining ? *remaining : 0}});
}

void HandleList(const HeldDeletionsDeps& d, http::Response& res) {
  auto held = d.store->Ledger().GetHeldDeletions();
  if (!held) return api::Error(res, 500, held.error().text());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& r : *held) items.push_back(HeldItem(store::LedgerEntry::FromRecord(r)));
  // Taken before items is moved into the answer; afterwards the array's size would no longer be
  // the count.
  const size_t total = items.size();
  api::Success(res, nlohmann::ordered_json{{"items", std::move(items)}, {"total", total}});
}

// Writes the file first and updates the ledger second, with the hash and size of what was written,
// so the ledger never records a restore whose file could not be written. A failure at either step
// is reported for this path only.
void RestoreOne(const HeldDeletionsDeps& d, const std::string& path, Outcome& out) {
  auto written = d.restore_from_head(path);
  if (!written) {
    // A file back meanwhile is the member's own version: registered as a change.
    if (written.error().Is(util::ErrorKind::kConflict) && d.library != nullptr &&
        d.library->RegisterReturnedFile(path)) {
      if (d.resync_owui) d.resync_owui(path);
      ++out.done;
      return;
    }
    out.Fail(path, written.error().text());
    return;
  }
  auto rec = d.store->Ledger().RestoreHeldDeletion(path, written->sha256, written->size, util::Now());
  if (!rec) {
    out.Fail(path, rec.error().text());
    return;
  }
  // Only an entry left pending by the restore needs to be sent again; for others Open WebUI is not
  // bothered.
  if (store::LedgerEntry::FromRecord(*rec).owui_status == store::SyncStatus::kPending && d.resync_owui) d.resync_owui(path);
  ++out.done;
}

void HandleRestore(const HeldDeletionsDeps& d, const http::Request& req, http::Response& res) {
  auto asked = ParseHeldPaths(req.body);
  if (!asked) return api::Error(res, 400, asked.error().text());
  if (LibraryRefused(d, res)) return;
  if (!d.restore_from_head) return api::Error(res, 503, "Git 未初始化");
  Outcome out;
  util::Status read;
  // HeldTargets runs once, before the first pass of the loop, so read is already set when it is
  // checked below.
  for (const std::string& path : HeldTargets(*d.store, *asked, out, &read)) RestoreOne(d, path, out);
  if (!read) return api::Error(res, 500, read.error().text());
  // Logged before Answer, which moves the failed list away.
  logger::Info("[ops] 恢复暂缓删除的文件: {} 个，未处理 {} 个", out.done, out.failed.size());
  Answer(*d.store, res, "restored", out);
}

void HandleRelease(const HeldDeletionsDeps& d, const http::Request& req, http::Response& res) {
  auto asked = ParseHeldPaths(req.body);
  if (!asked) return api::Error(res, 400, asked.error().text());
  if (LibraryRefused(d, res)) return;
  Outcome out;
  util::Status read;
  for (const std::string& path : HeldTargets(*d.store, *asked, out, &read)) {
    // The ledger must accept the release first. If it refuses, the Open WebUI deletion is not
    // started for that path, and the loop goes on with the next one.
    if (auto ok = d.store->Ledger().ReleaseHeldDeletion(path); !ok) {
      out.Fail(path, ok.error().text());
      continue;
    }
    if (d.delete_from_owui) d.delete_from_owui(path);
    ++out.done;
  }
  if (!read) return api::Error(res, 500, read.error().text());
  logger::Info("[ops] 放行暂缓的删除: {} 个，未处理 {} 个", out.done, out.failed.size());
  Answer(*d.store, res, "released", out);
}

}  // namespace

std::string HeldPathProblem(std::string_view rel) {
  if (rel.empty()) return "路径为空";
  if (!filefilter::CheckRelPath(rel)) return "路径不规范";
  // Held paths are matched as exact strings, so another spelling of the same path is refused here
  // with its own message and not reported as not held.
  if (util::CleanPath(rel) != rel) return "路径不规范";
  return "";
}

util::Result<std::optional<std::vector<std::string>>> ParseHeldPaths(std::string_view body) {
  // Returned as a successful result that carries no list, which the handlers take to mean every
  // held path.
  std::optional<std::vector<std::string>> none;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return none;
  auto json = http::ParseJsonObject(body, kHeldBodyBytes);
  if (!json) return util::Fail(json.error());
  auto it = json->find("paths");
  if (it == json->end() || it->is_null()) return none;
  if (!it->is_array()) return util::Fail("paths 必须是字符串数组", util::ErrorKind::kInvalid);
  if (it->size() > kMaxHeldPathsPerRequest) {
    return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "paths 过多：一次最多 {} 个", kMaxHeldPathsPerRequest));
  }
  // An empty array counts as no list, so {"paths": []} acts on every held path and not on none.
  // Callers with nothing selected must not send the request.
  if (it->empty()) return none;
  std::vector<std::string> paths;
  paths.reserve(it->size());
  for (const auto& p : *it) {
    // One entry of another type rejects the whole body, before any path is touched.
    if (!p.is_string()) return util::Fail("paths 必须是字符串数组", util::ErrorKind::kInvalid);
    paths.push_back(p.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(paths));
}

void RegisterHeldDeletionRoutes(AuthedRouter& api, HeldDeletionsDeps deps) {
  // The three handlers share one read-only copy of the dependencies, which lives as long as a
  // route holds it. The store and library in it are plain pointers and must outlive the routes.
  auto d = std::make_shared<const HeldDeletionsDeps>(std::move(deps));
  http::RouteOptions big;
  // The same limit as in ParseHeldPaths, so a body that the route lets through is not then refused
  // for its size.
  big.max_body = kHeldBodyBytes;
  api.Get("/ops/held-deletions", [d](const http::Request&, http::Response& res) { HandleList(*d, res); })
      .Post("/ops/held-deletions/restore",
            [d](const http::Request& req, http::Response& res) { HandleRestore(*d, req, res); }, big)
      .Post("/ops/held-deletions/release",
            [d](const http::Request& req, http::Response& res) { HandleRelease(*d, req, res); }, big);
}

}  // namespace lorvane::server
