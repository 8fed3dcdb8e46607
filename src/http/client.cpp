/*
 * Sends single HTTP or HTTPS requests through libcurl and returns the answer or an error with its
 * secrets removed. A call to Do validates the request, borrows a session from the shared pool,
 * sets its options and drives the transfer until it ends or a stop signal is raised. Callbacks
 * collect headers and body in a Transfer on the call's stack and enforce the size limits. The
 * session then goes back to the pool, where its open connections wait for the next call.
 * Certificate files are read once at construction, and a problem with them fails each later call.
 */
#include "http/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <curl/curl.h>

#include "http/redact.h"
#include "util/duration.h"
#include "util/strings.h"

namespace lorvane::http {

using util::ErrorKind;

namespace {

// How soon a raised stop signal ends a call that waits for the network.
constexpr long kStopPollMs = 20;
// Used when there is no stop signal to watch. Network activity ends the wait earlier, so this
// doesn't slow a transfer.
constexpr long kIdlePollMs = 1000;
// Sessions returned beyond this number are destroyed, and their open connections with them.
constexpr size_t kMaxIdleSessions = 4;
// Limit for the header bytes of one call, summed over all its header blocks.
constexpr size_t kMaxHeaderBytes = 256 * 1024;
constexpr std::string_view kPEMBegin = "-----BEGIN CERTIFICATE-----";

// libcurl's global setup must run before any handle exists; call_once keeps clients built on
// several threads from running it twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::ToLowerAscii(a) == util::ToLowerAscii(b);
}

// The characters HTTP allows in a method or header name. Setting bit 0x20 folds capitals onto
// small letters: 'A' (0x41) becomes 'a' (0x61).
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

// True when s holds CR, LF or NUL, which would let a value end its line.
bool BreaksLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Counts the space as well, because a raw space would end the URL within the request line. The
// unsigned cast lets bytes from 0x80 up pass.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

// One multi handle with one easy handle. The multi handle keeps the
// connection cache, so a reused session reuses a kept-alive connection.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Either handle may come back null; Take checks both before handing the session out.
  Session() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Session() {
    // The easy handle goes first, while the multi handle with its connections still exists.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// What the callbacks of one transfer write to.
struct Transfer {
  ClientResponse response;
  size_t max_body = 0;
  // Not reset when a new header block starts, so a server can't get past the limit by sending many
  // interim answers.
  size_t header_bytes = 0;
  // libcurl reports both limits as the same write error; these flags let Describe tell them apart.
  bool body_too_large = false;
  bool headers_too_large = false;
  const util::StopSignal* stop = nullptr;
};

// Takes a chunk whole or not at all. With max_body 10 and 8 bytes stored, 2 more fit but 3 are
// refused. Returning 0 for a non-empty chunk makes libcurl stop with CURLE_WRITE_ERROR.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * n;
  if (t->response.body.size() + bytes > t->max_body) {
    t->body_too_large = true;
    return 0;
  }
  t->response.body.append(data, bytes);
  return bytes;
}

// libcurl passes one complete header line per call, so each line can be split on its own.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * n;
  t->header_bytes += bytes;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, bytes);
  // A new status line (after "100 Continue") starts a new header block.
  if (line.starts_with("HTTP/")) {
    // Only the headers of the final answer are kept.
    t->response.headers.clear();
    return bytes;
  }
  // Splits at the first colon, so a value may contain others. The blank line that ends the block
  // has none and is skipped.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  t->response.headers.emplace_back(util::TrimSpaceCopy(line.substr(0, colon)),
                                   util::TrimSpaceCopy(line.substr(colon + 1)));
  return bytes;
}

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. This catches a
// stop raised inside curl_multi_perform; the loop in Do checks between its rounds.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop != nullptr && t->stop->Raised() ? 1 : 0;
}

