/*
 * Inserts, updates, lists, finds and deletes documents on a LightRAG server over HTTP, reading
 * document contents from library files. Client holds the settings as an immutable snapshot that
 * Configure replaces whole, and a Session made by Use works with the snapshot it was given.
 * Requests leave through Call, which adds the API key, and the answers to file inserts and updates
 * pass through InsertAnswer, which turns status code and JSON into a track id or an error. An
 * update falls back to an insert under a versioned name, and an upload falls back to a text
 * insert, when the server lacks the route.
 */
#include "lightrag/client.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "filefilter/filefilter.h"
#include "filefilter/library_path.h"
#include "logger/logger.h"
#include "util/duration.h"
#include "util/strings.h"

namespace lorvane::lightrag {
namespace {

using nlohmann::json;
using util::Error;
using util::ErrorKind;
using util::Fail;
using util::Result;
using util::Status;

constexpr size_t kBodyTextMax = 2048;
constexpr int kPageSize = 200;
// Bounds the paging loops if the server never stops reporting a next page: 100000 pages of 200 are
// 20 million documents.
constexpr int kMaxPages = 100000;

// An answer body as it appears in an error text: cut at kBodyTextMax bytes,
// on a UTF-8 character boundary.
std::string BodyText(std::string_view body) {
  if (body.size() <= kBodyTextMax) return std::string(body);
  // body[cut] is the first byte left out and exists, as the body is longer than the limit. If a
  // three-byte character fills bytes 2046 to 2048, the cut moves back from 2048 to 2046 and drops
  // that character whole.
  size_t cut = kBodyTextMax;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "...";
}

// Parses without exceptions. A body that is not JSON becomes null, in which Str finds no fields,
// so callers handle a plain-text or empty answer like JSON without the expected keys.
json ParseOrNull(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

// Gives "" for a missing key, a value that is not a string and a j that is not an object; callers
// cannot tell these apart from an empty string.
std::string Str(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Result<std::string> ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(Error(std::strerror(errno), ErrorKind::kIO));
  std::ostringstream ss;
  // For an empty file this sets failbit on ss, not on in, so the result is an empty string and not
  // an error.
  ss << in.rdbuf();
  if (in.bad()) return Fail(Error("read failed", ErrorKind::kIO));
  return ss.str();
}

// Judges by the error text, because the status code survives only there: InsertAnswer writes
// "LightRAG insert failed (404): ..." and this looks for the "(404)". The two must change
// together, or the fallback to text insertion stops working.
bool UploadUnavailable(const Error& e) {
  const std::string t = e.text();
  return t.find("(404)") != std::string::npos || t.find("(405)") != std::string::npos ||
         t.find("(415)") != std::string::npos ||
         util::ToLowerAscii(t).find("not found") != std::string::npos;
}

// One page of the listing: its documents and whether another follows.
struct Page {
  std::vector<json> documents;
  bool has_next = false;
};

// Only a body that is not a JSON object is an error. A missing document list gives an empty page,
// entries that are not objects are dropped, and a missing or non-boolean has_next reads as false,
// which ends the callers' paging.
Result<Page> ParsePage(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Error("invalid JSON answer", ErrorKind::kInvalid));
  }
  Page page;
  if (auto it = j.find("documents"); it != j.end() && it->is_array()) {
    for (auto& d : *it) {
      if (d.is_object()) page.documents.push_back(std::move(d));
    }
  }
  if (auto it = j.find("pagination"); it != j.end() && it->is_object()) {
    auto hn = it->find("has_next");
    page.has_next = hn != it->end() && hn->is_boolean() && hn->get<bool>();
  }
  return page;
}

}  // namespace

// Needs only a URL that is not blank; the API key is optional, since Call leaves the header out
// when there is none.
bool Session::Configured() const { return !util::TrimSpace(settings_->api_url).empty(); }

Result<http::ClientResponse> Session::Call(http::ClientRequest request) const {
  const Settings& s = *settings_;
  if (!s.api_key.empty()) {
    request.headers.emplace_back("X-API-Key", s.api_key);
    request.secrets.push_back(s.api_key);
  }
  return http_->Do(request);
}

