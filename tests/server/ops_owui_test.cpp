#include "server/ops_owui.h"

#include "worker/worker_fixture.h"

namespace lorvane::server {
namespace {

using worker::testing::WorkerTest;
using namespace std::chrono_literals;

TEST(OpsOWUI, WithoutAWorkerEveryRouteAnswersItsFixedText) {
  OWUIOpsDeps none;
  for (auto* op : {&OpsOWUICommitFull, &OpsOWUICommitDiff, &OpsOWUIClearAll}) {
    OpsAnswer a = op(none);
    EXPECT_EQ(a.code, 503);
    EXPECT_EQ(a.message, "Worker 未初始化");
  }
  EXPECT_EQ(SandboxOWUI(none, R"({"content":"x","filename":"a.md"})").message, "worker not initialized");
  for (const char* bad : {"", "{", "[1]", R"({"content":5})", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"}) {
    OpsAnswer a = SandboxOWUI(none, bad);
    EXPECT_EQ(a.code, 400) << bad;
    EXPECT_EQ(a.message, "invalid request") << bad;
  }
}

class OpsOWUITest : public WorkerTest {};

TEST_F(OpsOWUITest, KeyChecksDiffSyncSandboxAndBackgroundRun) {
  OWUIBackgroundRuns runs;
  OWUIOpsDeps deps{worker.get(), docs.Path(), &runs};
  Set("owui_api_key", " ");
  EXPECT_EQ(OpsOWUICommitFull(deps).message,
            "OWUI 未配置：请在「系统配置」填写 owui_api_key（Open WebUI → 账户 → API Keys），保存后立即生效");
  EXPECT_EQ(OpsOWUICommitDiff(deps).message, "OWUI 未配置：请在「系统配置」填写 owui_api_key");
  EXPECT_EQ(OpsOWUIClearAll(deps).code, 400);
  Set("owui_api_key", worker::testing::kKey);

  OpsAnswer diff = OpsOWUICommitDiff(deps);
  ASSERT_EQ(diff.code, 200);
  EXPECT_EQ(diff.data.dump(),
            R"({"queued_added":0,"queued_modified":0,"queued_deleted":0,"skipped":0,"message":"没有待提交的 OWUI 差异"})");

  OpsAnswer ok = SandboxOWUI(deps, R"({"content":"hello","filename":"probe.md"})");
  ASSERT_EQ(ok.code, 200);
  EXPECT_EQ(ok.data["result"], "success");
  owui.Fault("upload", {{"status", 500}, {"body", "nope"}});
  OpsAnswer failed = SandboxOWUI(deps, R"({"content":"hello","filename":"probe.md"})");
  ASSERT_EQ(failed.code, 200);
  EXPECT_EQ(failed.data["result"], "failed");
  EXPECT_EQ(failed.data["error"], R"(OWUI test upload failed (500): {"detail": "nope"})");

  AddDoc("a.md", "a\n");
  OpsAnswer started = OpsOWUIClearAll(deps);
  ASSERT_EQ(started.code, 200);
  EXPECT_EQ(started.data["started"], true);
  EXPECT_TRUE(worker::testing::WaitFor([&] { return Field("a.md", "owui_status") == "synced"; }, 10s));
}

}  // namespace
}  // namespace lorvane::server
