#include "server/ops_library.h"

#include "worker/worker_fixture.h"

namespace lorvane::server {
namespace {

using worker::testing::WorkerTest;

TEST(OpsLibrary, WithoutAWorkerTheScanAnswers503AndThePruneSaysSo) {
  OpsAnswer a = OpsLibraryScan(LibraryOpsDeps{});
  EXPECT_EQ(a.code, 503);
  EXPECT_EQ(a.message, "Worker 未初始化");
  GitOpsDeps deps;
  deps.prune_non_md_from_kb = WorkerKBPrune(nullptr);
  http::Response res;
  HandleOpsPruneNonMD(deps, res);
  EXPECT_EQ(nlohmann::ordered_json::parse(res.body)["data"].dump(),
            R"({"message":"后缀整理完成","git_message":"Git 模块未初始化","kb_message":"Worker 未初始化"})");
}

class OpsLibraryTest : public WorkerTest {};

TEST_F(OpsLibraryTest, ScanAnswersItsFiguresOrItsError) {
  docs.Write("a.md", "# a\n");
  OpsAnswer ok = OpsLibraryScan(LibraryOpsDeps{worker.get(), docs.Path()});
  ASSERT_EQ(ok.code, 200) << ok.message;
  EXPECT_EQ(ok.data.dump(),
            R"({"scanned":1,"md_files":1,"other_files":0,"empty_skipped":0,"filter_skipped":0,"ledger_created":1,)"
            R"("ledger_updated":0,"hash_changed":1,"unchanged":0,"ledger_orphan":0,"orphans_processed":0,"total_bytes":4,)"
            R"("hash_errors":0,"message":"扫描完成：共 1 个文件（.md 1，其它 0），账本新增 1、更新 0，哈希变化 1，未变 0，账本孤儿 0（已排队清理 0）"})");
  OpsAnswer missing = OpsLibraryScan(LibraryOpsDeps{worker.get(), docs.Path("nowhere")});
  EXPECT_EQ(missing.code, 500);
  EXPECT_TRUE(missing.message.starts_with("文件库不可访问: ")) << missing.message;
}

TEST_F(OpsLibraryTest, PruneNonMDAnswersTheKnowledgeBaseHalfWithItsErrors) {
  ASSERT_TRUE(st->Ledger().RegisterFileChange("pic.png", "h", ".png", 1, "", "", "added", std::nullopt));
  ASSERT_TRUE(st->Ledger().UpdateSyncMapStatus("pic.png", "owui", "synced", owui.SeedFile("pic.png", "png", true), 1, 0));
  ASSERT_TRUE(st->Ledger().RegisterFileChange("doc.pdf", "h2", ".pdf", 1, "", "", "added", std::nullopt));
  ASSERT_TRUE(st->Ledger().UpdateSyncMapStatus("doc.pdf", "owui", "synced", owui.SeedFile("doc.pdf", "pdf", true), 1, 0));
  // Both files refuse in the listing pass, and doc.pdf once more for its record.
  owui.Fault("delete", {{"status", 500}, {"count", 3}});
  GitOpsDeps deps;
  deps.prune_non_md_from_kb = WorkerKBPrune(worker.get());
  http::Response res;
  HandleOpsPruneNonMD(deps, res);
  ASSERT_EQ(res.status, 200) << res.body;
  auto data = nlohmann::ordered_json::parse(res.body)["data"];
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "git_message", "owui_removed", "lr_removed",
                                            "ledger_pruned", "kb_message", "errors"}));
  EXPECT_EQ(data["owui_removed"], 0);
  EXPECT_EQ(data["ledger_pruned"], 1);
  ASSERT_EQ(data["errors"].size(), 3u);
  EXPECT_TRUE(data["errors"][2].get<std::string>().starts_with("OWUI 删除 doc.pdf: ")) << data["errors"][2];
  EXPECT_EQ(Field("doc.pdf", "git_status"), "pending");
  EXPECT_EQ(Field("pic.png", "git_status"), "<none>");
}

}  // namespace
}  // namespace lorvane::server