// Checks for a certificate marker so that a wrong file is reported by name here, not later as a
// failed TLS handshake.
util::Result<std::string> ReadPEMFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Fail(util::Errorf(ErrorKind::kInvalid, "read {} {}: {}", what, path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  std::string pem = std::move(text).str();
  if (pem.find(kPEMBegin) == std::string::npos) {
    return util::Fail(util::Errorf(ErrorKind::kInvalid, "{} {} holds no PEM certificate", what, path));
  }
  return pem;
}

// libcurl's built-in CA bundle, or "" when it was built without one.
std::string BuiltInCAFile() {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return "";
  char* path = nullptr;
  std::string out;
  // The path belongs to the handle, so it is copied before the cleanup.
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) out = path;
  curl_easy_cleanup(easy);
  return out;
}

// Never below 1, because libcurl takes 0 as no limit for the whole call and as its own default for
// connecting.
long Millis(std::chrono::milliseconds d) { return static_cast<long>(std::max<int64_t>(1, d.count())); }

struct Failure {
  ErrorKind kind;
  std::string what;
};

// Maps a libcurl result to an error kind and a short text. It has to run before the easy handle is
// reset, since two cases ask the handle for details.
Failure Describe(CURLcode rc, CURL* easy, const Transfer& t, std::chrono::milliseconds total,
                 std::chrono::milliseconds connect) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return {ErrorKind::kIO, "cannot resolve host"};
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      return {ErrorKind::kIO, os_errno == ECONNREFUSED ? "connection refused" : "connection failed"};
    }
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected_us = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_us);
      // A connect time still at 0 is taken to mean that the connect limit ran out; otherwise the
      // whole call took too long.
      if (connected_us == 0) {
        return {ErrorKind::kTimeout, "no connection within " + util::FormatDuration(connect)};
      }
      return {ErrorKind::kTimeout, "no complete answer within " + util::FormatDuration(total)};
    }
    case CURLE_ABORTED_BY_CALLBACK: return {ErrorKind::kCancelled, "request cancelled"};
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      // Both codes come from the limits: a callback refused data, or the announced length was
      // above the maximum. The header flag is tested first, and what remains is the body.
      if (t.headers_too_large) return {ErrorKind::kIO, fmt::format("answer headers larger than {} bytes", kMaxHeaderBytes)};
      return {ErrorKind::kIO, fmt::format("answer body larger than {} bytes", t.max_body)};
    case CURLE_PEER_FAILED_VERIFICATION: return {ErrorKind::kIO, "TLS verification of the server failed"};
    case CURLE_SSL_CONNECT_ERROR: return {ErrorKind::kIO, "TLS handshake failed"};
    case CURLE_SSL_CACERT_BADFILE: return {ErrorKind::kInvalid, "cannot load the CA certificates"};
    case CURLE_SEND_ERROR: return {ErrorKind::kIO, "sending the request failed"};
    case CURLE_RECV_ERROR: return {ErrorKind::kIO, "receiving the answer failed"};
    case CURLE_GOT_NOTHING: return {ErrorKind::kIO, "server closed the connection without an answer"};
    case CURLE_PARTIAL_FILE: return {ErrorKind::kIO, "answer cut short"};
    case CURLE_READ_ERROR: return {ErrorKind::kIO, "reading the upload failed"};
    case CURLE_URL_MALFORMAT: return {ErrorKind::kInvalid, "malformed URL"};
    case CURLE_UNSUPPORTED_PROTOCOL: return {ErrorKind::kInvalid, "unsupported URL scheme"};
    default: return {ErrorKind::kIO, curl_easy_strerror(rc)};
  }
}

