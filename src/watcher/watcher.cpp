// The polling loop: credentials, long-poll, back-off and error logging. The
// handling of one finished item lives in item_finished.cpp.
#include "watcher/watcher.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "http/redact.h"
#include "logger/logger.h"
#include "syncthing/credentials.h"
#include "syncthing/http_transport.h"
#include "util/duration.h"
#include "util/strings.h"

namespace lorvane::watcher {
namespace {

constexpr std::chrono::seconds kBackoff{1};
constexpr size_t kStatusSnippetBytes = 120;
constexpr std::string_view kAuthHintAddress = "http://syncthing:8384";

// Starts from the options of the ordinary REST client and replaces the total timeout, because a
// long poll stays open while Syncthing waits for events.
http::ClientOptions PollOptions(std::chrono::milliseconds timeout, std::string ca_file) {
  http::ClientOptions o = syncthing::RESTClientOptions(std::move(ca_file));
  o.total_timeout = timeout;
  o.reuse_connections = true;  // one poll follows the other
  return o;
}

}  // namespace

// Two clients are kept so that the short status and file lookups do not run under the timeout of
// the long poll. gitman, worker and collector may be null; the item handling checks each before
// use.
Watcher::Watcher(store::Store& store, std::chrono::milliseconds http_timeout, GitStager* gitman,
                 worker::WatcherSink* worker, stats::Collector* collector, std::string ca_file)
    : store_(store),
      poll_client_(PollOptions(http_timeout, ca_file)),
      rest_client_(syncthing::RESTClientOptions(ca_file)),
      gitman_(gitman),
      worker_(worker),
      collector_(collector) {}

Watcher::~Watcher() = default;

// Each value is loaded on its own, so a snapshot taken during a poll can mix moments, for example
// a new last_event_id with an events_read that does not count that event yet.
WatcherMetrics Watcher::Metrics() const {
  WatcherMetrics m;
  m.state = state_.load();
  m.last_event_id = last_event_id_.load();
  m.events_read = m_events_read_.load();
  m.event_gaps = m_event_gaps_.load();
  m.missed_events = m_missed_events_.load();
  m.cursor_resets = m_cursor_resets_.load();
  m.refused_paths = m_refused_paths_.load();
  m.auth_warn_count = auth_warn_count_.load();
  return m;
}

// Blocks until ctx is raised and then returns kCancelled, which is the normal end and not a
// failure. Missing credentials do not end the loop: PollOnce resolves them again each round, so
// settings added later are picked up without a restart.
util::Status Watcher::Start(const util::StopSignal& ctx) {
  refreshCredentials();
  if (!api_url_.empty() && !api_key_.empty()) {
    logger::Info("[watcher] 启动 Syncthing 事件监听: {}", http::RedactURL(api_url_));
  } else {
    logger::Warn(
        "[watcher] 未配置 Syncthing API（SYNCTHING_API_URL / SYNCTHING_API_KEY 或 system_settings），"
        "事件监听暂停；管理后台仍可正常使用");
  }
  if (auto regex = store_.Settings().GetSetting("file_filter_regex"); regex && !regex->empty()) filter_regex_ = *regex;

  stop_ = &ctx;  // ends a long poll in flight at once
  while (!ctx.Raised()) {
    // A successful poll is followed by the next at once, since the long poll does the waiting;
    // only a failed or paused round backs off.
    if (PollOnce()) continue;
    if (!backoffSleep(ctx)) break;
  }
  // ctx belongs to the caller, and both PollOnce and syncthingGet read stop_, so the pointer must
  // not outlive this call.
  stop_ = nullptr;
  state_ = WatcherState::kStopped;
  logger::Info("[watcher] 停止监听");
  return util::Fail("context canceled", util::ErrorKind::kCancelled);
}

util::Status Watcher::PollOnce() {
  refreshCredentials();
  if (api_url_.empty() || api_key_.empty()) {
    state_ = WatcherState::kPaused;
    return util::Fail("Syncthing address or API key not configured", util::ErrorKind::kInvalid);
  }
  // After a failure the state stays kRetrying while the next poll is in flight, which can take
  // long; only a poll that succeeds turns it back to kListening.
  if (state_.load() != WatcherState::kRetrying) state_ = WatcherState::kListening;
  auto polled = pollEvents();
  state_ = polled ? WatcherState::kListening : WatcherState::kRetrying;
  // A poll cut short by the stop is not an error worth a line.
  if (!polled && !(stop_ != nullptr && stop_->Raised())) logPollError(polled.error());
  return polled;
}

// Address and key are taken as a pair from one source, so a key is not combined with an address
// found elsewhere. When the fallback leaves either of them empty, PollOnce pauses.
void Watcher::refreshCredentials() {
  if (auto client = syncthing::ResolveClient(store_, syncthing::WellKnownConfigXMLPaths(), rest_client_)) {
    api_url_ = client->BaseURL();
    api_key_ = client->APIKey();
    return;
  }
  syncthing::Credentials creds = syncthing::ResolveCredentials(store_);
  api_url_ = creds.base_url;
  api_key_ = creds.api_key;
}

// Shared by the poll, the restart check and the device lookup. Only address and transport failures
// are errors here; an answer with any HTTP status counts as a result, so each caller has to check
// the status itself.
util::Result<http::ClientResponse> Watcher::syncthingGet(const http::Client& client, std::string_view route) {
  syncthing::Endpoint ep = syncthing::ParseEndpoint(api_url_);
  if (!ep.valid) {
    return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "unsupported address {}", http::RedactURL(api_url_)));
  }
  auto res = client.Do(syncthing::RouteRequest(ep, route, api_key_), stop_);
  if (!res) return util::Fail(syncthing::TransportCause(res.error()));
  return res;
}

