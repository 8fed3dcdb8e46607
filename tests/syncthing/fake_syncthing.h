// Test double of Syncthing's REST API on 127.0.0.1: fixed answers per route,
// the key check of the real thing (403 "CSRF Error"), an event buffer with
// the real long-poll and limit semantics, and /rest/db/file's modifiedBy.
// Requests are recorded. Safe to use from the test thread while the server
// thread answers.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>

#include "http/server.h"
#include <nlohmann/json.hpp>

namespace lorvane::testing {

class FakeSyncthing {
 public:
  struct Request {
    std::string path;    // without the query
    std::string target;  // path and query as sent
    std::string api_key;
    std::string authorization;
  };

  FakeSyncthing() : server_(Options(), [this](http::Request& req, http::Response& res) { Answer(req, res); }) {
    (void)server_.Start();
    port_ = server_.port();
  }
  ~FakeSyncthing() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    server_.Stop();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Requests without this key get 403 "CSRF Error"; empty accepts any.
  void SetAPIKey(std::string key) {
    std::lock_guard<std::mutex> lock(mu_);
    api_key_ = std::move(key);
  }
  // A fixed answer for GET path (query ignored).
  void SetRoute(const std::string& path, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = {status, std::move(body)};
  }
  void SetStatus(std::string my_id, std::string start_time) {
    std::lock_guard<std::mutex> lock(mu_);
    my_id_ = std::move(my_id);
    start_time_ = std::move(start_time);
  }
  // /rest/db/file answers {"global":{"modifiedBy": device}} for item.
  void SetModifiedBy(const std::string& item, std::string device) {
    std::lock_guard<std::mutex> lock(mu_);
    modified_by_[item] = std::move(device);
  }
  // Appends events with the next ids; each is {"type":..., "data":...}.
  void AddEvents(const std::vector<nlohmann::json>& events) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (nlohmann::json e : events) {
        e["id"] = ++next_id_;
        if (!e.contains("time")) e["time"] = NowText();
        events_.push_back(std::move(e));
      }
    }
    cv_.notify_all();
  }
  // Forgets all events and numbers new ones from first_id (a restart, or a
  // buffer that dropped events).
  void ResetEvents(int64_t first_id = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
    next_id_ = first_id - 1;
  }
  // How long /rest/events waits for a new event before answering [].
  void SetLongPoll(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> lock(mu_);
    long_poll_ = wait;
  }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t CountRequests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }

  static nlohmann::json ItemFinished(const std::string& item, const std::string& action,
                                     const std::string& type = "file", const std::string& folder = "lib") {
    return {{"type", "ItemFinished"},
            {"data", {{"item", item}, {"action", action}, {"type", type}, {"folder", folder}, {"error", nullptr}}}};
  }

 private:
  // The current UTC time as Syncthing writes event times.
  static std::string NowText() {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
    return buf;
  }

  static http::ServerOptions Options() {
    http::ServerOptions o;
    o.host = "127.0.0.1";
    o.name = "fake-syncthing";
    return o;
  }

  void Answer(const http::Request& req, http::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string target = req.path;
    auto params = req.query;
    std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!params.empty()) {
      target += "?";
      bool first = true;
      for (const auto& [k, v] : params) {
        target += (first ? "" : "&") + k + "=" + v;
        first = false;
      }
    }
    requests_.push_back({req.path, target, req.Header("X-API-Key"), req.Header("Authorization")});
    if (!api_key_.empty() && req.Header("X-API-Key") != api_key_) {
      res.status = 403;
      res.SetContent("CSRF Error\n", "text/plain");
      return;
    }
    if (auto it = routes_.find(req.path); it != routes_.end()) {
      res.status = it->second.first;
      res.SetContent(it->second.second, "application/json");
      return;
    }
    if (req.path == "/rest/system/status") {
      res.SetContent(nlohmann::json{{"myID", my_id_}, {"startTime", start_time_}}.dump(), "application/json");
      return;
    }
    if (req.path == "/rest/db/file") {
      auto it = modified_by_.find(req.Query("file"));
      if (it == modified_by_.end()) {
        res.status = 404;
        res.SetContent("no such object in the index", "text/plain");
        return;
      }
      res.SetContent(nlohmann::json{{"global", {{"modifiedBy", it->second}}}}.dump(), "application/json");
      return;
    }
    if (req.path == "/rest/events") {
      int64_t since = req.HasQuery("since") ? std::stoll(req.Query("since")) : 0;
      auto newer = [&] {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : events_) {
          if (e["id"].get<int64_t>() > since) out.push_back(e);
        }
        return out;
      };
      nlohmann::json out = newer();
      if (out.empty()) {
        cv_.wait_for(lock, long_poll_, [&] { return closing_ || !newer().empty(); });
        out = newer();
      }
      // Like Syncthing: a limit keeps the newest events, not the next ones.
      if (req.HasQuery("limit")) {
        size_t limit = std::stoul(req.Query("limit"));
        if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
      }
      res.SetContent(out.dump(), "application/json");
      return;
    }
    res.status = 404;
    res.SetContent("404 page not found", "text/plain");
  }

  http::Server server_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::string api_key_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::string my_id_ = "AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH";
  std::string start_time_ = "2026-01-01T00:00:00Z";
  std::map<std::string, std::string> modified_by_;
  std::vector<nlohmann::json> events_;
  int64_t next_id_ = 0;
  std::chrono::milliseconds long_poll_{100};
  std::vector<Request> requests_;
};

}  // namespace lorvane::testing