// The secrets of one call: the request's own, the values of the
// credential headers (and the credential after an Authorization scheme),
// and the password of userinfo in the URL.
std::vector<std::string> SecretsOf(const ClientRequest& request) {
  // Collects the texts that Do then strikes out of its error messages.
  std::vector<std::string> out;
  for (const std::string& s : request.secrets) {
    if (!s.empty()) out.push_back(s);
  }
  for (const auto& [name, value] : request.headers) {
    if (!EqualFold(name, "Authorization") && !EqualFold(name, "X-API-Key") && !EqualFold(name, "Cookie") &&
        !EqualFold(name, "Proxy-Authorization")) {
      continue;
    }
    std::string_view v = util::TrimSpace(value);
    if (v.empty()) continue;
    out.emplace_back(v);
    // "Bearer abc" is listed both whole and as "abc", so the credential is also found where it
    // appears without its scheme.
    if (size_t space = v.find(' '); space != std::string_view::npos) {
      std::string_view credential = util::TrimSpace(v.substr(space + 1));
      if (!credential.empty()) out.emplace_back(credential);
    }
  }
  std::string_view url = request.url;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (size_t colon = userinfo.find(':'); colon != std::string_view::npos && colon + 1 < userinfo.size()) {
        out.emplace_back(userinfo.substr(colon + 1));
      }
    }
  }
  return out;
}

// Checks that path names a regular file this process can open.
util::Status CheckUploadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(util::Errorf(ErrorKind::kInvalid, "open upload file {}: {}", path, std::strerror(errno)));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the answer is about the very file that was
  // opened.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return util::Fail(util::Errorf(ErrorKind::kInvalid, "upload file {} is not a regular file", path));
  return {};
}

}  // namespace

// What the calls of a client share. mu guards idle alone; the certificate fields are set in the
// Client constructor and only read afterwards.
struct Client::State {
  std::mutex mu;
  std::vector<std::unique_ptr<Session>> idle;
  std::optional<util::Error> ca_error;
  std::string ca_blob;  // the system store and the extra file, when an extra file is set
  std::string ca_file;  // a bundle used as it is, when only system_ca_file is set

  // Hands out the session returned last, whose connections have been idle for the shortest time.
  // Without an idle one it creates a new session outside the lock, and returns null if libcurl
  // can't make its handles.
  std::unique_ptr<Session> Take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        std::unique_ptr<Session> s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Session>();
    if (s->multi == nullptr || s->easy == nullptr) return nullptr;
    return s;
  }

  // When the pool is full, the session is simply destroyed as s goes out of scope.
  void Give(std::unique_ptr<Session> s) {
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kMaxIdleSessions) idle.push_back(std::move(s));
  }
};

// Returns the first match, ignoring case. An absent header and an empty one both give "".
std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

// Settles which certificates to use. Without an extra file it is the configured bundle, or
// libcurl's default when there is none; with one, the system bundle and the extra file are joined
// in ca_blob. Errors are kept in ca_error, which Ready returns and Do reports.
Client::Client(ClientOptions options) : options_(std::move(options)), state_(std::make_shared<State>()) {
  GlobalInit();
  if (options_.ca_file.empty()) {
    if (!options_.system_ca_file.empty()) {
      auto system = ReadPEMFile(options_.system_ca_file, "CA bundle");
      if (system) {
        // The read above only tests the file; libcurl gets the path and loads it itself.
        state_->ca_file = options_.system_ca_file;
      } else {
        state_->ca_error = system.error();
      }
    }
    return;
  }
  auto extra = ReadPEMFile(options_.ca_file, "CA file");
  if (!extra) {
    state_->ca_error = extra.error();
    return;
  }
  // A blob replaces libcurl's default bundle, so the system certificates have to be added by hand.
  // Without them, only servers signed under the extra file would pass.
  std::string system_path = options_.system_ca_file.empty() ? BuiltInCAFile() : options_.system_ca_file;
  if (!system_path.empty()) {
    auto system = ReadPEMFile(system_path, "CA bundle");
    if (system) {
      // The line break keeps the last line of one file apart from the first line of the next.
      state_->ca_blob = std::move(*system) + "\n";
    } else if (!options_.system_ca_file.empty()) {
      // A bundle named in the options must be readable. If libcurl's built-in path can't be read,
      // the extra file is used alone.
      state_->ca_error = system.error();
      return;
    }
  }
  state_->ca_blob += *extra;
}

util::Status Client::Ready() const {
  if (state_->ca_error) return util::Fail(*state_->ca_error);
  return {};
}

