// HealthProber: checks the outside services at start and then periodically,
// keeps each one's last status with its success ratio over the last 24
// hours, raises one alert per run of failures, and answers one-off test
// probes. A cycle probes all services concurrently, so one that hangs costs
// the cycle at most one time-out. Safe to use from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "store/store.h"
#include "syncthing/credentials.h"
#include "util/stop_signal.h"
#include "util/timefmt.h"

namespace lorvane::ops {

// The status of a service whose address setting is blank.
inline constexpr char kUnconfigured[] = "unconfigured";

struct ServiceStatus {
  std::string name;
  std::string status;  // "healthy", "degraded", "down" or kUnconfigured
  int64_t latency_ms = 0;
  util::TimePoint last_check{};
  std::string error;  // left out of the JSON when empty
  double uptime_24h = 100;
};

// {"name", "status", "latency_ms", "last_check", "error" (when set),
// "uptime_24h"}.
nlohmann::ordered_json ToJson(const ServiceStatus& s);

struct HealthProberOptions {
  // Total limit of one probe request.
  std::chrono::milliseconds timeout{10000};
  // The clock of last_check and of the 24-hour window.
  std::function<util::TimePoint()> now = [] { return util::Now(); };
  // config.xml files tried for the Syncthing key after the configured ones.
  std::vector<std::string> syncthing_well_known = syncthing::WellKnownConfigXMLPaths();
  // The base URL of the record store this process serves; probed instead of
  // recordbase_url while that is left at its catalog default. Empty: none.
  std::string served_recordbase_url;
};

class HealthProber {
 public:
  // store must outlive the prober.
  explicit HealthProber(store::Store& store, HealthProberOptions options = {});

  // Probes at once, then every heartbeat_interval_sec (read once, at least
  // 10 s) until stop is raised; requests in flight end with stop.
  void Start(const util::StopSignal& stop);

  // probeAll: one probe of every service, concurrently; returns when all
  // have been recorded. stop, when given, cuts requests short.
  void ProbeAll(const util::StopSignal* stop = nullptr);

  // The stored statuses in display order; services never probed are absent.
  std::vector<ServiceStatus> GetStatus() const;

  // One probe of name with its full details; changes nothing stored.
  nlohmann::ordered_json TestService(std::string_view name);

 private:
  struct ProbeTarget {
    std::string method;
    std::string url;
    http::HeaderList headers;
    std::string body;
    std::vector<std::string> secrets;
  };
  // Successes and probes of one minute.
  struct MinuteCount {
    int64_t minute = 0;
    int64_t success = 0;
    int64_t total = 0;
  };

  std::string baseURL(std::string_view service);
  ProbeTarget target(std::string_view service, const std::string& base);
  void probeService(const std::string& service, const std::string& base, const util::StopSignal* stop);
  void markSuccess(const std::string& service, const std::string& status, int64_t latency_ms,
                   const std::string& message);
  void markFailure(const std::string& service, int64_t latency_ms, const std::string& message);
  void markUnconfigured(const std::string& service);
  // Adds one probe to the window and returns the ratio; mu_ held.
  double countProbe(const std::string& service, bool success, util::TimePoint now);

  store::Store& store_;
  HealthProberOptions options_;
  http::Client client_;

  mutable std::shared_mutex mu_;  // guards the three maps
  std::map<std::string, ServiceStatus> status_;
  std::map<std::string, int> fail_counts_;
  std::map<std::string, std::deque<MinuteCount>> window_;  // the last 24 hours, oldest first
};

}  // namespace lorvane::ops