// path must start with "/", because it is appended to a URL that Configure has stripped of
// trailing slashes. An empty body sends no Content-Type, as for the GET in GetTrackStatus.
Result<http::ClientResponse> Session::CallJSON(std::string method, std::string_view path,
                                               std::string body) const {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = settings_->api_url + std::string(path);
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  return Call(std::move(req));
}

// Looks for a duplicate before it looks at the status code, so a duplicate reported under 200 is
// still a conflict. duplicate_doc_id may be null and is written only when the answer names the
// original document; otherwise the caller's string keeps its old value.
Result<InsertResult> Session::InsertAnswer(std::string_view rel_path,
                                           const http::ClientResponse& answer,
                                           std::string* duplicate_doc_id) const {
  const json j = ParseOrNull(answer.body);
  const std::string status = Str(j, "status");
  const std::string message = Str(j, "message");
  const std::string track = Str(j, "track_id");
  const std::string original = Str(j, "original_doc_id");
  // j is const, so operator[] must not be used on an absent key; contains has to come first. The
  // type check keeps get<bool> from throwing on a value such as "true" in quotes.
  const bool flagged = j.is_object() && j.contains("is_duplicate") && j["is_duplicate"].is_boolean() &&
                       j["is_duplicate"].get<bool>();
  auto duplicate = [&]() {
    if (duplicate_doc_id) *duplicate_doc_id = original;
    std::string text = message.empty()
                           ? "LightRAG: content already exists (doc " + original + ")"
                           : message;
    return Fail(Error(std::move(text), ErrorKind::kConflict));
  };
  // An original id alone is not enough: the flag or the message must confirm it. With
  // original_doc_id "doc-1" and the message "File already exists", the result is kConflict and the
  // caller receives "doc-1".
  if (!original.empty() &&
      (flagged || util::ToLowerAscii(message).find("already exists") != std::string::npos)) {
    return duplicate();
  }
  const int code = answer.status;
  const std::string body = BodyText(answer.body);
  if (code == 200 || code == 201 || code == 202) {
    const std::string st = util::ToLowerAscii(util::TrimSpace(status));
    if (st == "success" || st == "partial_success") {
      // Acceptance without a track id is an error, since the caller would have nothing to follow:
      // GetTrackStatus refuses an empty id.
      if (track.empty()) {
        return Fail(util::Errorf("LightRAG 已受理但未返回 track_id: {}", body));
      }
      logger::Info("[lightrag] 插入已受理: {} → track {} ({})", rel_path, track, status);
      return InsertResult{track, ""};
    }
    // Reached when the check above did not confirm a duplicate, for example because no original id
    // was given. duplicate_doc_id stays unwritten here.
    if (st == "duplicated") {
      return Fail(util::Errorf(ErrorKind::kConflict, "LightRAG duplicate: {}", body));
    }
    // A 200 answer that is not JSON also ends here, with an empty status in the error text.
    if (message.empty()) return Fail(util::Errorf("LightRAG insert rejected: {}", status));
    return Fail(util::Errorf("LightRAG insert rejected ({}): {}", status, message));
  }
  if (code == 401) {
    return Fail(util::Errorf(
        ErrorKind::kUnauthorized,
        "LightRAG insert unauthorized (401): 请配置 LIGHTRAG_API_KEY 或系统配置 lightrag_api_key — {}",
        body));
  }
  if (code == 403) {
    return Fail(util::Errorf(
        ErrorKind::kUnauthorized,
        "LightRAG insert forbidden (403): 检查 API Key 是否与 LightRAG 服务端一致 — {}", body));
  }
  if (code == 409) {
    // Under 409 the original id is enough; neither the flag nor the wording of the message is
    // needed.
    if (!original.empty()) return duplicate();
    return Fail(util::Errorf(ErrorKind::kConflict, "LightRAG insert conflict (409): {}", body));
  }
  // Keep the code in parentheses: UploadUnavailable reads it back to recognise 404, 405 and 415.
  return Fail(util::Errorf("LightRAG insert failed ({}): {}", code, body));
}

