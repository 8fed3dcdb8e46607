// Handlers of the root routes and of the API's auth and viewer routes.
#include <unistd.h>

#include <cerrno>

#include "http/json_body.h"
#include "logger/logger.h"
#include "server/api/response.h"
#include "server/server.h"
#include "server/static_assets.h"
#include "server/viewer.h"
#include "util/crypto.h"

namespace lorvane::server {
namespace {

// Login, refresh and the live-account check all look in this one collection, so an account must be
// found there to get a token or keep it.
constexpr char kSuperusers[] = "_superusers";
constexpr char kPlainText[] = "text/plain; charset=utf-8";
// The console loads its scripts and styles from "/assets/" only; the
// viewer's Markdown may show images inline as data URLs.
constexpr char kConsolePolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A JSON text field that may be absent or null; false for any other type.
bool ReadTextField(const nlohmann::json& body, const char* key, std::string* out) {
  auto it = body.find(key);
  // Leaves out as it was and still reports success, so a login body without "email" goes on with
  // an empty email and ends as a failed login, not as a bad request.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Last step of both login and refresh. The token is built from the stored record, not from what
// the client sent. On failure the cause goes to the log only, and the client gets a general
// message with status 500.
void AnswerToken(const TokenSecret& secret, const recordbase::Record& account, http::Response& res) {
  auto token = BuildAuthTokenResponse(secret, account.Id(), account.GetString("email"));
  if (!token) {
    logger::Error("[auth] 生成令牌失败: {}", token.error());
    api::Error(res, 500, "生成令牌失败");
    return;
  }
  api::Success(res, std::move(*token));
}

// These headers stop the browser from guessing content types, from showing the page in a frame and
// from sending a Referer.
void SetBrowserHardening(http::Response& res) {
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("X-Frame-Options", "DENY");
  res.SetHeader("Referrer-Policy", "no-referrer");
}

}  // namespace

void Server::handlePage(const http::Request&, http::Response& res) {
  auto page = FindStaticFile("index.html");
  if (!page) {
    res.status = 500;
    res.SetContent("page not found", kPlainText);
    return;
  }
  res.status = 200;
  res.SetStaticContent(*page, "text/html; charset=utf-8");
  res.SetHeader("Content-Security-Policy", kConsolePolicy);
  SetBrowserHardening(res);
}

// Looks up only the last element of the requested path, so directories in the request play no part
// in the lookup. The parameter is kept in a local string because name is only a view and must not
// outlive its text.
void Server::handleAssetFile(const http::Request& req, http::Response& res) {
  std::string param = req.ParamAt(0);
  std::string_view name = LastPathElement(param);
  auto file = name.empty() ? std::nullopt : FindStaticFile(name);
  if (!file) {
    res.status = 404;
    res.SetContent("not found", kPlainText);
    return;
  }
  res.status = 200;
  res.SetStaticContent(*file, AssetContentType(name));
  res.SetHeader("X-Content-Type-Options", "nosniff");
}

// Status 307 makes the client repeat the request with the same method and body.
void Server::handleRBRedirect(const http::Request&, http::Response& res) { res.Redirect("/rb/_/", 307); }

// Path and query are taken in raw form and joined as they are: no "?" is added here, so RawQuery
// has to bring its own.
void Server::handleRBProxy(const http::Request& req, http::Response& res) {
  rb_proxy_.Forward(req, res, RewriteRBPath(req.RawPath()) + std::string(req.RawQuery()));
}

void Server::handleRBAPIProxy(const http::Request& req, http::Response& res) {
  rb_proxy_.Forward(req, res, RewriteRBAPIPath(req.RawPath()) + std::string(req.RawQuery()));
}

// Runs a password check against a decoy record, so that a login with an unknown email does about
// the same work as one with a known email. The decoy gets a random password on first use, and
// call_once lets several login threads share the one record. The result is dropped because it must
// never let anyone in.
void Server::spendPasswordCheck(std::string_view password) {
  std::call_once(decoy_once_, [this] {
    auto record = store_.App().NewRecord(kSuperusers);
    if (!record) return;
    record->SetPassword(util::RandomHex(16));
    decoy_ = std::move(*record);
  });
  if (decoy_) (void)decoy_->ValidatePassword(password);
}

// Checks the client's failure count before it parses or looks up anything. A malformed body is
// answered with 400 and does not count as a failed login; a wrong password or an account that is
// not found does.
void Server::handleLogin(const http::Request& req, http::Response& res) {
  const std::string& client = req.remote_addr;
  if (!login_limiter_.Allowed(client)) {
    api::Error(res, 429, "登录失败次数过多，请稍后再试");
    return;
  }
  auto body = http::ParseJsonObject(req.body, http::kSmallJsonBytes);
  std::string email, password;
  if (!body || !ReadTextField(*body, "email", &email) || !ReadTextField(*body, "password", &password)) {
    api::Error(res, 400, "请求参数错误");
    return;
  }
  auto account = store_.App().FindAuthRecordByEmail(kSuperusers, email);
  bool ok = false;
  if (account) {
    ok = account->ValidatePassword(password);
  } else {
    // An unknown email is an everyday event and is not logged; other lookup errors are. The client
    // sees the same 401 either way.
    if (!account.error().Is(util::ErrorKind::kNotFound)) {
      logger::Warn("[auth] 查找超管失败: {}", account.error());
    }
    spendPasswordCheck(password);
  }
  // ok can be true only when account holds a record, which is what makes the dereference in the
  // final AnswerToken valid.
  if (!ok) {
    login_limiter_.Failed(client);
    api::Error(res, 401, "邮箱或密码错误");
    return;
  }
  login_limiter_.Succeeded(client);
  AnswerToken(jwt_secret_, *account, res);
}

// Trades a still valid token for a new one. The account is read again from the store, so a deleted
// account cannot refresh, and the new token carries the email as stored now.
void Server::handleAuthRefresh(const http::Request& req, http::Response& res) {
  auto claims = ParseAndValidateAdminToken(jwt_secret_, BearerTokenFromHeader(req.Header("Authorization")),
                                           UnixNow());
  if (!claims) {
    api::Error(res, 401, "invalid authorization token");
    return;
  }
  std::string id = AdminIdFromClaims(*claims);
  if (id.empty()) {
    api::Error(res, 401, "invalid authorization token");
    return;
  }
  auto account = store_.App().FindRecordById(kSuperusers, id);
  if (!account) {
    api::Error(res, 401, "用户不存在或已失效");
    return;
  }
  AnswerToken(jwt_secret_, *account, res);
}

// Installs a check that holds only while the id still names a superuser whose email equals the one
// given, so deleting the account or changing its email makes it fail. The callback keeps a bare
// pointer to the store, which must therefore outlive its use.
void Server::RequireLiveAccounts() {
  store::Store* st = &store_;
  jwt_secret_.SetAccountCheck([st](std::string_view id, std::string_view email) {
    if (id.empty()) return false;
    auto account = st->App().FindRecordById(kSuperusers, id);
    return account && account->GetString("email") == email;
  });
}

// Answers with the file itself in raw mode, else with JSON holding its path, text and content
// type. Only the JSON form loads the file into memory, so only that form has a size limit.
void Server::handleViewer(const http::Request& req, http::Response& res) {
  ViewerTarget target = ParseViewerTarget(req.ParamAt(0));
  auto file = OpenLibraryFile(raw_docs_path_, target.rel_path);
  if (!file) {
    if (file.error().Is(util::ErrorKind::kUnauthorized)) {
      api::Error(res, 403, "access denied");
    } else {
      api::Error(res, 404, "file not found");
    }
    return;
  }
  if (target.raw) {
    // Sent from the file by the server, never held in memory.
    res.status = 200;
    res.SetHeader("Content-Type", kPlainText);
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.file = std::move(*file);
    return;
  }
  // Checked before reserve, so an oversized file never causes a large allocation.
  if ((*file)->size() > kMaxViewerFileBytes) {
    api::Error(res, 413, "file too large to view (limit 32 MiB); open it in raw mode");
    return;
  }
  std::string content;
  content.reserve(static_cast<size_t>((*file)->size()));
  char buf[65536];
  // The file may grow after the size check, so the loop keeps its own bound. It stops at the first
  // read that passes the limit, and content thus holds at most the limit plus one 65536-byte
  // buffer. A file of exactly the limit gets one more read, which returns 0, and is served.
  while (content.size() <= kMaxViewerFileBytes) {
    ssize_t n = ::read((*file)->fd(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived; the same read is tried again.
      if (errno == EINTR) continue;
      api::Error(res, 404, "file not found");
      return;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  if (content.size() > kMaxViewerFileBytes) {
    api::Error(res, 413, "file too large to view (limit 32 MiB); open it in raw mode");
    return;
  }
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["path"] = target.rel_path;
  data["content"] = std::move(content);
  data["type"] = std::string(ViewerContentType(target.rel_path));
  api::Success(res, std::move(data));
}

}  // namespace lorvane::server
