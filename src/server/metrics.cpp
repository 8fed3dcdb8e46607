/*
 * Renders the service's figures as Prometheus text and serves them behind a bearer token.
 * RenderMetrics appends one metric family after another to a single string, writing the family's
 * header before its samples and leaving out sources that are not set. The figures are gathered
 * anew for each request, by calling the readers and the store on the thread that serves it. The
 * token too is read from the current settings each time, so no restart is needed to change it.
 * Process figures come from /proc and thus need Linux.
 */
#include "server/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "util/crypto.h"
#include "util/strings.h"

namespace lorvane::server {
namespace {

constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Appends the HELP and TYPE lines of one metric family.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A label value with backslash, quote and line break escaped.
std::string Label(std::string_view v) {
  std::string out;
  for (char c : v) {
    // The backslash goes out first and the character itself follows below, so a"b becomes a\"b. A
    // line break is instead replaced whole, since a raw one would end the sample line.
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string Number(double v) { return fmt::format("{}", v); }

// Writes the samples of one label set; the caller writes the family header once beforehand. labels
// is finished text without braces, inserted unescaped, and must not be empty because a comma
// follows it. h.cumulative needs an entry for each upper bound and must already hold running
// totals, as nothing is summed here.
void Histogram(std::string& out, std::string_view name, std::string_view labels, const stats::HistogramSnapshot& h) {
  for (size_t i = 0; i < h.upper_bounds.size(); ++i) {
    out += fmt::format("{}_bucket{{{},le=\"{}\"}} {}\n", name, labels, Number(h.upper_bounds[i]), h.cumulative[i]);
  }
  // The format requires a last +Inf bucket equal to the count, so observations above the highest
  // bound still show up.
  out += fmt::format("{}_bucket{{{},le=\"+Inf\"}} {}\n", name, labels, h.count);
  out += fmt::format("{}_sum{{{}}} {}\n", name, labels, Number(h.sum_seconds));
  out += fmt::format("{}_count{{{}}} {}\n", name, labels, h.count);
}

// Resident set size from /proc/self/statm (pages); 0 when unreadable.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  // The total size is read only to reach the second field, the resident pages. With 4096-byte
  // pages, 2500 of them give 10240000.
  if (!(statm >> size >> resident)) return 0;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Entries of /proc/self/fd, less the one the count itself opens.
int64_t OpenFiles() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and ".."; the other names are descriptor numbers.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // The directory was still open while it was read, so 12 entries mean 11 descriptors. The test
  // keeps an empty listing from giving -1.
  return n > 0 ? n - 1 : 0;
}

}  // namespace

std::string RenderMetrics(store::Store& store, const MetricsSources& sources) {
  std::string out;
  // When the count fails, this family is left out and the rest is still rendered, so a store error
  // does not cost the whole scrape.
  if (auto counts = store.Ledger().CountLedgerByStatus()) {
    Family(out, "lorvane_ledger_records", "gauge", "Ledger records by engine and status.");
    for (const store::LedgerStatusCount& c : *counts) {
      out += fmt::format("lorvane_ledger_records{{engine=\"{}\",status=\"{}\"}} {}\n", Label(c.engine),
                         Label(c.status), c.records);
    }
  }

  // Holds pointers to the readers in sources, which avoids copying the std::function objects.
  const std::pair<const char*, const std::function<size_t()>*> queues[] = {
      {"debounce", &sources.debounced},      {"urgent", &sources.urgent},
      {"task", &sources.task_queue},         {"commit", &sources.commit_queue},
      {"commit_scheduled", &sources.scheduled_commits},
  };
  bool queue_family = false;
  for (const auto& [name, read] : queues) {
    if (!*read) continue;
    // The header is written at the first reader that is set: once for all queues, and not at all
    // when none is set.
    if (!queue_family) Family(out, "lorvane_queue_depth", "gauge", "Entries waiting in each queue or window.");
    queue_family = true;
    out += fmt::format("lorvane_queue_depth{{queue=\"{}\"}} {}\n", name, (*read)());
  }

  if (sources.watcher) {
    // One call supplies all three counters, so they come from the same snapshot.
    const watcher::WatcherMetrics w = sources.watcher();
    Family(out, "lorvane_watcher_events_total", "counter", "Syncthing events the watcher handled.");
    out += fmt::format("lorvane_watcher_events_total {}\n", w.events_read);
    Family(out, "lorvane_watcher_event_gaps_total", "counter", "Gaps seen in Syncthing's event ids.");
    out += fmt::format("lorvane_watcher_event_gaps_total {}\n", w.event_gaps);
    Family(out, "lorvane_watcher_missed_events_total", "counter", "Events lost in those gaps.");
    out += fmt::format("lorvane_watcher_missed_events_total {}\n", w.missed_events);
  }

  if (sources.git) {
    const gitman::GitCounters g = sources.git();
    const std::tuple<const char*, const char*, int64_t> counters[] = {
        {"lorvane_git_commits_total", "Commits made.", g.commits},
        {"lorvane_git_commit_failures_total", "Commits that failed.", g.commit_failures},
        {"lorvane_git_pushes_total", "Pushes that updated the remote.", g.pushes},
        {"lorvane_git_push_failures_total", "Pushes that failed.", g.push_failures},
    };
    for (const auto& [name, help, value] : counters) {
      Family(out, name, "counter", help);
      out += fmt::format("{} {}\n", name, value);
    }
  }

  if (sources.held_deletions) {
    Family(out, "lorvane_held_deletions", "gauge", "Deletions the deletion guard holds until an operator decides.");
    out += fmt::format("lorvane_held_deletions {}\n", sources.held_deletions());
  }

  if (sources.collector != nullptr) {
    Family(out, "lorvane_engine_operation_duration_seconds", "histogram",
           "Duration of the knowledge-base operations by engine and result.");
    // The engine and result pairs are four label sets of one family, so its header stays outside
    // the loops.
    for (const char* engine : {"owui", "lightrag"}) {
      for (bool ok : {true, false}) {
        Histogram(out, "lorvane_engine_operation_duration_seconds",
                  fmt::format("engine=\"{}\",result=\"{}\"", engine, ok ? "ok" : "failed"),
                  sources.collector->EngineDurations(engine, ok));
      }
    }
  }

  if (sources.prober != nullptr) {
    // Both families below use this one list, so they cannot disagree within a scrape.
    const std::vector<ops::ServiceStatus> statuses = sources.prober->GetStatus();
    Family(out, "lorvane_service_up", "gauge",
           "1 when the last probe found the service healthy or degraded, 0 when down; unconfigured services are left out.");
    for (const ops::ServiceStatus& s : statuses) {
      if (s.status == ops::kUnconfigured) continue;
      // Any status other than "down" counts as up, so a new status value would read 1 here.
      // Unconfigured services are skipped only in this family and still appear in the next.
      out += fmt::format("lorvane_service_up{{service=\"{}\"}} {}\n", Label(s.name), s.status == "down" ? 0 : 1);
    }
    Family(out, "lorvane_service_status", "gauge", "The last probe's status of each service (1 for the current one).");
    for (const ops::ServiceStatus& s : statuses) {
      out += fmt::format("lorvane_service_status{{service=\"{}\",status=\"{}\"}} 1\n", Label(s.name), Label(s.status));
    }
  }

  // The process figures are written whatever sources holds; a failed read shows as 0 rather than
  // as a missing sample.
  Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out += fmt::format("process_resident_memory_bytes {}\n", ResidentBytes());
  Family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  out += fmt::format("process_open_fds {}\n", OpenFiles());
  return out;
}

void RegisterMetricsRoute(http::Router& router, store::Store& store, MetricsSources sources) {
  // The store is captured by reference and must outlive the route, while sources is moved into the
  // handler.
  router.Handle("GET", "/metrics", [&store, sources = std::move(sources)](const http::Request& req, http::Response& res) {
    // A token made only of white space counts as empty. This test comes before the header is
    // looked at, so a disabled route answers 404 whatever the request carries.
    const std::string token = util::TrimSpaceCopy(store.Settings().CurrentSettings()->metrics_token);
    if (token.empty()) {
      res.status = 404;
      return;
    }
    // Trimming turns a header of "Bearer " with no key into "Bearer", which then fails the prefix
    // test. That test is case-sensitive and must stay first, since substr throws when the text is
    // shorter than the prefix.
    std::string given = util::TrimSpaceCopy(req.Header("Authorization"));
    constexpr std::string_view kBearer = "Bearer ";
    // Digests of equal length, so the comparison tells nothing of the key's length either.
    if (!given.starts_with(kBearer) ||
        !util::ConstantTimeEquals(util::Sha256Hex(given.substr(kBearer.size())), util::Sha256Hex(token))) {
      res.status = 401;
      res.SetHeader("WWW-Authenticate", "Bearer");
      return;
    }
    res.status = 200;
    res.SetContent(RenderMetrics(store, sources), kContentType);
  });
}

}  // namespace lorvane::server
