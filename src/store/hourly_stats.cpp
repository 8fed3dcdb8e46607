// Hourly activity counters (`hourly_stats`).
#include "store/hourly_stats.h"

#include <array>
#include <chrono>
#include <utility>

#include "store/statistics_store.h"

namespace lorvane::store {

namespace {

// Stores activity counters as one record per hour and reads them back as HourlyStat values. Both
// writers go through WriteBucket, which finds or creates the hour's record and then either
// replaces its counters or merges into them. The kCounters table ties each stored field name to
// its struct member and drives reading, writing and summing, so a new counter needs an entry there
// to be stored at all.
constexpr int kMaxHourlyRecords = 168;

using Counter = int64_t HourlyStat::*;

// The counters in their stored order.
constexpr std::array<std::pair<std::string_view, Counter>, 15> kCounters{{
    {"git_commits", &HourlyStat::git_commits},
    {"hash_blocks", &HourlyStat::hash_blocks},
    {"owui_triggers", &HourlyStat::owui_triggers},
    {"owui_success", &HourlyStat::owui_success},
    {"owui_failed", &HourlyStat::owui_failed},
    {"owui_avg_ms", &HourlyStat::owui_avg_ms},
    {"owui_added", &HourlyStat::owui_added},
    {"owui_modified", &HourlyStat::owui_modified},
    {"owui_deleted", &HourlyStat::owui_deleted},
    {"owui_renamed", &HourlyStat::owui_renamed},
    {"lr_triggers", &HourlyStat::lr_triggers},
    {"lr_success", &HourlyStat::lr_success},
    {"lr_failed", &HourlyStat::lr_failed},
    {"lr_avg_ms", &HourlyStat::lr_avg_ms},
    {"audit_alerts", &HourlyStat::audit_alerts},
}};

// Weights each mean by its count: 100 ms over 3 and 200 ms over 1 give (300 + 200) / 4 = 125. With
// no counts on either side avg_a is returned, which also avoids dividing by zero.
int64_t CombinedAverage(int64_t avg_a, int64_t n_a, int64_t avg_b, int64_t n_b) {
  if (n_a + n_b <= 0) return avg_a;
  return (avg_a * n_a + avg_b * n_b) / (n_a + n_b);
}

HourlyStat FromRecord(const Record& rec) {
  HourlyStat s;
  if (auto tb = rec.GetDateTime("time_bucket")) s.time_bucket = *tb;
  for (const auto& [field, member] : kCounters) s.*member = rec.GetInt(field);
  return s;
}

// The stored record of stat's hour, or a new one for it.
Result<Record> FindOrNewBucket(recordbase::App& app, util::TimePoint hour, bool* created) {
  auto rec = app.FindFirstRecordByFilter(kHourlyStats, "time_bucket = {:tb}",
                                         Params{{"tb", util::FormatStoreTime(hour)}});
  *created = false;
  // Only a definite "not found" leads to a new record. Any other lookup error is returned, since
  // creating a record then could give the hour a second one.
  if (rec || !rec.error().Is(util::ErrorKind::kNotFound)) return rec;
  auto fresh = app.NewRecord(kHourlyStats);
  if (!fresh) return util::Fail(util::Wrapf(fresh.error(), "collection hourly_stats not found"));
  fresh->SetDateTime("time_bucket", hour);
  *created = true;
  return fresh;
}

Status WriteBucket(recordbase::App& app, const HourlyStat& stat, bool add) {
  // Any time within the hour must map to the same key, so 10:25 and 10:59 both address the 10:00
  // record.
  const util::TimePoint hour = util::TruncateToHour(stat.time_bucket);
  bool created = false;
  auto rec = FindOrNewBucket(app, hour, &created);
  if (!rec) return util::Fail(rec.error());
  HourlyStat values = stat;
  // A new record has nothing to merge with, so the given values are stored unchanged.
  if (add && !created) {
    values = FromRecord(*rec);
    AddHourlyStat(values, stat);
  }
  for (const auto& [field, member] : kCounters) rec->SetInt(field, values.*member);
  return app.Save(*rec);
}

}  // namespace

void AddHourlyStat(HourlyStat& into, const HourlyStat& more) {
  // The averages must be combined before the loop, which changes the success counts used as
  // weights. Summing first would turn the 3 and 1 successes of 100 ms and 200 ms into weights 4
  // and 1, giving 120 instead of 125.
  into.owui_avg_ms =
      CombinedAverage(into.owui_avg_ms, into.owui_success, more.owui_avg_ms, more.owui_success);
  into.lr_avg_ms = CombinedAverage(into.lr_avg_ms, into.lr_success, more.lr_avg_ms, more.lr_success);
  for (const auto& [field, member] : kCounters) {
    // The averages are in the table so that they are stored, but they are already combined above
    // and must not be summed.
    if (member == &HourlyStat::owui_avg_ms || member == &HourlyStat::lr_avg_ms) continue;
    into.*member += more.*member;
  }
}

// Replaces the hour's counters, so writing the same stat twice leaves the same record.
Status StatisticsStore::UpsertHourlyStats(const HourlyStat& stat) { return WriteBucket(App(), stat, false); }

// Adds to the hour's counters, so passing the same stat twice counts it twice; callers should hand
// over only what is new.
Status StatisticsStore::MergeHourlyStats(const HourlyStat& stat) { return WriteBucket(App(), stat, true); }

Result<std::vector<HourlyStat>> StatisticsStore::GetHourlyStats(int hours) {
  return GetHourlyStats(hours, util::Now());
}

Result<std::vector<HourlyStat>> StatisticsStore::GetHourlyStats(int hours, util::TimePoint now) {
  // The cutoff is rounded down and inclusive: at 10:25 with hours = 2 it is 08:00, so the buckets
  // 08:00, 09:00 and 10:00 match. For 168 hours, 169 buckets can match and the cap drops the
  // oldest.
  const auto cutoff = util::TruncateToHour(now - std::chrono::hours(hours));
  // Newest first under the cap, so a range of more than 168 buckets keeps
  // the current hour; returned oldest first.
  auto records = App().FindRecordsByFilter(kHourlyStats, "time_bucket >= {:cutoff}",
                                           "-time_bucket", kMaxHourlyRecords, 0,
                                           Params{{"cutoff", util::FormatStoreTime(cutoff)}});
  if (!records) return util::Fail(records.error());
  std::vector<HourlyStat> out;
  out.reserve(records->size());
  for (auto it = records->rbegin(); it != records->rend(); ++it) out.push_back(FromRecord(*it));
  return out;
}

}  // namespace lorvane::store
