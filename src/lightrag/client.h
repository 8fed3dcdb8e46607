// The LightRAG client: the only code that speaks to the LightRAG service.
// Client holds the current settings as an immutable snapshot that Configure
// swaps atomically; Use() hands out a Session bound to one snapshot, so an
// operation keeps its URL, key and documents root to the end even when the
// settings change meanwhile. Client and Session are safe to use from many
// threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "lightrag/doc_index.h"
#include "lightrag/names.h"
#include "lightrag/records.h"
#include "util/error.h"
#include "util/stop_signal.h"

namespace lorvane::lightrag {

struct Settings {
  std::string api_url;   // trailing "/" removed; "" when not configured
  std::string api_key;   // normalised (NormalizeAPIKey); "" sends no key
  std::string kb_name;   // sent only with the community rebuild
  std::string raw_docs;  // documents root; relative paths are read below it
};

// How a delete answered "busy" (the pipeline is processing) is retried: once
// per interval until timeout has passed, or until stop is raised.
struct BusyRetry {
  std::chrono::milliseconds interval{std::chrono::seconds(5)};
  std::chrono::milliseconds timeout{std::chrono::minutes(45)};
  const util::StopSignal* stop = nullptr;
};

class Session {
 public:
  const Settings& settings() const { return *settings_; }
  // True when the trimmed URL is not empty.
  bool Configured() const;

  // Uploads the file at raw_docs/rel_path under its upload name; when the
  // upload route is unavailable (404, 405, 415, "not found") falls back to a
  // text insert. A duplicate refusal fails with kind kConflict and, when the
  // service named the original, stores its id in *duplicate_doc_id.
  util::Result<InsertResult> InsertOnce(std::string_view rel_path,
                                        std::string* duplicate_doc_id = nullptr) const;
  util::Result<InsertResult> InsertOnceWithUploadName(std::string_view rel_path,
                                                      std::string_view upload_name,
                                                      std::string* duplicate_doc_id = nullptr) const;

  // Updates doc_id in place through the update routes; where the service
  // has none (all answer 404 or 405) inserts the file under its versioned
  // upload name instead. The fallback's warning is logged once per Client.
  util::Result<InsertResult> UpdateByID(std::string_view rel_path, std::string_view doc_id,
                                        std::string* duplicate_doc_id = nullptr) const;

  // The documents of a track.
  util::Result<TrackStatus> GetTrackStatus(std::string_view track_id) const;

  // Every document, in the service's order (file path ascending).
  util::Result<std::vector<DocInfo>> List() const;
  // The same listing with each document's status and content facts.
  util::Result<std::vector<DocDetail>> ListDetails() const;

  // The document whose id is doc_id; fails with kNotFound when none.
  util::Result<DocDetail> GetDocByID(std::string_view doc_id) const;

  // The id of rel_path's document by name, as DocIndex::FindByPath finds it
  // in the whole listing. Fails with kNotFound "document not found: <path>".
  util::Result<std::string> FindDocIDByPath(std::string_view rel_path,
                                            const NameClaimed& claimed = {}) const;
  util::Result<DocDetail> FindDocByPath(std::string_view rel_path,
                                        const NameClaimed& claimed = {}) const;

  // Deletes one document (in the service's background). An empty id sends
  // nothing. A "busy" answer is retried as retry says; still busy after the
  // timeout fails with kTimeout.
  util::Status DeleteByID(std::string_view doc_id, const BusyRetry& retry = {}) const;

  // Deletes rel_path's document; a path without a document succeeds after a
  // warning. A listing that fails is an error, not "no document".
  util::Status Delete(std::string_view rel_path, const BusyRetry& retry = {},
                      const NameClaimed& claimed = {}) const;

  // Asks for the graph's community rebuild. A service without the route
  // fails with kind kNotFound.
  util::Status CommunityRebuild() const;

  // Inserts text under the source "__sandbox_test__"; returns the answer body.
  util::Result<std::string> TestInsert(std::string_view text) const;

 private:
  friend class Client;
  Session(std::shared_ptr<const Settings> settings, const http::Client* http,
          std::atomic<bool>* update_warned)
      : settings_(std::move(settings)), http_(http), update_warned_(update_warned) {}

  util::Result<http::ClientResponse> Call(http::ClientRequest request) const;
  util::Result<http::ClientResponse> CallJSON(std::string method, std::string_view path,
                                              std::string body) const;
  util::Result<InsertResult> InsertViaUploadName(std::string_view rel_path,
                                                 std::string_view upload_name,
                                                 std::string* duplicate_doc_id) const;
  util::Result<InsertResult> InsertText(std::string_view rel_path,
                                        std::string* duplicate_doc_id) const;
  util::Result<InsertResult> InsertAnswer(std::string_view rel_path,
                                          const http::ClientResponse& answer,
                                          std::string* duplicate_doc_id) const;

  std::shared_ptr<const Settings> settings_;
  const http::Client* http_;
  std::atomic<bool>* update_warned_;
};

class Client {
 public:
  // A client with empty settings whose requests are limited to 300 s each.
  Client();
  explicit Client(http::ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Replaces the settings: trailing "/" of url removed, key normalised.
  void Configure(std::string_view url, std::string_view key, std::string_view kb_name,
                 std::string_view raw_docs);

  // A session on the current settings. The Client must outlive it.
  Session Use() const;

  // True when the current trimmed URL is not empty.
  bool Configured() const { return Use().Configured(); }

 private:
  http::Client http_;
  std::atomic<std::shared_ptr<const Settings>> settings_;
  mutable std::atomic<bool> update_warned_{false};
};

}  // namespace lorvane::lightrag
