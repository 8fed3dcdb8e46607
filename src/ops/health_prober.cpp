/*
 * Probes each listed service over HTTP in rounds, keeps its latest status, failure streak and
 * 24-hour success ratio, and raises an alert when a streak reaches the configured threshold. Start
 * drives ProbeAll, which runs one thread per service; each thread builds its request with target,
 * has EvaluateResponse judge the answer and records it through one of the mark methods. Those
 * methods and GetStatus share the maps guarded by mu_. TestService sends the same request on
 * demand but only reports what it saw, leaving status, counters and alerts untouched.
 */
#include "ops/health_prober.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "ops/health_evaluate.h"
#include "store/settings_catalog.h"
#include "util/strings.h"

namespace lorvane::ops {
namespace {

constexpr std::chrono::minutes kWindow = std::chrono::hours(24);

std::string SettingKey(std::string_view service) {
  if (service == "recordbase") return "recordbase_url";
  return std::string(service) + "_api_url";
}

std::string CatalogDefault(std::string_view key) {
  const store::CatalogEntry* e = store::FindCatalogEntry(key);
  return e != nullptr ? e->value : "";
}

std::string WithoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The token without any leading "Bearer " prefixes (any case, repeated).
std::string StripBearer(std::string token) {
  // Trimming on each turn exposes the next prefix: "Bearer  bearer abc" loses the first prefix,
  // then the second, and returns "abc".
  for (;;) {
    token = util::TrimSpaceCopy(token);
    if (token.size() < 7) return token;
    std::string head = token.substr(0, 7);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head != "bearer ") return token;
    token.erase(0, 7);
  }
}

int64_t Millis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

bool IsProbedService(std::string_view name) {
  return std::ranges::find(kProbedServices, name) != std::end(kProbedServices);
}

size_t DisplayRank(std::string_view name) {
  auto it = std::ranges::find(kProbedServices, name);
  // A name outside the list gets the list's length as its rank and so sorts after the known
  // services.
  return static_cast<size_t>(it - std::begin(kProbedServices));
}

}  // namespace

nlohmann::ordered_json ToJson(const ServiceStatus& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = s.name;
  o["status"] = s.status;
  o["latency_ms"] = s.latency_ms;
  o["last_check"] = util::FormatRFC3339(s.last_check);
  if (!s.error.empty()) o["error"] = s.error;
  o["uptime_24h"] = s.uptime_24h;
  return o;
}

HealthProber::HealthProber(store::Store& store, HealthProberOptions options)
    : store_(store), options_(std::move(options)), client_([&] {
        // This lambda reads options_ while members are being initialised, so options_ must stay
        // declared before client_ in the class.
        http::ClientOptions o;
        o.total_timeout = options_.timeout;
        o.connect_timeout = options_.timeout;
        o.max_response_bytes = 4 * 1024 * 1024;
        o.reuse_connections = false;
        return o;
      }()) {}

void HealthProber::Start(const util::StopSignal& stop) {
  ProbeAll(&stop);
  // Read once, after the first round, so a later change of this setting has no effect until Start
  // runs again. Values under 10 seconds are raised to 10, and the wait begins only when a round
  // has finished.
  int interval = store_.Settings().CurrentSettings()->heartbeat_interval_sec;
  if (interval < 10) interval = 10;
  while (!stop.WaitFor(std::chrono::seconds(interval))) ProbeAll(&stop);
}

std::string HealthProber::baseURL(std::string_view service) {
  const std::string key = SettingKey(service);
  std::string base = store_.Settings().GetSettingEnvFirstOrBlank(key);
  // The default names the usual internal address; the record store may be
  // served elsewhere, and then that address is the one to probe.
  if (service == "recordbase" && !options_.served_recordbase_url.empty()) {
    // Trailing slashes are ignored on both sides, so the default typed with an extra "/" still
    // counts as the default. A blank setting is replaced as well, so the record store is still
    // probed when a served address is known.
    const std::string set = WithoutTrailingSlash(util::TrimSpaceCopy(base));
    if (set.empty() || set == WithoutTrailingSlash(CatalogDefault(key))) return options_.served_recordbase_url;
  }
  return base;
}

