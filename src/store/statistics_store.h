// StatisticsStore: the knowledge-base sync events (`kb_sync_events`) and the
// hourly statistics (`hourly_stats`). Safe to use from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "recordbase/app.h"
#include "recordbase/record.h"
#include "store/audit.h"
#include "store/hourly_stats.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace lorvane::store {

using recordbase::Params;
using recordbase::Record;
using util::Result;
using util::Status;

class StatisticsStore {
 public:
  explicit StatisticsStore(recordbase::App& app) : app_(app) {}
  StatisticsStore(const StatisticsStore&) = delete;
  StatisticsStore& operator=(const StatisticsStore&) = delete;

  // Logs one sync attempt at now. Error "collection kb_sync_events not found".
  util::Status RecordKBSyncEvent(std::string_view rel_path, std::string_view old_path,
                                 std::string_view engine, std::string_view action, bool success,
                                 int64_t duration_ms, std::string_view err_detail);
  // Summary of the events in [from, to]; an empty engine means all.
  util::Result<KBSyncEventSummary> GetKBSyncEventSummary(std::string_view engine, util::TimePoint from,
                                                         util::TimePoint to);
  util::Result<KBSyncEventSummary> GetOWUISyncEventSummary(util::TimePoint from, util::TimePoint to);
  // Events in [from, to], newest first; limit <= 0 means 500.
  util::Result<std::vector<recordbase::Record>> ListKBSyncEvents(std::string_view engine, util::TimePoint from,
                                                                 util::TimePoint to, int limit);
  // Events of one path; empty engine/action and unset times add no
  // condition; newest first; limit <= 0 means 200.
  util::Result<std::vector<recordbase::Record>> ListKBSyncEventsByPath(
      std::string_view rel_path, std::string_view engine, std::string_view action,
      std::optional<util::TimePoint> from, std::optional<util::TimePoint> to, int limit);

  // Writes the hour of stat.time_bucket with exactly stat's counters.
  // Error "collection hourly_stats not found: ..." when it must create the
  // record and cannot.
  util::Status UpsertHourlyStats(const HourlyStat& stat);
  // Adds stat to the stored record of its hour (see AddHourlyStat), so the
  // record keeps describing the whole hour across several writes.
  util::Status MergeHourlyStats(const HourlyStat& stat);
  // Buckets from (now - hours) truncated to the hour on, oldest first; at
  // most the 168 newest.
  util::Result<std::vector<HourlyStat>> GetHourlyStats(int hours);
  util::Result<std::vector<HourlyStat>> GetHourlyStats(int hours, util::TimePoint now);

 private:
  recordbase::App& App() const { return app_; }
  recordbase::App& app_;
};

}  // namespace lorvane::store
