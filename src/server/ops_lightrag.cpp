/*
 * Serves the LightRAG full reconcile, diff sync and sandbox insert. The two commit routes share
 * RunLROps, which checks the sync object and its configuration before calling the run it was
 * given. The sandbox route validates the body first and reports a failed insert as data. All
 * routes share one const copy of the dependencies.
 */
#include "server/ops_lightrag.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "http/request.h"
#include "http/response.h"
#include "server/api/response.h"
#include "worker/lr_sync.h"

namespace lorvane::server {
namespace {

constexpr const char* kNoWorker = "Worker 未初始化";
constexpr const char* kNotConfigured = "LightRAG 未配置：请在「系统配置」填写 lightrag_api_url";

// handleOpsLightRAGCommitFull and handleOpsLightRAGCommitDiff.
template <class Response, class Run>
void RunLROps(const LightRAGOpsDeps& d, Response& res, Run run) {
  if (d.lr == nullptr) return api::Error(res, 503, kNoWorker);
  if (!d.lr->LRConfigured()) return api::Error(res, 400, kNotConfigured);
  // run dereferences d.lr, so it may be called only after the null check above.
  auto result = run();
  if (!result) return api::Error(res, 500, result.error().text());
  api::Success(res, result->ToJson());
}

// handleSandboxLightRAG.
template <class Request, class Response>
void SandboxLightRAG(const LightRAGOpsDeps& d, const Request& req, Response& res) {
  // Parses without throwing and accepts comments; a syntax error gives a discarded value, which
  // the next test catches.
  const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false, true);
  if (body.is_discarded() || !body.is_object() ||
      (body.contains("text") && !body["text"].is_string())) {
    return api::Error(res, 400, "invalid request");
  }
  if (d.lr == nullptr) return api::Error(res, 500, "worker not initialized");
  // A missing "text" is sent as "".
  auto out = d.lr->TestLightRAGInsert(body.value("text", ""));
  nlohmann::ordered_json data;
  if (out) {
    data["result"] = "success";
    data["data"] = *out;
  } else {
    // A failed insert still goes out through Success; callers must read "result".
    data["result"] = "failed";
    data["error"] = out.error().text();
  }
  api::Success(res, std::move(data));
}

}  // namespace

void RegisterLightRAGOpsRoutes(AuthedRouter& api, LightRAGOpsDeps deps) {
  auto d = std::make_shared<const LightRAGOpsDeps>(std::move(deps));
  api.Post("/ops/lightrag/commit-full",
           [d](const auto&, auto& res) {
             RunLROps(*d, res, [&] { return d->lr->RunLRFullReconcile(d->raw_docs_path); });
           })
      .Post("/ops/lightrag/commit-diff",
            [d](const auto&, auto& res) { RunLROps(*d, res, [&] { return d->lr->RunLRDiffSync(); }); })
      .Post("/health/sandbox/lightrag",
            [d](const auto& req, auto& res) { SandboxLightRAG(*d, req, res); });
}

}  // namespace lorvane::server
