/*
 * Talks to the Open WebUI HTTP API to upload, update, find, list and delete library files and to
 * attach them to a knowledge base. An operation takes one immutable Settings snapshot and hands it
 * to the private helpers, so a Configure in the middle does not change the address or key it works
 * with. An upload has a fixed order: send the file, wait for processing, attach it, then check
 * that the server shows it. Requests go out through send or sendMultipart, which pass the stop
 * signal on. Lookups prefer the narrow search and fall back to the full paged listing.
 */
#include "owui/client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "filefilter/hashutil.h"
#include "filefilter/library_path.h"
#include "logger/logger.h"
#include "owui/parse.h"
#include "util/strings.h"

namespace lorvane::owui {
namespace {

using nlohmann::json;
using util::Fail;

// Creating calls may answer 200 or 201. Deletes test their own set of codes, as 204 and 404 count
// there too.
bool StatusOK(int status) { return status == 200 || status == 201; }

// The library file of rel_path, confined to the root; an error names the path.
util::Result<std::string> LibraryFilePath(const Settings& s, std::string_view rel_path, std::string_view what) {
  auto resolved = filefilter::ResolveLibraryPath(s.raw_docs, rel_path);
  if (!resolved) return Fail(util::Wrapf(resolved.error(), "{} {}", what, rel_path));
  // Resolving can succeed for a path that does not exist, so existence is a separate test. A
  // directory gets the same kNotFound error as a missing file.
  if (!resolved->exists || resolved->is_dir) {
    return Fail(util::Wrapf(util::Error("no such file", util::ErrorKind::kNotFound), "{} {}", what, rel_path));
  }
  return resolved->path;
}

// Treats both separators alike: "a\b/c.md" and "a/b\c.md" both give "c.md". A path without a
// separator comes back whole, and one ending in a separator gives an empty string.
std::string LastElement(std::string_view rel_path) {
  std::string p(rel_path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// stop may be null; otherwise it must outlive the client, which keeps only the pointer. settings_
// starts as an empty object, so a snapshot can be read before the first Configure.
OWUIClient::OWUIClient(ClientTiming timing, const util::StopSignal* stop)
    : timing_(timing),
      stop_(stop),
      http_([&] {
        http::ClientOptions o;
        o.total_timeout = timing.http_timeout;
        return o;
      }()),
      settings_(std::make_shared<const Settings>()) {}

// Builds a changed copy and swaps the pointer instead of editing in place, because running
// operations may still read the old object without the lock. Copying first keeps raw_docs, which
// is set separately.
void OWUIClient::Configure(std::string_view api_url, std::string_view api_key, std::string_view kb_name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto next = std::make_shared<Settings>(*settings_);
  // Request paths start with '/', so trailing slashes are cut here to avoid a double one where the
  // two are joined.
  std::string url = util::TrimSpaceCopy(api_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  next->api_url = std::move(url);
  next->api_key = NormalizeAPIKey(api_key);
  next->kb_name = util::TrimSpaceCopy(kb_name);
  settings_ = std::move(next);
  // The cached knowledge base was found under the old address, key and name, so it must be dropped
  // along with them.
  kb_cache_.reset();
}

// Swaps in a copy just as Configure does, but keeps the knowledge base cache, which does not
// depend on the local root.
void OWUIClient::SetRawDocs(std::string_view root) {
  std::lock_guard<std::mutex> lock(mu_);
  auto next = std::make_shared<Settings>(*settings_);
  next->raw_docs = std::string(root);
  settings_ = std::move(next);
}

// The lock covers only the copy of the pointer. The returned shared_ptr keeps that Settings object
// alive and unchanged even if it is replaced a moment later.
std::shared_ptr<const Settings> OWUIClient::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

// Returns false when stop was raised during the wait, which tells a polling loop to give up.
// Without a stop signal the full time is slept and the result is true.
bool OWUIClient::sleepFor(std::chrono::milliseconds d) const {
  if (stop_ == nullptr) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return !stop_->WaitFor(d);
}

// path is appended to the base address as it is, so it must begin with '/' and have its variable
// parts escaped already. An error means that no answer came; HTTP error codes come back as a
// normal response, and each caller decides which ones it accepts.
util::Result<http::ClientResponse> OWUIClient::send(const Settings& s, std::string method, std::string path,
                                                    std::string body, bool json_body) const {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = s.api_url + path;
  if (!s.api_key.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + s.api_key);
    req.headers.emplace_back("Accept", "application/json");
    req.secrets.push_back(s.api_key);
  }
  if (json_body) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return http_.Do(req, stop_);
}

// No Content-Type is set here, because a multipart header has to carry the boundary used in the
// body, and that is left to the HTTP client.
util::Result<http::ClientResponse> OWUIClient::sendMultipart(const Settings& s, http::MultipartPart part) const {
  http::ClientRequest req;
  req.method = "POST";
  req.url = s.api_url + "/api/v1/files/";
  if (!s.api_key.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + s.api_key);
    req.headers.emplace_back("Accept", "application/json");
    req.secrets.push_back(s.api_key);
  }
  req.multipart.push_back(std::move(part));
  return http_.Do(req, stop_);
}

// ---- Upload ----

util::Result<UploadResult> OWUIClient::Upload(std::string_view rel_path) {
  // Missing settings are refused before the file is touched or a request is sent.
  auto s = Snapshot();
  if (s->raw_docs.empty()) return Fail("rawDocs path not set");
  if (s->api_key.empty()) return Fail("OWUI_API_KEY 未配置，无法调用 Open WebUI API");
  auto checked = LibraryFilePath(*s, rel_path, "open file");
  if (!checked) return Fail(checked.error());
  const std::string file_path = *checked;
  // Hashed before sending, since the hash is needed both for the result and to find the existing
  // file when the server refuses the content as a duplicate.
  auto local = filefilter::FileSHA256(file_path);
  if (!local) {
    return Fail(util::Wrapf(local.error(), "open file {}", rel_path));
  }
  std::string hash = *local;
  std::string name = UploadFilename(rel_path);

  http::MultipartPart part;
  part.name = "file";
  part.file_path = file_path;
  part.filename = name;
  auto res = sendMultipart(*s, std::move(part));
  if (!res) {
    // A kInvalid error is reported as a problem with the local file, not the request, and skips
    // the cleanup on the server.
    if (res.error().Is(util::ErrorKind::kInvalid)) {
      return Fail(util::Wrapf(res.error(), "open file {}", rel_path));
    }
    // After a cancel no cleanup is tried: its requests use the same stop signal and would be cut
    // short as well.
    if (!res.error().Is(util::ErrorKind::kCancelled)) {
      // The answer may be lost after Open WebUI stored the file.
      if (auto left = removeUnattachedCopies(*s, name, ""); !left) {
        logger::Warn("[owui] 上传应答丢失后清理未入库文件失败 {}: {}", rel_path, left.error());
      } else if (*left > 0) {
        logger::Info("[owui] 上传应答丢失，已清理未入库文件 {} 个: {}", *left, rel_path);
      }
    }
    return Fail(util::Wrapf(res.error(), "upload request"));
  }
  if (!StatusOK(res->status)) {
    // The server may refuse content it already holds. In that case the stored file is attached
    // instead; if that fails too, the caller gets the original upload answer, not the error of the
    // reuse.
    std::string lower = util::ToLowerAscii(res->body);
    if (lower.find("duplicate") != std::string::npos || lower.find("already exists") != std::string::npos) {
      if (auto reused = reuseFileByHash(*s, rel_path, hash)) return reused;
    }
    return Fail(util::Errorf("OWUI upload failed ({}): {}", res->status, res->body));
  }
  json j = json::parse(res->body, nullptr, false);
  std::string id;
  // Parsing does not throw here: a body that is not JSON gives a discarded value, which is no
  // object, so the ID stays empty and the upload fails below.
  if (j.is_object() && j.contains("id") && j["id"].is_string()) id = util::TrimSpaceCopy(j["id"].get<std::string>());
  if (id.empty()) return Fail(util::Errorf("OWUI upload: response missing file id: {}", res->body));
  if (hash.empty()) hash = FindHash(j);

  // From here on a failure leaves no unattached file behind.
  auto discard = [&](util::Error e) -> util::Result<UploadResult> {
    // The caller gets the error of the step that failed. A failed cleanup is only logged, so it
    // cannot hide the cause.
    if (auto gone = deleteByID(*s, id); !gone) {
      logger::Warn("[owui] 未入库文件清理失败 {}: {}", id, gone.error());
    }
    return Fail(std::move(e));
  };
  // The file is attached only once processing has ended well, so a file that cannot be processed
  // is removed without ever entering the knowledge base.
  if (auto done = waitFileProcessed(*s, id); !done) return discard(done.error());
  auto kb = resolveKnowledgeID(*s);
  if (!kb) return discard(kb.error());
  if (auto added = addFileToKnowledge(*s, *kb, id); !added) return discard(added.error());
  // No discard here: the file is attached by now, and a failed check only means that it was not
  // seen in time. Deleting it would take a document out of the knowledge base.
  if (auto seen = verifyFileUploaded(*s, id); !seen) return Fail(seen.error());
  logger::Info("[owui] 上传成功: {} ({}) → {}", rel_path, name, id);
  return UploadResult{id, hash};
}

// Finds a stored file with the same content and attaches it in place of a new upload. The match is
// by hash alone, so the returned ID may belong to a file stored under another name.
util::Result<UploadResult> OWUIClient::reuseFileByHash(const Settings& s, std::string_view rel_path,
                                                       std::string_view hash) {
  if (hash.empty()) return Fail("OWUI duplicate content detected but local hash is empty");
  auto files = list(s);
  if (!files) return Fail(files.error());
  std::string want = util::ToLowerAscii(hash);
  for (const DocInfo& f : *files) {
    // Hex digits may differ in case, so both sides are lowered. A file listed without a hash
    // cannot match, because want is not empty here.
    if (f.id.empty() || util::ToLowerAscii(f.hash) != want) continue;
    auto kb = resolveKnowledgeID(s);
    if (!kb) return Fail(kb.error());
    if (auto added = addFileToKnowledge(s, *kb, f.id); !added) {
      std::string lower = util::ToLowerAscii(added.error().text());
      if (lower.find("already") == std::string::npos && lower.find("exist") == std::string::npos &&
          lower.find("duplicate") == std::string::npos) {
        return Fail(added.error());
      }
    }
    logger::Info("[owui] 复用重复内容文件: {} → {}", rel_path, f.id);
    return UploadResult{f.id, std::string(hash)};
  }
  return Fail(util::Errorf("OWUI duplicate content detected but no reusable file was found for hash {}", hash));
}

// Polls until the server reports an end state or the time is up. A failed request or a code other
// than 200 ends the wait at once, without a retry. The deadline is tested before each request:
// with a 10 s limit, a 3 s poll and instant answers, requests go out at about 0, 3, 6 and 9 s, and
// the time-out is returned at about 12 s.
util::Status OWUIClient::waitFileProcessed(const Settings& s, std::string_view id) const {
  auto deadline = std::chrono::steady_clock::now() + timing_.processing_timeout;
  std::string path = "/api/v1/files/" + http::EscapeComponent(id) + "/process/status";
  while (std::chrono::steady_clock::now() < deadline) {
    auto res = send(s, "GET", path);
    if (!res) return Fail(util::Wrapf(res.error(), "process status request"));
    if (res->status != 200) {
      return Fail(util::Errorf("OWUI process status failed ({}): {}", res->status, res->body));
    }
    json j = json::parse(res->body, nullptr, false);
    // value() throws on anything but an object, so another kind of body is read as an empty
    // status. Empty and unknown states count as still running and are polled again.
    std::string status = j.is_object() ? util::ToLowerAscii(JsonText(j.value("status", json()))) : "";
    if (status == "success" || status == "complete" || status == "completed") return util::Ok();
    if (status == "error" || status == "failed") {
      std::string err = JsonText(j.value("error", json()));
      if (err.empty()) return Fail("OWUI file processing failed");
      return Fail(util::Errorf("OWUI file processing failed: {}", err));
    }
    if (!sleepFor(timing_.processing_poll)) return Fail("process status request: cancelled", util::ErrorKind::kCancelled);
  }
  return Fail(util::Errorf(util::ErrorKind::kTimeout, "OWUI file processing timeout for {}", id));
}

// The answer's body is kept in the error text because reuseFileByHash searches that text to tell
// an existing attachment from a real failure. Duplicate content also gets its own kind, kConflict.
util::Status OWUIClient::addFileToKnowledge(const Settings& s, std::string_view kb, std::string_view id) const {
  json payload = {{"file_id", std::string(id)}};
  auto res = send(s, "POST", "/api/v1/knowledge/" + http::EscapeComponent(kb) + "/file/add", payload.dump(), true);
  if (!res) return Fail(util::Wrapf(res.error(), "knowledge add request"));
  if (StatusOK(res->status)) return util::Ok();
  bool duplicate = util::ToLowerAscii(res->body).find("duplicate content") != std::string::npos;
  return Fail(util::Errorf(duplicate ? util::ErrorKind::kConflict : util::ErrorKind::kOther,
                           "OWUI knowledge add failed ({}): {}", res->status, res->body));
}

util::Status OWUIClient::removeFileFromKnowledge(const Settings& s, std::string_view kb, std::string_view id) const {
  json payload = {{"file_id", std::string(id)}};
  auto res = send(s, "POST", "/api/v1/knowledge/" + http::EscapeComponent(kb) + "/file/remove", payload.dump(), true);
  if (!res) return Fail(res.error());
  if (StatusOK(res->status)) return util::Ok();
  return Fail(util::Errorf("OWUI knowledge remove failed ({}): {}", res->status, res->body));
}

// Looks at least once, even with a zero time-out, because the deadline is tested after the lookup.
// A first miss is not final, as the loop asks again until the deadline.
util::Status OWUIClient::verifyFileUploaded(const Settings& s, std::string_view id) const {
  auto deadline = std::chrono::steady_clock::now() + timing_.verify_timeout;
  std::optional<util::Error> last_error;
  while (true) {
    auto one = getFile(s, id);
    if (one && one->has_value()) return util::Ok();
    // kNotFound as an error means that the server cannot answer for a single file. A file it does
    // not know comes back as an empty optional instead and goes to the last branch.
    if (!one && one.error().Is(util::ErrorKind::kNotFound)) {
      // No route for one file: look for it in the whole listing.
      auto files = list(s);
      if (files) {
        last_error.reset();
        for (const DocInfo& f : *files) {
          if (f.id == id) return util::Ok();
        }
      } else {
        last_error = files.error();
      }
    } else if (!one) {
      last_error = one.error();
    } else {
      // The server answered properly that the file is not there, so an earlier error no longer
      // explains the failure. Only an error from the last attempt reaches the final message.
      last_error.reset();
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!sleepFor(timing_.verify_poll)) break;
  }
  if (last_error) return Fail(util::Wrapf(*last_error, "OWUI upload verify failed for {}", id));
  return Fail(util::Errorf("OWUI upload verify failed: file {} not found in list", id));
}

// ---- Update ----

util::Result<UploadResult> OWUIClient::UpdateKnowledgeFile(std::string_view rel_path, std::string_view file_id) {
  // Replaces the content of an existing file under its ID, so no new upload or attach step is
  // needed. The file is sent as text inside JSON, not as a multipart part.
  auto s = Snapshot();
  if (s->raw_docs.empty()) return Fail("rawDocs path not set");
  std::string id = util::TrimSpaceCopy(file_id);
  if (id.empty()) return Fail("OWUI update requires file_id");
  auto file = filefilter::OpenLibraryFile(s->raw_docs, rel_path);
  if (!file) return Fail(util::Wrapf(file.error(), "read file {}", rel_path));
  std::string content;
  {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(file->fd.get(), buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    if (n < 0) return Fail(util::Errorf(util::ErrorKind::kIO, "read file {}: {}", rel_path, std::strerror(errno)));
  }
  auto hashed = filefilter::FileSHA256(file->path);
  // A failed hash does not stop the update; the result then carries an empty hash.
  std::string hash = hashed ? *hashed : "";
  json payload = {{"content", content}};
  // JSON text must be valid UTF-8 and the default dump throws on a bad byte. With replace, a stray
  // 0xFF in the file goes out as U+FFFD and the update continues.
  std::string body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  auto res = send(*s, "POST", "/api/v1/files/" + http::EscapeComponent(id) + "/data/content/update", std::move(body), true);
  if (!res) return Fail(util::Wrapf(res.error(), "OWUI update request"));
  if (!StatusOK(res->status)) {
    return Fail(util::Errorf("OWUI content update failed ({}): {}", res->status, res->body));
  }
  // The new content was already accepted, so trouble while waiting for the processing is logged
  // and the update still counts as done.
  if (auto done = waitFileProcessed(*s, id); !done) {
    logger::Warn("[owui] 内容更新后处理状态检查失败 {}: {}", id, done.error());
  }
  return UploadResult{id, hash};
}

// ---- Delete ----

util::Status OWUIClient::Delete(std::string_view rel_path, const FindOptions& options) {
  auto s = Snapshot();
  auto id = findDocIDByPath(*s, rel_path, options);
  // Every lookup error, not just a missing document, ends in a warning and Ok, so the caller sees
  // an error only from the delete request itself.
  if (!id) {
    logger::Warn("[owui] 未找到文档 ID，跳过删除: {} ({})", rel_path, id.error());
    return util::Ok();
  }
  return purgeDocument(*s, *id);
}

util::Status OWUIClient::PurgeDocument(std::string_view file_id) {
  auto s = Snapshot();
  return purgeDocument(*s, file_id);
}

// Detaches the file from the knowledge base first, then deletes it. Only the delete decides the
// result: a failed detach is logged, and when no knowledge base can be resolved that step is
// skipped.
util::Status OWUIClient::purgeDocument(const Settings& s, std::string_view id) {
  // With an empty ID the DELETE would go to the bare /api/v1/files/ path, so there is nothing to
  // do.
  if (id.empty()) return util::Ok();
  if (auto kb = resolveKnowledgeID(s)) {
    if (auto removed = removeFileFromKnowledge(s, *kb, id); !removed) {
      logger::Warn("[owui] 知识库移除失败 {}: {}", id, removed.error());
    }
  }
  return deleteByID(s, id);
}

util::Status OWUIClient::DeleteByID(std::string_view file_id) {
  auto s = Snapshot();
  return deleteByID(*s, file_id);
}

// 404 counts as success because the file is gone either way, which lets a caller repeat a delete.
util::Status OWUIClient::deleteByID(const Settings& s, std::string_view id) const {
  auto res = send(s, "DELETE", "/api/v1/files/" + http::EscapeComponent(id));
  if (!res) return Fail(util::Wrapf(res.error(), "delete request"));
  if (res->status == 200 || res->status == 204 || res->status == 404) return util::Ok();
  return Fail(util::Errorf("OWUI delete failed ({}): {}", res->status, res->body));
}

// ---- Finding files ----

util::Result<std::string> OWUIClient::FindDocIDByPath(std::string_view rel_path, const FindOptions& options) {
  auto s = Snapshot();
  return findDocIDByPath(*s, rel_path, options);
}

util::Result<std::string> OWUIClient::findDocIDByPath(const Settings& s, std::string_view rel_path,
                                                      const FindOptions& options) const {
  std::string upload = UploadFilename(rel_path);
  std::string bare = LastElement(rel_path);
  std::string rel(rel_path);
  // Tries the names in order of certainty, each over all files: the upload name, the path as
  // given, then, if allowed, the bare name. The bare name must be unique: for "docs/a.md", two
  // stored files named "a.md" give no match, since nothing tells which one is meant.
  auto pick = [&](const std::vector<DocInfo>& files) -> std::string {
    for (const std::string& want : {upload, rel}) {
      for (const DocInfo& f : files) {
        if (!f.id.empty() && f.filename == want) return f.id;
      }
    }
    if (!options.allow_bare_name || bare == upload) return "";
    std::string found;
    for (const DocInfo& f : files) {
      if (f.id.empty() || f.filename != bare) continue;
      if (!found.empty()) return "";  // not unique
      found = f.id;
    }
    return found;
  };

  std::string id;
  // A listing from the caller is the sole source: a miss in it does not lead to a request. This
  // lets one listing serve many lookups.
  if (options.listing != nullptr) {
    id = pick(*options.listing);
  } else if (auto hits = search(s, "*" + bare)) {
    // One search finds every candidate: each of them ends with the bare name.
    id = pick(*hits);
  } else {
    if (s.api_key.empty()) {
      return Fail("OWUI 未配置：请在「系统配置」填写 owui_api_key（Open WebUI → 账户 → API Keys）");
    }
    auto files = list(s);
    if (!files) return Fail(files.error());
    id = pick(*files);
  }
  // kNotFound tells a document that is absent from a listing that could not be fetched.
  if (id.empty()) return Fail(util::Errorf(util::ErrorKind::kNotFound, "document not found: {}", rel_path));
  return id;
}

// nullopt means that the search could not answer and the caller should use the listing; an empty
// vector is a definite "no such file". filename must not be empty, as substr(1) would throw. The
// first character is left out of the glob test because findDocIDByPath puts its own '*' there.
std::optional<std::vector<DocInfo>> OWUIClient::search(const Settings& s, std::string_view filename) const {
  if (s.api_key.empty()) return std::nullopt;
  // Glob characters in a name would widen the search; such names use the listing.
  if (filename.substr(1).find_first_of("*?[]") != std::string_view::npos) return std::nullopt;
  auto res = send(s, "GET", "/api/v1/files/search?filename=" + http::EscapeComponent(filename));
  if (!res) return std::nullopt;
  // The search route answers 404 for no hits, so the body has to be read to tell that from a
  // server without the route.
  if (res->status == 404 && res->body.find("No files found") != std::string::npos) {
    return std::vector<DocInfo>{};
  }
  if (res->status != 200) return std::nullopt;
  auto page = ParseFileListPage(res->body);
  if (!page) return std::nullopt;
  return std::move(page->items);
}

util::Result<int> OWUIClient::RemoveUnattachedCopies(std::string_view rel_path, std::string_view keep_id) {
  auto s = Snapshot();
  return removeUnattachedCopies(*s, UploadFilename(rel_path), keep_id);
}

// Deletes files stored under exactly this name that are not in the knowledge base, and returns how
// many. Example: of three such files, one is attached and one has keep_id, so one is deleted and
// the result is 1.
util::Result<int> OWUIClient::removeUnattachedCopies(const Settings& s, std::string_view name,
                                                     std::string_view keep_id) {
  std::vector<DocInfo> named;
  if (auto hits = search(s, name)) {
    named = std::move(*hits);
  } else {
    auto files = list(s);
    if (!files) return Fail(files.error());
    named = std::move(*files);
  }
  // The fallback listing holds every file, so the exact name is tested here. An empty keep_id
  // spares nothing, as entries without an ID are dropped anyway.
  std::erase_if(named, [&](const DocInfo& f) { return f.id.empty() || f.filename != name || f.id == keep_id; });
  if (named.empty()) return 0;
  auto attached = listKnowledgeFiles(s);
  // Without the list of attached files nothing may be deleted, because a file in use could not be
  // told from a leftover.
  if (!attached) return Fail(attached.error());
  int removed = 0;
  for (const DocInfo& f : named) {
    bool in_kb = std::any_of(attached->begin(), attached->end(), [&](const DocInfo& a) { return a.id == f.id; });
    if (in_kb) continue;
    // The first failed delete ends the run with its error; files deleted before it stay deleted.
    if (auto gone = deleteByID(s, f.id); !gone) return Fail(gone.error());
    ++removed;
  }
  return removed;
}

util::Result<std::optional<DocInfo>> OWUIClient::FindKnowledgeFileByHash(std::string_view hash) {
  // Goes through the attached files twice: first by the hashes that came with the list, which
  // costs no further request, then with one request for each file listed without a hash. An empty
  // optional means no match.
  auto s = Snapshot();
  auto attached = listKnowledgeFiles(*s);
  if (!attached) return Fail(attached.error());
  std::string want = util::ToLowerAscii(hash);
  for (const DocInfo& f : *attached) {
    if (!f.hash.empty() && util::ToLowerAscii(f.hash) == want) return std::optional<DocInfo>(f);
  }
  // The detail may name files without their hashes: ask for each one.
  for (const DocInfo& f : *attached) {
    if (!f.hash.empty() || f.id.empty()) continue;
    auto one = getFile(*s, f.id);
    // A request that fails for one file counts as no match, and the search goes on with the next.
    if (one && one->has_value() && util::ToLowerAscii((*one)->hash) == want) return *one;
  }
  return std::optional<DocInfo>();
}

// ---- Listing ----

util::Result<std::vector<DocInfo>> OWUIClient::List() {
  auto s = Snapshot();
  return list(*s);
}

// Collects all pages or fails. A later page that cannot be fetched fails the whole call, since
// callers read a file's absence from the list as its absence on the server.
util::Result<std::vector<DocInfo>> OWUIClient::list(const Settings& s) const {
  if (s.api_key.empty()) {
    return Fail("OWUI 未配置：请在「系统配置」填写 owui_api_key（Open WebUI → 账户 → API Keys）");
  }
  auto fetch = [&](int page) -> util::Result<FileListPage> {
    auto res = send(s, "GET", "/api/v1/files/?page=" + std::to_string(page));
    if (!res) return Fail(util::Wrapf(res.error(), "list request"));
    if (res->status != 200) return Fail(util::Errorf("OWUI list failed ({}): {}", res->status, res->body));
    return ParseFileListPage(res->body);
  };
  auto first = fetch(1);
  if (!first) return Fail(first.error());
  std::vector<DocInfo> all = std::move(first->items);
  // A negative total would turn into a huge size_t, so it is taken as 0 and only the first page is
  // used. Example: with a total of 70 and 30 files a page, the loop fetches pages 2 and 3 and
  // stops at 70.
  const size_t total = first->total > 0 ? static_cast<size_t>(first->total) : 0;
  for (int page = 2; !all.empty() && all.size() < total; ++page) {
    auto next = fetch(page);
    if (!next) return Fail(next.error());
    // Ends the loop when the total is higher than what the pages deliver, for instance after a
    // delete in between; otherwise it would not end.
    if (next->items.empty()) break;
    for (DocInfo& d : next->items) all.push_back(std::move(d));
  }
  return all;
}

util::Result<std::optional<DocInfo>> OWUIClient::GetFile(std::string_view file_id) {
  auto s = Snapshot();
  return getFile(*s, file_id);
}

// Has three outcomes: a file, an empty optional when the server does not know the ID, and an
// error. A kNotFound error speaks of the route, not the file, and sends verifyFileUploaded to the
// listing.
util::Result<std::optional<DocInfo>> OWUIClient::getFile(const Settings& s, std::string_view id) const {
  auto res = send(s, "GET", "/api/v1/files/" + http::EscapeComponent(id));
  if (!res) return Fail(util::Wrapf(res.error(), "file request"));
  if (res->status == 200) {
    json j = json::parse(res->body, nullptr, false);
    // A 200 alone proves little, since another handler may answer this path, for instance with a
    // web page. The answer counts only if it names the ID that was asked for.
    if (j.is_object() && JsonText(j.value("id", json())) == id) {
      DocInfo d{std::string(id), JsonText(j.value("filename", json())), JsonText(j.value("hash", json()))};
      return std::optional<DocInfo>(std::move(d));
    }
    return Fail(util::Errorf(util::ErrorKind::kNotFound, "OWUI file route answered another shape"));
  }
  if (res->status == 404) {
    json j = json::parse(res->body, nullptr, false);
    // FastAPI's answer for an unknown route, as opposed to an unknown file.
    if (j.is_object() && JsonText(j.value("detail", json())) == "Not Found") {
      return Fail(util::Errorf(util::ErrorKind::kNotFound, "OWUI has no file route"));
    }
    return std::optional<DocInfo>();
  }
  // 405 means that the path exists for other methods, such as DELETE, but cannot be read with GET.
  if (res->status == 405) return Fail(util::Errorf(util::ErrorKind::kNotFound, "OWUI has no file route"));
  return Fail(util::Errorf("OWUI file request failed ({}): {}", res->status, res->body));
}

// ---- Test upload ----

util::Result<std::string> OWUIClient::TestUpload(std::string_view content, std::string_view filename) {
  // Sends the content from memory, so no library root is needed. It does not wait for processing
  // or attach the file; the caller gets the raw answer, from which the new file's ID can be read.
  auto s = Snapshot();
  if (s->api_key.empty()) return Fail("OWUI_API_KEY 未配置");
  http::MultipartPart part;
  part.name = "file";
  part.data = std::string(content);
  part.filename = std::string(filename);
  auto res = sendMultipart(*s, std::move(part));
  if (!res) return Fail(util::Wrapf(res.error(), "test upload request"));
  if (!StatusOK(res->status)) return Fail(util::Errorf("OWUI test upload failed ({}): {}", res->status, res->body));
  return res->body;
}

}  // namespace lorvane::owui