// Syncthing numbers events from 1 in every run. When it restarts, a cursor
// from the previous run would wait for ids that the new run reaches only
// much later; the run is recognised by its start time.
void Watcher::checkForRestart() {
  auto res = syncthingGet(rest_client_, "/rest/system/status");
  if (!res || res->status != 200) return;  // the poll reports the failure
  std::string start_time;
  try {
    auto doc = nlohmann::json::parse(res->body);
    if (doc.is_object() && doc.contains("startTime") && doc["startTime"].is_string()) {
      start_time = doc["startTime"].get<std::string>();
    }
  } catch (const std::exception&) {
    return;
  }
  // Without a usable start time the run cannot be told apart from the last one, so the position is
  // left untouched.
  if (start_time.empty()) return;
  adoptSyncthingRun(start_time);
}

util::Status Watcher::pollEvents() {
  // Has to come before the request, because the since value is read from last_event_id_ afterwards
  // and must belong to the current run.
  checkForRestart();

  // No limit: Syncthing answers a limit with the newest events after the
  // cursor, not the next ones, and would drop the rest of a burst.
  auto res = syncthingGet(poll_client_, fmt::format("/rest/events?since={}", last_event_id_.load()));
  if (!res) return util::Fail(util::Wrapf(res.error(), "request failed"));
  if (res->status != 200) {
    std::string_view body = util::TrimSpace(res->body);
    util::ErrorKind kind = (res->status == 401 || res->status == 403) ? util::ErrorKind::kUnauthorized
                                                                       : util::ErrorKind::kOther;
    if (body.empty()) return util::Fail(util::Errorf(kind, "unexpected status: {}", res->status));
    std::string snippet = body.size() > kStatusSnippetBytes
                              ? std::string(body.substr(0, kStatusSnippetBytes)) + "..."
                              : std::string(body);
    return util::Fail(util::Errorf(kind, "unexpected status: {} ({})", res->status, snippet));
  }

  auto events = ParseEvents(res->body);
  if (!events) return util::Fail(util::Wrapf(events.error(), "parse events"));
  for (const SyncthingEvent& ev : *events) {
    int64_t last = last_event_id_.load();
    // A jump in the ids means events that were not read: with last 10 and a next id of 14, missed
    // is 3 (11, 12 and 13). Until the position is known there is nothing to compare with, so no
    // gap is counted.
    if (position_known_ && ev.id > last + 1) {
      int64_t missed = ev.id - last - 1;
      m_event_gaps_.fetch_add(1);
      m_missed_events_.fetch_add(missed);
      logger::Warn("[watcher] Syncthing 事件不连续：{} 个事件未读到（{} 之后直接是 {}），其间的文件变更可能未入账，"
                   "请运行文档库扫描补齐",
                   missed, last, ev.id);
    }
    // Moves on before the item is handled, and handleItemFinished returns no status, so an item
    // that fails there does not hold up the stream or get polled again.
    last_event_id_.store(ev.id);
    m_events_read_.fetch_add(1);
    // A time that does not parse arrives as nullopt; the event is still handled, but
    // fastTrackDelete then cannot compare a deletion with the commit time.
    if (ev.type == "ItemFinished") handleItemFinished(ev.data, ParseEventTime(ev.time));
  }
  // Runs once per batch, after the last event, and also for an empty batch.
  saveCursor();
  // Reached only after a complete poll, so a later series of authentication failures starts again
  // with full warnings.
  auth_warn_count_.store(0);
  return {};
}

// Quiets a lasting authentication failure, which would otherwise repeat with every retry: failures
// 1 to 3 log the full hint, the 4th announces the change, and from the 5th on they go to Debug.
// Other errors warn each time and leave the count alone.
void Watcher::logPollError(const util::Error& err) {
  std::string text = err.text();
  if (text.find("403") != std::string::npos || text.find("401") != std::string::npos) {
    int count = auth_warn_count_.fetch_add(1) + 1;
    if (count <= 3) {
      logger::Warn("[watcher] Syncthing 认证失败 ({})：请检查 API Key 是否与 Syncthing 设置一致，并使用容器内地址如 {}",
                   text, kAuthHintAddress);
    } else if (count == 4) {
      logger::Warn("[watcher] Syncthing 认证仍失败，后续同类错误将降为 Debug 日志");
    } else {
      logger::Debug("[watcher] 事件轮询: {}", text);
    }
    return;
  }
  logger::Warn("[watcher] 事件轮询错误: {}", text);
}

// Returns false when the stop was raised during the wait, which makes Start leave its loop; true
// means the full pause has passed and the next poll is due.
bool Watcher::backoffSleep(const util::StopSignal& ctx) {
  if (ctx.WaitFor(kBackoff)) return false;
  logger::Debug("[watcher] 退避等待: {}", util::FormatDuration(kBackoff));
  return true;
}

}  // namespace lorvane::watcher
