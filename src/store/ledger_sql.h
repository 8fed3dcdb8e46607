// The SQL conditions of the ledger's status queries and of the partial
// indexes that serve them; shared by the queries and the ledger bench.
//
// Status values are literals (the program's own constants, never outside
// text) so that each query's WHERE contains the condition of a partial index
// of its own: SQLite takes a partial index only when the query's WHERE
// contains the index's condition, which a bound value cannot show. Status
// columns are written as +"column" so that the planner does not prefer the
// columns' plain indexes (idx_owui_status, idx_lr_status), which match most
// of the ledger for some values. Only `?` placeholders carry values.
#pragma once

#include <initializer_list>
#include <string_view>

namespace lorvane::store::ledger_sql {

// Conditions of the query indexes; a query that names one as a term of
// its WHERE may read that index.
inline constexpr std::string_view kGitOpen = R"(+"git_status" IN ('pending', 'pending_delete', 'failed'))";
inline constexpr std::string_view kKBRetry =
    R"(+"git_status" = 'committed' AND (+"owui_status" IN ('pending', 'failed') OR +"lr_status" IN ('pending', 'failed')))";
inline constexpr std::string_view kOWUIOpen = R"(+"owui_status" IN ('pending', 'failed', 'updating'))";
inline constexpr std::string_view kLRUpdating = R"(+"lr_status" = 'updating')";
inline constexpr std::string_view kLRVerifiable = R"(+"lr_status" IN ('updating', 'synced'))";
inline constexpr std::string_view kEngineBusy =
    R"((+"owui_status" IN ('pending', 'updating') OR +"lr_status" IN ('pending', 'updating')))";

struct QueryIndex {
  std::string_view name;
  std::string_view columns;
  std::string_view where;
};

// Each index holds only the records of its condition, in the order of its
// queries' sort (the sort's "id" tie-break included). Every index costs
// each write that enters, leaves or reorders it, so queries whose records
// are a subset of another query's share that query's index.
inline constexpr QueryIndex kQueryIndexes[] = {
    {"qidx_sync_map_git_open", R"("rel_path", "id")", kGitOpen},
    // lr_status last: the LightRAG subset is told apart in the index.
    {"qidx_sync_map_kb_retry", R"("rel_path", "id", "lr_status")", kKBRetry},
    {"qidx_sync_map_owui_open", R"("rel_path", "id")", kOWUIOpen},
    {"qidx_sync_map_lr_updating", R"("rel_path", "id")", kLRUpdating},
    {"qidx_sync_map_lr_verify", R"("updated" DESC, "id")", kLRVerifiable},
    {"qidx_sync_map_engine_busy", R"("git_at" DESC, "id")", kEngineBusy},
};

// The WHERE clauses of the queries that add terms to an index's condition.
// Either engine pending: a subset of kEngineBusy.
inline constexpr std::string_view kEnginePendingWhere =
    R"((+"owui_status" IN ('pending', 'updating') OR +"lr_status" IN ('pending', 'updating')) AND )"
    R"((+"owui_status" = 'pending' OR +"lr_status" = 'pending'))";
// Committed and LightRAG pending or failed: a subset of kKBRetry.
inline constexpr std::string_view kLRPendingWhere =
    R"(+"git_status" = 'committed' AND (+"owui_status" IN ('pending', 'failed') OR +"lr_status" IN ('pending', 'failed')))"
    R"( AND +"lr_status" IN ('pending', 'failed'))";
inline constexpr std::string_view kStaleOWUIWhere =
    R"(+"owui_status" IN ('pending', 'failed', 'updating') AND "updated" <= ?)";
inline constexpr std::string_view kLRUpdatingWhere = R"(+"lr_status" = 'updating' AND "lr_track_id" != '')";
inline constexpr std::string_view kLRDocVerifyWhere =
    R"(+"git_status" = 'committed' AND "lr_doc_id" != '' AND +"lr_status" IN ('updating', 'synced'))";
inline constexpr std::string_view kZombieWhere =
    R"((+"owui_status" IN ('pending', 'updating') OR +"lr_status" IN ('pending', 'updating')) AND "git_at" <= ?)";
// The Open WebUI count without the plus, so that idx_owui_status answers
// it without reading records.
inline constexpr std::string_view kOWUIOpenCount = R"("owui_status" IN ('pending', 'failed', 'updating'))";

// The queues a record with these stored statuses belongs to: the terms of
// kGitOpen, kOWUIOpen and kLRPendingWhere read in C++, for one pass over
// the records of all three (LedgerStore::VisitOpenQueueRows).
struct OpenQueues {
  bool git = false, owui = false, lr = false;
};
constexpr OpenQueues OpenQueuesOf(std::string_view git, std::string_view owui, std::string_view lr) {
  auto in = [](std::string_view v, std::initializer_list<std::string_view> set) {
    for (std::string_view s : set) {
      if (v == s) return true;
    }
    return false;
  };
  OpenQueues q;
  q.git = in(git, {"pending", "pending_delete", "failed"});
  q.owui = in(owui, {"pending", "failed", "updating"});
  q.lr = git == "committed" && (in(owui, {"pending", "failed"}) || in(lr, {"pending", "failed"})) &&
         in(lr, {"pending", "failed"});
  return q;
}

static_assert(kEnginePendingWhere.starts_with(kEngineBusy));
static_assert(kLRPendingWhere.starts_with(kKBRetry));
static_assert(kStaleOWUIWhere.starts_with(kOWUIOpen));
static_assert(kLRUpdatingWhere.starts_with(kLRUpdating));
static_assert(kLRDocVerifyWhere.ends_with(kLRVerifiable));
static_assert(kZombieWhere.starts_with(kEngineBusy));

}  // namespace lorvane::store::ledger_sql