// Nothing is borrowed or sent until the request has passed all checks. A status such as 404 or 500
// is a normal result here; errors stand for calls without a complete answer.
util::Result<ClientResponse> Client::Do(const ClientRequest& request, const util::StopSignal* stop) const {
  std::vector<std::string> secrets = SecretsOf(request);
  std::chrono::milliseconds total = request.total_timeout.value_or(options_.total_timeout);
  // A spent time budget becomes 1 ms, so the call fails quickly instead of running without a
  // limit.
  if (total.count() <= 0) total = std::chrono::milliseconds(1);
  // Connecting can't outlast the call: 10 s to connect with 3 s in total gives 3 s.
  std::chrono::milliseconds connect = std::min(options_.connect_timeout, total);
  if (connect.count() <= 0) connect = total;

  std::string context = RedactSecrets(fmt::format("{} {}", request.method, RedactURL(request.url)), secrets);
  // Every failure below is built here, so both the request line and the detail have their secrets
  // removed. The detail needs it too, as libcurl's own text may quote parts of the request.
  auto fail = [&](ErrorKind kind, std::string_view what) -> util::Result<ClientResponse> {
    return util::Fail(util::Error::Wrap(context, util::Error(RedactSecrets(what, secrets), kind)));
  };

  if (state_->ca_error) return fail(ErrorKind::kInvalid, state_->ca_error->text());
  if (!IsToken(request.method)) return fail(ErrorKind::kInvalid, "malformed method");
  std::string scheme = util::ToLowerAscii(std::string_view(request.url).substr(0, request.url.find("://")));
  if (request.url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
    return fail(ErrorKind::kInvalid, "URL must start with http:// or https://");
  }
  if (HasControl(request.url)) return fail(ErrorKind::kInvalid, "URL holds white space or control characters");

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || BreaksLine(value)) return fail(ErrorKind::kInvalid, "malformed header " + name);
    has_expect = has_expect || EqualFold(name, "Expect");
    // libcurl sends "Name;" as a header with an empty value, whereas "Name:" would remove the
    // header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return fail(ErrorKind::kOther, "out of memory");
    (void)header_list.release();
    // On success the append returns the head of the whole list, often the same pointer, so the old
    // ownership is released before the new one is set; a plain reset would free the list in use.
    // On failure the old list stays owned and is freed.
    header_list.reset(next);
  }
  // Waiting for "100 Continue" costs a second with servers that never send it.
  if (!has_expect) {
    // A name with nothing after the colon tells libcurl to leave out the header it would add
    // itself.
    curl_slist* next = curl_slist_append(header_list.get(), "Expect:");
    if (next == nullptr) return fail(ErrorKind::kOther, "out of memory");
    (void)header_list.release();
    header_list.reset(next);
  }

  for (const MultipartPart& part : request.multipart) {
    // These three end up in the header lines of the part, where a line break would start a further
    // header.
    if (BreaksLine(part.name) || BreaksLine(part.filename) || BreaksLine(part.content_type)) {
      return fail(ErrorKind::kInvalid, "malformed multipart part " + part.name);
    }
    if (!part.file_path.empty()) {
      if (auto ok = CheckUploadFile(part.file_path); !ok) return fail(ok.error().kind(), ok.error().text());
    }
  }
  if (stop != nullptr && stop->Raised()) return fail(ErrorKind::kCancelled, "request cancelled");

  std::unique_ptr<Session> session = state_->Take();
  if (!session) return fail(ErrorKind::kOther, "cannot create a libcurl handle");
  CURL* easy = session->easy;
  // Clears the options of the previous call. The open connections live in the multi handle and
  // stay.
  curl_easy_reset(easy);

  Transfer t;
  t.max_body = options_.max_response_bytes;
  t.stop = stop;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Keeps libcurl from using signals for its time-outs, which wouldn't work with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned to the caller like any other answer, so the request's headers aren't
  // passed on to another address.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string turns proxies off, including those set in the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Millis(total));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(connect));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, options_.reuse_connections ? 0L : 1L);
  // Only a reused connection is ever retried by libcurl; a fresh one never is.
  const bool repeatable = request.method != "POST" && request.method != "PATCH";
  // A POST or PATCH gets a new connection: a retry after a kept-alive one turned out dead could
  // make the server act twice.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, repeatable ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!state_->ca_blob.empty()) {
    // NOCOPY leaves the bytes in State, which must not change or go away during the transfer.
    curl_blob blob{state_->ca_blob.data(), state_->ca_blob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!state_->ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, state_->ca_file.c_str());
  }
  // Drops libcurl's default certificate folder, so that it adds nothing to the configured bundle.
  if (!options_.system_ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  // Stops early when the announced length is too big; OnBody covers answers that announce none.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_response_bytes));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "lorvane");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  const std::string& method = request.method;
  if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(easy));
    for (const MultipartPart& part : request.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (!part.file_path.empty()) {
        // libcurl reads the file during the transfer and takes its base name as the file name. An
        // explicit filename therefore has to be set afterwards.
        curl_mime_filedata(p, part.file_path.c_str());
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
    // A body makes libcurl send POST; for other methods only the word in the request line is
    // replaced.
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells libcurl to expect no body, which a mere change of the method name would not do. A body
    // given with HEAD isn't sent.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // The explicit size allows NUL bytes in the body and makes an empty POST announce a length of
    // 0. libcurl keeps only the pointer, so request.body must outlive the transfer.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = CURLE_OK;
  bool finished = false;
  bool cancelled = false;
  CURLMcode mc = curl_multi_add_handle(session->multi, easy);
  // Each round moves the transfer on, collects its result if there is one, checks the stop signal
  // and then waits for the network. A libcurl error in any step ends the loop through mc.
  while (mc == CURLM_OK) {
    int running = 0;
    mc = curl_multi_perform(session->multi, &running);
    if (mc != CURLM_OK) break;
    int queued = 0;
    // The transfer's result comes only through this message; a finished transfer is not visible in
    // the return value of curl_multi_perform.
    while (CURLMsg* msg = curl_multi_info_read(session->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (stop != nullptr && stop->Raised()) {
      cancelled = true;
      break;
    }
    mc = curl_multi_poll(session->multi, nullptr, 0, stop != nullptr ? kStopPollMs : kIdlePollMs, nullptr);
  }
  // The easy handle has to leave the multi handle before it is reset, and on a cancelled call this
  // also ends the unfinished transfer. The status can still be read afterwards.
  curl_multi_remove_handle(session->multi, easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);

  // Evaluated before the reset below, because it still needs the handle and errbuf. Cancellation
  // comes first: rc is then still CURLE_OK and would look like success.
  util::Result<ClientResponse> out = [&]() -> util::Result<ClientResponse> {
    if (cancelled) return fail(ErrorKind::kCancelled, "request cancelled");
    if (mc != CURLM_OK) return fail(ErrorKind::kIO, curl_multi_strerror(mc));
    if (!finished) return fail(ErrorKind::kIO, "transfer ended without a result");
    if (rc != CURLE_OK) {
      Failure f = Describe(rc, easy, t, total, connect);
      // An abort without a raised stop signal wasn't asked for by the caller, so it isn't reported
      // as a cancellation.
      if (rc == CURLE_ABORTED_BY_CALLBACK && (stop == nullptr || !stop->Raised())) f.kind = ErrorKind::kIO;
      std::string detail(errbuf);
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      // Adds libcurl's own detail in brackets, unless it is empty, repeats the text or only says
      // that a callback aborted.
      if (!detail.empty() && detail != f.what && rc != CURLE_ABORTED_BY_CALLBACK) f.what += " (" + detail + ")";
      return fail(f.kind, f.what);
    }
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }();
  // The handle points at this frame's buffers; drop them before reuse.
  curl_easy_reset(easy);
  // A session goes back after a failed call too; the resets leave nothing of the old request in
  // it.
  state_->Give(std::move(session));
  return out;
}

}  // namespace lorvane::http