// Builds the request for both the periodic probe and TestService. Each credential placed in a
// header is also added to secrets, which travels with the request; a new authenticated service
// should do both. An empty credential adds no header.
HealthProber::ProbeTarget HealthProber::target(std::string_view service, const std::string& base) {
  ProbeTarget t;
  t.method = "GET";
  t.url = ProbeURL(service, base);
  if (service == "lightrag") {
    t.headers.emplace_back("Accept", "application/json");
    std::string key = util::TrimSpaceCopy(store_.Settings().GetSettingEnvFirst("lightrag_api_key", ""));
    if (!key.empty()) {
      t.headers.emplace_back("X-API-Key", key);
      t.secrets.push_back(key);
    }
  } else if (service == "owui") {
    std::string key = util::TrimSpaceCopy(store_.Settings().GetSettingEnvFirst("owui_api_key", ""));
    if (!key.empty()) {
      t.headers.emplace_back("Authorization", "Bearer " + key);
      t.secrets.push_back(key);
    }
  } else if (service == "syncthing") {
    std::string key = syncthing::ResolveCredentials(store_, options_.syncthing_well_known).api_key;
    if (!key.empty()) {
      t.headers.emplace_back("X-API-Key", key);
      t.secrets.push_back(key);
    }
  } else if (service == "reranker") {
    std::string lowered = util::TrimSpaceCopy(t.url);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A rerank endpoint gets a minimal real query by POST. Any other reranker address gets a plain
    // GET, and a 405 answer to that is explained by EvaluateResponse.
    if (lowered.find("/rerank") != std::string::npos) {
      t.method = "POST";
      t.body = R"({"documents":["health-check"],"query":"health-check","top_n":1})";
      t.headers.emplace_back("Content-Type", "application/json");
      t.headers.emplace_back("Accept", "application/json");
    }
  } else if (service == "asr_edge") {
    t.headers.emplace_back("Accept", "application/json");
    // Stored tokens may already carry the prefix; stripping it first keeps the header below from
    // repeating it.
    std::string token = StripBearer(store_.Settings().GetSettingEnvFirst("asr_edge_api_token", ""));
    if (!token.empty()) {
      t.headers.emplace_back("Authorization", "Bearer " + token);
      t.secrets.push_back(token);
    }
  }
  return t;
}

void HealthProber::ProbeAll(const util::StopSignal* stop) {
  std::vector<std::pair<std::string, std::string>> bases;
  // Addresses are all resolved before any thread starts: the threads hold references into bases,
  // so it must not grow or go away until they are joined.
  for (std::string_view service : kProbedServices) bases.emplace_back(service, baseURL(service));
  std::vector<std::thread> probes;
  probes.reserve(bases.size());
  for (const auto& [service, base] : bases) {
    probes.emplace_back([this, &service, &base, stop] { probeService(service, base, stop); });
  }
  // A round lasts as long as its slowest probe, and rounds run by Start never overlap.
  for (std::thread& t : probes) t.join();
}

