/*
 * Runs the Open WebUI operations and turns each outcome into an OpsAnswer, which Answer writes to
 * the response. The reconcile and diff handlers check for the worker and then its key, and run
 * within the request; the clear-all handler passes the work to the background runner. The sandbox
 * handler parses its own body and needs no configured key to be called.
 */
#include "server/ops_owui.h"

#include <optional>

#include "http/json_body.h"
#include "logger/logger.h"
#include "server/api/response.h"
#include "worker/worker.h"

namespace lorvane::server {
namespace {

constexpr char kNoWorker[] = "Worker 未初始化";
constexpr char kNoKeyFull[] = "OWUI 未配置：请在「系统配置」填写 owui_api_key（Open WebUI → 账户 → API Keys），保存后立即生效";
constexpr char kNoKey[] = "OWUI 未配置：请在「系统配置」填写 owui_api_key";
constexpr char kClearStarted[] = "OWUI 同步目录已启动，正在后台立即清理并上传文件；请稍后刷新 OWUI 或查看异常告警。";
// 8 * 1024 * 1024 = 8388608 bytes, used both as the route's body limit and by the parser, so the
// two agree.
constexpr size_t kSandboxMaxBody = 8 * 1024 * 1024;

OpsAnswer Fail(int code, std::string message) { return OpsAnswer{code, {}, std::move(message)}; }

void Answer(http::Response& res, const OpsAnswer& a) {
  if (a.code != 200) return api::Error(res, a.code, a.message);
  api::Success(res, a.data);
}

}  // namespace

OpsAnswer OpsOWUICommitFull(const OWUIOpsDeps& deps) {
  if (deps.worker == nullptr) return Fail(503, kNoWorker);
  if (!deps.worker->OWUIKeyConfigured()) return Fail(400, kNoKeyFull);
  auto r = deps.worker->RunOWUIFullReconcile(deps.raw_docs_path);
  if (!r) return Fail(500, r.error().text());
  return OpsAnswer{200, r->ToJson(), ""};
}

OpsAnswer OpsOWUICommitDiff(const OWUIOpsDeps& deps) {
  if (deps.worker == nullptr) return Fail(503, kNoWorker);
  if (!deps.worker->OWUIKeyConfigured()) return Fail(400, kNoKey);
  auto r = deps.worker->RunOWUIDiffSync();
  if (!r) return Fail(500, r.error().text());
  return OpsAnswer{200, r->ToJson(), ""};
}

OpsAnswer OpsOWUIClearAll(const OWUIOpsDeps& deps) {
  if (deps.worker == nullptr) return Fail(503, kNoWorker);
  if (!deps.worker->OWUIKeyConfigured()) return Fail(400, kNoKey);
  // A missing runner gets the same answer as a missing worker.
  if (deps.background == nullptr) return Fail(503, kNoWorker);
  // Nothing is read back from this call, so the 200 below says nothing about how the run ends.
  deps.background->StartClearAll(*deps.worker, deps.raw_docs_path);
  return OpsAnswer{200, nlohmann::ordered_json{{"started", true}, {"message", kClearStarted}}, ""};
}

OpsAnswer SandboxOWUI(const OWUIOpsDeps& deps, std::string_view body) {
  auto parsed = http::ParseJsonObject(body, kSandboxMaxBody);
  if (!parsed) return Fail(400, "invalid request");
  const nlohmann::json& j = *parsed;
  // Separates absent from wrong: a missing or null key gives "", a string gives itself, and any
  // other type gives nullopt. So {"content": "hi"} passes with an empty filename, while
  // {"filename": 5} is answered with 400.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto content = text("content");
  auto filename = text("filename");
  if (!content || !filename) return Fail(400, "invalid request");
  if (deps.worker == nullptr) return Fail(500, "worker not initialized");
  auto r = deps.worker->TestOWUIUpload(*content, *filename);
  // A failed upload is a result of the test, not of the request, so it keeps code 200 and puts the
  // error into the data.
  if (!r) return OpsAnswer{200, nlohmann::ordered_json{{"result", "failed"}, {"error", r.error().text()}}, ""};
  return OpsAnswer{200, nlohmann::ordered_json{{"result", "success"}, {"data", *r}}, ""};
}

void RegisterOWUIOpsRoutes(AuthedRouter& api, OWUIOpsDeps deps) {
  auto d = std::make_shared<const OWUIOpsDeps>(std::move(deps));
  api.Post("/ops/owui/commit-full",
           [d](const http::Request&, http::Response& res) { Answer(res, OpsOWUICommitFull(*d)); })
      .Post("/ops/owui/commit-diff",
            [d](const http::Request&, http::Response& res) { Answer(res, OpsOWUICommitDiff(*d)); })
      .Post("/ops/owui/clear-all",
            [d](const http::Request&, http::Response& res) { Answer(res, OpsOWUIClearAll(*d)); })
      .Post("/health/sandbox/owui",
            [d](const http::Request& req, http::Response& res) { Answer(res, SandboxOWUI(*d, req.body)); },
            http::RouteOptions{kSandboxMaxBody});
}

}  // namespace lorvane::server