// upload_name is the file name the server sees, while rel_path locates the file below raw_docs.
// They are separate so that UpdateByID can send the same file under a versioned name.
Result<InsertResult> Session::InsertViaUploadName(std::string_view rel_path,
                                                  std::string_view upload_name,
                                                  std::string* duplicate_doc_id) const {
  const Settings& s = *settings_;
  if (util::TrimSpace(s.raw_docs).empty()) return Fail(Error("rawDocs path not set"));
  auto file = filefilter::LibraryFilePath(s.raw_docs, rel_path);
  if (!file) return Fail(util::Wrapf(file.error(), "open file {}", rel_path));
  {
    // Opening the file first turns an unreadable file into a kIO error that names its path, before
    // any request is made. The block closes the probe again before the upload starts.
    std::ifstream probe(*file, std::ios::binary);
    if (!probe) {
      return Fail(util::Wrapf(Error(std::strerror(errno), ErrorKind::kIO), "open file {}", *file));
    }
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = s.api_url + "/documents/upload";
  http::MultipartPart part;
  part.name = "file";
  part.file_path = *file;
  part.filename = std::string(upload_name);
  part.content_type = "application/octet-stream";
  req.multipart.push_back(std::move(part));
  auto answer = Call(std::move(req));
  if (!answer) return Fail(util::Wrapf(answer.error(), "upload request to {}", s.api_url));
  return InsertAnswer(rel_path, *answer, duplicate_doc_id);
}

// Sends the file's contents as a JSON string instead of a multipart file, and names rel_path
// itself as the source, not an upload name.
Result<InsertResult> Session::InsertText(std::string_view rel_path,
                                         std::string* duplicate_doc_id) const {
  const Settings& s = *settings_;
  auto file = filefilter::LibraryFilePath(s.raw_docs, rel_path);
  if (!file) return Fail(util::Wrapf(file.error(), "read file {}", rel_path));
  auto content = ReadFile(*file);
  if (!content) return Fail(util::Wrapf(content.error(), "read file {}", *file));
  json payload = {{"file_source", std::string(rel_path)}, {"text", *content}};
  // JSON text must be valid UTF-8, and dump throws by default when a string is not. With replace,
  // an invalid byte, such as a lone 0xE9 from a Latin-1 file, becomes U+FFFD and the rest of the
  // file is still inserted.
  std::string body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  auto answer = CallJSON("POST", "/documents/text", std::move(body));
  if (!answer) return Fail(util::Wrapf(answer.error(), "insert request to {}", s.api_url));
  return InsertAnswer(rel_path, *answer, duplicate_doc_id);
}

Result<InsertResult> Session::InsertOnce(std::string_view rel_path,
                                         std::string* duplicate_doc_id) const {
  return InsertOnceWithUploadName(rel_path, UploadName(rel_path), duplicate_doc_id);
}

Result<InsertResult> Session::InsertOnceWithUploadName(std::string_view rel_path,
                                                       std::string_view upload_name,
                                                       std::string* duplicate_doc_id) const {
  auto r = InsertViaUploadName(rel_path, upload_name, duplicate_doc_id);
  // Only an error that points to a missing upload route goes on to the text insert. A success or
  // any other error is final, so the file is not sent a second time.
  if (r || !UploadUnavailable(r.error())) return r;
  logger::Warn("[lightrag] upload 失败，回退 text 插入: {} — {}", rel_path, r.error());
  return InsertText(rel_path, duplicate_doc_id);
}

// Offers the new content to four possible update routes in turn; the first one that answers with
// something other than 404 or 405 decides the result. If none does, the file is inserted as a new
// document under a versioned name.
Result<InsertResult> Session::UpdateByID(std::string_view rel_path, std::string_view doc_id,
                                         std::string* duplicate_doc_id) const {
  const Settings& s = *settings_;
  const std::string id = util::TrimSpaceCopy(doc_id);
  if (id.empty()) return Fail(Error("LightRAG update requires doc_id", ErrorKind::kInvalid));
  if (util::TrimSpace(s.raw_docs).empty()) return Fail(Error("rawDocs path not set"));
  auto file = filefilter::LibraryFilePath(s.raw_docs, rel_path);
  if (!file) return Fail(util::Wrapf(file.error(), "read file {}", rel_path));
  auto content = ReadFile(*file);
  if (!content) return Fail(util::Wrapf(content.error(), "read file {}", *file));
  const std::string name = UploadName(rel_path);
  // The id and the name each appear under two keys, so that one body serves all four routes.
  json payload = {{"doc_id", id}, {"id", id}, {"file_path", name}, {"file_source", name},
                  {"text", *content}};
  const std::string body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string escaped = http::EscapeComponent(id);
  const std::pair<const char*, std::string> tries[] = {
      {"POST", "/documents/update"},
      {"POST", "/documents/update_document"},
      {"PUT", "/documents/" + escaped},
      {"PATCH", "/documents/" + escaped},
  };
  std::string tried;
  for (const auto& [method, path] : tries) {
    auto answer = CallJSON(method, path, body);
    // A transport failure ends the update at once: the remaining routes are on the same server,
    // and no answer says nothing about whether a route exists.
    if (!answer) return Fail(util::Wrapf(answer.error(), "update request to {}", s.api_url));
    // Both codes count as a missing route, whatever the body says. The attempts are collected for
    // the log line, as in "POST /documents/update, POST /documents/update_document".
    if (answer->status == 404 || answer->status == 405) {
      if (!tried.empty()) tried += ", ";
      tried += std::string(method) + " " + path;
      continue;
    }
    // Every other status is final, a 500 included, so the content does not go to a second route
    // after one has handled it.
    return InsertAnswer(rel_path, *answer, duplicate_doc_id);
  }
  // The service has no update routes: warn once, then only at debug level.
  if (!update_warned_->exchange(true)) {
    logger::Warn("[lightrag] update API 不可用，改用版本化文件名插入: {} tried={}", rel_path, tried);
  } else {
    logger::Debug("[lightrag] update API 不可用，改用版本化文件名插入: {} tried={}", rel_path, tried);
  }
  // This path does not remove the document doc_id; the old version stays on the server unless the
  // caller deletes it.
  return InsertOnceWithUploadName(rel_path, VersionedUploadName(rel_path, *content),
                                  duplicate_doc_id);
}

Result<TrackStatus> Session::GetTrackStatus(std::string_view track_id) const {
  const std::string id = util::TrimSpaceCopy(track_id);
  if (id.empty()) return Fail(Error("track_id is empty", ErrorKind::kInvalid));
  auto answer = CallJSON("GET", "/documents/track_status/" + http::EscapeComponent(id), "");
  if (!answer) return Fail(util::Wrapf(answer.error(), "track status request"));
  if (answer->status != 200) {
    return Fail(util::Errorf("LightRAG track status failed ({}): {}", answer->status,
                             BodyText(answer->body)));
  }
  // Parsed strictly, unlike the answers read through ParseOrNull: a broken body must be an error
  // here and not look like a track without any details.
  json j = json::parse(answer->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(util::Wrapf(Error("invalid JSON answer", ErrorKind::kInvalid), "parse track status"));
  }
  return ParseTrackStatus(j);
}

// Reads the listing page by page, sorted by path so that successive requests follow one order.
// With 450 documents it fetches pages of 200, 200 and 50. An error on any page discards what was
// gathered, so callers do not take the first pages for the whole.
Result<std::vector<DocDetail>> Session::ListDetails() const {
  std::vector<DocDetail> out;
  for (int page = 1; page <= kMaxPages; ++page) {
    json payload = {{"page", page}, {"page_size", kPageSize}, {"sort_direction", "asc"},
                    {"sort_field", "file_path"}};
    auto answer = CallJSON("POST", "/documents/paginated", payload.dump());
    if (!answer) return Fail(util::Wrapf(answer.error(), "list request to {}", settings_->api_url));
    if (answer->status != 200) {
      return Fail(util::Errorf("LightRAG list failed ({}): {}", answer->status,
                               BodyText(answer->body)));
    }
    auto parsed = ParsePage(answer->body);
    if (!parsed) return Fail(util::Wrapf(parsed.error(), "parse LightRAG list response"));
    for (const json& d : parsed->documents) out.push_back(ParseDocDetail(d));
    // An empty page also ends the loop, in case the server goes on reporting has_next past the
    // last document.
    if (!parsed->has_next || parsed->documents.empty()) break;
  }
  return out;
}

Result<std::vector<DocInfo>> Session::List() const {
  auto docs = ListDetails();
  if (!docs) return Fail(docs.error());
  std::vector<DocInfo> out;
  out.reserve(docs->size());
  for (DocDetail& d : *docs) out.push_back({std::move(d.id), std::move(d.file_path)});
  return out;
}

// Searches the paged listing for the id, most recently updated first, and stops at the match. A
// document that has just changed is thus found early, while an unknown id costs a read of every
// page.
Result<DocDetail> Session::GetDocByID(std::string_view doc_id) const {
  const std::string id = util::TrimSpaceCopy(doc_id);
  if (id.empty()) return Fail(Error("doc_id is empty", ErrorKind::kInvalid));
  for (int page = 1; page <= kMaxPages; ++page) {
    json payload = {{"page", page}, {"page_size", kPageSize}, {"sort_direction", "desc"},
                    {"sort_field", "updated_at"}};
    auto answer = CallJSON("POST", "/documents/paginated", payload.dump());
    if (!answer) return Fail(answer.error());
    if (answer->status != 200) {
      return Fail(util::Errorf("LightRAG list failed ({}): {}", answer->status,
                               BodyText(answer->body)));
    }
    auto parsed = ParsePage(answer->body);
    if (!parsed) return Fail(parsed.error());
    for (const json& d : parsed->documents) {
      // id is not empty here, so an entry without an "id" string, for which Str gives "", cannot
      // match.
      if (Str(d, "id") == id) return ParseDocDetail(d);
    }
    if (!parsed->has_next || parsed->documents.empty()) break;
  }
  return Fail(util::Errorf(ErrorKind::kNotFound, "doc_id not found: {}", id));
}

// Fetches the full listing on each call and leaves the name matching to DocIndex. Delete takes
// kNotFound as proof that the document is absent, so a failed listing must not be turned into that
// kind.
Result<std::string> Session::FindDocIDByPath(std::string_view rel_path,
                                             const NameClaimed& claimed) const {
  auto docs = ListDetails();
  if (!docs) return Fail(docs.error());
  const DocIndex index(std::move(*docs));
  if (const DocDetail* d = index.FindByPath(rel_path, claimed)) return d->id;
  return Fail(util::Errorf(ErrorKind::kNotFound, "document not found: {}", rel_path));
}

// Goes through the listing twice, first for the id and then for the details. A document removed
// between the two gives kNotFound.
Result<DocDetail> Session::FindDocByPath(std::string_view rel_path,
                                         const NameClaimed& claimed) const {
  auto id = FindDocIDByPath(rel_path, claimed);
  if (!id) return Fail(id.error());
  return GetDocByID(*id);
}

// Repeats the request while the server answers "busy", until retry.timeout would be exceeded or
// retry.stop ends the wait. A blank id means there is nothing to delete and succeeds without a
// request.
Status Session::DeleteByID(std::string_view doc_id, const BusyRetry& retry) const {
  const std::string id = util::TrimSpaceCopy(doc_id);
  if (id.empty()) return util::Ok();
  // Both flags are false: the request asks the server to keep the source file and the cached LLM
  // results.
  json payload = {{"delete_file", false}, {"delete_llm_cache", false}, {"doc_ids", {id}}};
  const std::string body = payload.dump();
  const auto deadline = std::chrono::steady_clock::now() + retry.timeout;
  for (;;) {
    auto answer = CallJSON("DELETE", "/documents/delete_document", body);
    if (!answer) return Fail(util::Wrapf(answer.error(), "delete request"));
    const int code = answer->status;
    if (code != 200 && code != 202 && code != 204) {
      return Fail(util::Errorf("LightRAG delete failed ({}): {}", code, BodyText(answer->body)));
    }
    const json j = ParseOrNull(answer->body);
    const std::string status = util::ToLowerAscii(util::TrimSpace(Str(j, "status")));
    if (status == "not_allowed") {
      return Fail(util::Errorf("LightRAG delete refused ({}): {}", status, BodyText(answer->body)));
    }
    // Anything but "busy" counts as done, including a 204 without a body, whose status reads as
    // "".
    if (status != "busy") return util::Ok();
    // The pipeline is processing; the document is still there.
    if (std::chrono::steady_clock::now() + retry.interval > deadline) {
      return Fail(util::Errorf(ErrorKind::kTimeout,
                               "LightRAG delete busy: pipeline still processing after {} ({})",
                               util::FormatDuration(retry.timeout), id));
    }
    logger::Debug("[lightrag] 删除等待 LightRAG 流水线空闲: {}", id);
    bool stopped = false;
    // With a stop object the wait can end early and the deletion is reported as cancelled; without
    // one the thread sleeps through the whole interval. A stop is noticed only here, not while a
    // request is running.
    if (retry.stop) stopped = retry.stop->WaitFor(retry.interval);
    else std::this_thread::sleep_for(retry.interval);
    if (stopped) return Fail(Error("LightRAG delete cancelled", ErrorKind::kCancelled));
  }
}

// A document that is not listed counts as deleted, so repeating a deletion succeeds.
Status Session::Delete(std::string_view rel_path, const BusyRetry& retry,
                       const NameClaimed& claimed) const {
  auto id = FindDocIDByPath(rel_path, claimed);
  if (!id) {
    // Only a listing that answered and holds no such name means "nothing to
    // delete"; a listing that failed says nothing about the document.
    if (!id.error().Is(ErrorKind::kNotFound)) {
      return Fail(util::Wrapf(id.error(), "LightRAG delete lookup for {}", rel_path));
    }
    logger::Warn("[lightrag] 未找到文档 ID，跳过删除: {} ({})", rel_path, id.error());
    return util::Ok();
  }
  return DeleteByID(*id, retry);
}

Status Session::CommunityRebuild() const {
  const Settings& s = *settings_;
  // Starts as an empty object because a default json value would be sent as "null" when no kb_name
  // is set.
  json payload = json::object();
  if (!s.kb_name.empty()) payload["kb_name"] = s.kb_name;
  auto answer = CallJSON("POST", "/graph/community-rebuild", payload.dump());
  if (!answer) return Fail(util::Wrapf(answer.error(), "community rebuild request"));
  if (answer->status != 200 && answer->status != 202) {
    // 404 gets its own kind so that a caller can tell a server without this route from a rebuild
    // that failed.
    return Fail(util::Errorf(answer->status == 404 ? ErrorKind::kNotFound : ErrorKind::kOther,
                             "LightRAG community rebuild failed ({}): {}", answer->status,
                             BodyText(answer->body)));
  }
  logger::Info("[lightrag] 社区重建触发成功");
  return util::Ok();
}

// Inserts text as an ordinary document under a fixed source name, and nothing here deletes it
// afterwards. The raw body is returned without going through InsertAnswer, so a 200 answer that
// reports a duplicate or a rejection still counts as a success and the caller must read the body.
Result<std::string> Session::TestInsert(std::string_view text) const {
  json payload = {{"file_source", "__sandbox_test__"}, {"text", std::string(text)}};
  auto answer = CallJSON("POST", "/documents/text",
                         payload.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!answer) {
    return Fail(util::Wrapf(answer.error(), "test insert request to {}", settings_->api_url));
  }
  if (answer->status != 200 && answer->status != 201) {
    return Fail(util::Errorf("LightRAG test insert failed ({}): {}", answer->status,
                             BodyText(answer->body)));
  }
  return answer->body;
}

// The lambda builds the options before delegation, since the other constructor takes them
// complete. The limit of 300 seconds covers file uploads too.
Client::Client() : Client([] {
  http::ClientOptions o;
  o.total_timeout = std::chrono::seconds(300);
  return o;
}()) {}

// settings_ starts as empty Settings and not as a null pointer, so a Session taken before the
// first Configure can be used and reports Configured() as false.
Client::Client(http::ClientOptions options)
    : http_(std::move(options)), settings_(std::make_shared<const Settings>()) {}

void Client::Configure(std::string_view url, std::string_view key, std::string_view kb_name,
                       std::string_view raw_docs) {
  Settings s;
  // Trailing slashes are removed because request paths bring their own: a URL ending in "//" loses
  // both, and adding "/documents/upload" then leaves a single slash.
  s.api_url = util::TrimSpaceCopy(url);
  while (!s.api_url.empty() && s.api_url.back() == '/') s.api_url.pop_back();
  s.api_key = NormalizeAPIKey(key);
  s.kb_name = std::string(kb_name);
  s.raw_docs = std::string(raw_docs);
  // Replaces the snapshot in one step, so a concurrent Use gets either the old settings or the new
  // ones, never a new URL with an old key.
  settings_.store(std::make_shared<const Settings>(std::move(s)));
}

// The Session points into this Client for the HTTP client and the warning flag, so the Client must
// outlive it. Take a new Session to pick up later changes of the settings.
Session Client::Use() const { return Session(settings_.load(), &http_, &update_warned_); }

}  // namespace lorvane::lightrag
