// Handlers of the root routes and of the API's auth and viewer routes.
#include <httplib.h>

#include "logger/logger.h"
#include "server/api/response.h"
#include "server/server.h"
#include "server/static_assets.h"
#include "server/viewer.h"

namespace lorvane::server {
namespace {

constexpr char kSuperusers[] = "_superusers";
constexpr char kPlainText[] = "text/plain; charset=utf-8";

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A JSON text field that may be absent or null; false for any other type.
bool ReadTextField(const nlohmann::json& body, const char* key, std::string* out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

void AnswerToken(const TokenSecret& secret, const recordbase::Record& account, httplib::Response& res) {
  auto token = BuildAuthTokenResponse(secret, account.Id(), account.GetString("email"));
  if (!token) {
    logger::Error("[auth] 生成令牌失败: {}", token.error());
    api::Error(res, 500, "生成令牌失败");
    return;
  }
  api::Success(res, std::move(*token));
}

}  // namespace

void Server::handlePage(const httplib::Request&, httplib::Response& res) {
  auto page = FindStaticFile("index.html");
  if (!page) {
    res.status = 500;
    res.set_content("page not found", kPlainText);
    return;
  }
  res.status = 200;
  res.set_content(page->data(), page->size(), "text/html; charset=utf-8");
}

void Server::handleAssetFile(const httplib::Request& req, httplib::Response& res) {
  std::string param = req.matches.size() > 1 ? req.matches[1].str() : "";
  std::string_view name = LastPathElement(param);
  auto file = name.empty() ? std::nullopt : FindStaticFile(name);
  if (!file) {
    res.status = 404;
    res.set_content("not found", kPlainText);
    return;
  }
  res.status = 200;
  res.set_content(file->data(), file->size(), std::string(AssetContentType(name)));
}

void Server::handleRBRedirect(const httplib::Request&, httplib::Response& res) {
  res.set_redirect("/rb/_/", 307);
}

void Server::handleRBProxy(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader* reader) {
  RawTarget target = SplitRawTarget(req);
  rb_proxy_.Forward(req, res, reader, RewriteRBPath(target.path) + target.query);
}

void Server::handleRBAPIProxy(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader) {
  RawTarget target = SplitRawTarget(req);
  rb_proxy_.Forward(req, res, reader, RewriteRBAPIPath(target.path) + target.query);
}

void Server::handleLogin(const httplib::Request& req, httplib::Response& res) {
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  std::string email, password;
  if (!body.is_object() || !ReadTextField(body, "email", &email) ||
      !ReadTextField(body, "password", &password)) {
    api::Error(res, 400, "请求参数错误");
    return;
  }
  auto account = store_.App().FindAuthRecordByEmail(kSuperusers, email);
  if (!account) {
    if (!account.error().Is(util::ErrorKind::kNotFound)) {
      logger::Warn("[auth] 查找超管失败: {}", account.error());
    }
    api::Error(res, 401, "邮箱或密码错误");
    return;
  }
  if (!account->ValidatePassword(password)) {
    api::Error(res, 401, "邮箱或密码错误");
    return;
  }
  AnswerToken(jwt_secret_, *account, res);
}

void Server::handleAuthRefresh(const httplib::Request& req, httplib::Response& res) {
  auto claims = ParseAndValidateAdminToken(
      jwt_secret_, BearerTokenFromHeader(req.get_header_value("Authorization")), UnixNow());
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

void Server::handleViewer(const httplib::Request& req, httplib::Response& res) {
  ViewerTarget target = ParseViewerTarget(req.matches.size() > 1 ? req.matches[1].str() : "");
  auto content = ReadLibraryFile(raw_docs_path_, target.rel_path);
  if (!content) {
    if (content.error().Is(util::ErrorKind::kUnauthorized)) {
      api::Error(res, 403, "access denied");
    } else {
      api::Error(res, 404, "file not found");
    }
    return;
  }
  if (target.raw) {
    res.status = 200;
    res.set_content(std::move(*content), kPlainText);
    return;
  }
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["path"] = target.rel_path;
  data["content"] = std::move(*content);
  data["type"] = std::string(ViewerContentType(target.rel_path));
  api::Success(res, std::move(data));
}

}  // namespace lorvane::server