void HealthProber::probeService(const std::string& service, const std::string& base,
                                const util::StopSignal* stop) {
  // A blanked address means the service is not used here: no probe, no
  // failure, no alert.
  if (base.empty()) {
    markUnconfigured(service);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  ProbeTarget t = target(service, base);
  http::ClientRequest req;
  req.method = t.method;
  req.url = t.url;
  req.headers = std::move(t.headers);
  req.body = std::move(t.body);
  req.secrets = std::move(t.secrets);
  auto answer = client_.Do(req, stop);
  if (!answer) {
    // A URL that cannot be used fails before anything is sent.
    const bool unbuilt = answer.error().Is(util::ErrorKind::kInvalid);
    markFailure(service, unbuilt ? 0 : Millis(start), answer.error().text());
    return;
  }
  const int64_t latency = Millis(start);
  Evaluation e = EvaluateResponse(service, answer->status, answer->body);
  // A degraded answer takes the success path: a 401 resets the failure streak and counts as up in
  // the 24-hour ratio.
  if (e.failed) {
    markFailure(service, latency, e.message);
  } else {
    markSuccess(service, e.status, latency, e.message);
  }
}

// Adds one probe to the service's per-minute counts and returns the success percentage over the
// window. The caller must hold mu_ exclusively.
double HealthProber::countProbe(const std::string& service, bool success, util::TimePoint now) {
  const int64_t minute =
      std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
  // Counts are kept oldest first, so expired ones leave from the front. With the current minute at
  // 2000 and a window of 1440, minutes up to 560 are dropped and 561 to 2000 remain.
  std::deque<MinuteCount>& w = window_[service];
  while (!w.empty() && w.front().minute <= minute - kWindow.count()) w.pop_front();
  if (w.empty() || w.back().minute < minute) w.push_back(MinuteCount{minute, 0, 0});
  // A clock that stepped back counts into the newest minute.
  w.back().total++;
  if (success) w.back().success++;
  int64_t ok = 0;
  int64_t all = 0;
  for (const MinuteCount& m : w) {
    ok += m.success;
    all += m.total;
  }
  // Weighted by probes, not by minutes: 3 successes out of 4 probes give 75.
  return all == 0 ? 100.0 : 100.0 * static_cast<double>(ok) / static_cast<double>(all);
}

void HealthProber::markSuccess(const std::string& service, const std::string& status, int64_t latency_ms,
                               const std::string& message) {
  const util::TimePoint now = options_.now();
  std::unique_lock lock(mu_);
  // Ending the streak here also re-arms the alert for the next one.
  fail_counts_[service] = 0;
  const double ratio = countProbe(service, true, now);
  // The message takes the place where markFailure stores its error, so a healthy service's note is
  // also reported as "error" in the JSON.
  status_[service] = ServiceStatus{service, status, latency_ms, now, message, ratio};
}

void HealthProber::markFailure(const std::string& service, int64_t latency_ms, const std::string& message) {
  const util::TimePoint now = options_.now();
  // Settings are read before mu_ is taken and the alert is created after it is released, so store
  // work doesn't hold up readers of the status.
  const int threshold = store_.Settings().CurrentSettings()->heartbeat_fail_threshold;
  bool raise = false;
  {
    std::unique_lock lock(mu_);
    const int count = ++fail_counts_[service];
    const double ratio = countProbe(service, false, now);
    status_[service] = ServiceStatus{service, "down", latency_ms, now, message, ratio};
    // Equality gives one alert per streak: with a threshold of 3, the third failure raises it and
    // the fourth stays silent. A threshold of 0 never matches, since count is at least 1 here.
    raise = count == threshold;
  }
  if (raise) {
    (void)store_.Alerts().CreateServiceAlert(
        service, fmt::format("服务 {} 心跳连续失败 {} 次: {}", service, threshold, message));
  }
}

// Leaves the minute counts alone, so a service whose address comes back resumes with whatever part
// of its history is still inside the window; until then it shows 100.
void HealthProber::markUnconfigured(const std::string& service) {
  const util::TimePoint now = options_.now();
  std::unique_lock lock(mu_);
  fail_counts_[service] = 0;
  status_[service] = ServiceStatus{service, kUnconfigured, 0, now, "未配置", 100};
}

std::vector<ServiceStatus> HealthProber::GetStatus() const {
  std::vector<ServiceStatus> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [_, s] : status_) out.push_back(s);
  }
  // Sorting works on the copy after the lock is released. The name comparison settles the order of
  // unlisted names, which share one rank.
  std::ranges::stable_sort(out, [](const ServiceStatus& a, const ServiceStatus& b) {
    const size_t ra = DisplayRank(a.name);
    const size_t rb = DisplayRank(b.name);
    if (ra != rb) return ra < rb;
    return a.name < b.name;
  });
  return out;
}

nlohmann::ordered_json HealthProber::TestService(std::string_view name) {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["service"] = name;
  if (!IsProbedService(name)) {
    d["status"] = "unknown";
    d["error"] = "unknown service";
    return d;
  }
  const std::string service(name);
  const std::string base = baseURL(service);
  ProbeTarget t = target(service, base);
  // Set early to fix its position in the ordered output, and left empty if the method returns
  // before a request is made.
  d["method"] = "";
  d["configured_url"] = base;
  d["probe_url"] = t.url;
  if (util::TrimSpaceCopy(base).empty()) {
    d["status"] = "unknown";
    d["error"] = "service not configured";
    return d;
  }
  d["method"] = t.method;
  http::ClientRequest req;
  req.method = t.method;
  req.url = t.url;
  req.headers = std::move(t.headers);
  req.body = std::move(t.body);
  req.secrets = std::move(t.secrets);
  const auto start = std::chrono::steady_clock::now();
  auto answer = client_.Do(req);
  // Nothing was sent in this case, so latency is 0 and the status is "error" rather than "down",
  // as in probeService's split of the same two cases.
  if (!answer && answer.error().Is(util::ErrorKind::kInvalid)) {
    d["status"] = "error";
    d["latency_ms"] = 0;
    d["error"] = answer.error().text();
    return d;
  }
  d["latency_ms"] = Millis(start);
  if (!answer) {
    d["status"] = "down";
    d["error"] = answer.error().text();
    return d;
  }
  d["status_code"] = answer->status;
  auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
  // A body that isn't valid JSON is returned as plain text instead, so the caller sees the answer
  // either way.
  if (!parsed.is_discarded()) {
    d["response"] = parsed;
  } else {
    d["response_text"] = answer->body;
  }
  Evaluation e = EvaluateResponse(service, answer->status, answer->body);
  d["status"] = e.status;
  if (!e.message.empty()) d["note"] = e.message;
  return d;
}

}  // namespace lorvane::ops
