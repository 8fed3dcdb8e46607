/*
 * Runs the worker's two prunings, of non-Markdown files and of ignored paths, against the Open
 * WebUI double, an in-memory LightRAG and a real ledger, and checks what each side still holds.
 * The tests seed ledger records and engine documents, call a pruning directly without a
 * dispatcher, and compare the returned counters with the stores afterwards. The fixture hooks the
 * fake LightRAG into the worker, so a test that wants no engines has to unset it and blank the
 * Open WebUI key.
 */
#include <map>
#include <set>

#include "worker/worker_fixture.h"

namespace lorvane::worker {
namespace {

using testing::WorkerTest;

// LightRAG as the prunings see it, held in memory; names in fail_ids refuse
// every removal.
class FakeLR : public LRRemoval {
 public:
  bool LRConfigured() override { return true; }
  util::Result<std::vector<lightrag::DocInfo>> ListLRDocs() override {
    std::vector<lightrag::DocInfo> out;
    for (const auto& [id, name] : docs) out.push_back({id, name});
    return out;
  }
  // Matches on id or name, so a document is found even if the caller knows only one of them. One
  // call removes one document, the first match in id order. No match answers false rather than an
  // error, and a refusal leaves the entry in place.
  util::Result<bool> RemoveLRDocument(std::string_view doc_id, std::string_view name) override {
    for (auto it = docs.begin(); it != docs.end(); ++it) {
      if (it->first != doc_id && it->second != name) continue;
      if (fail.count(it->second)) return util::Fail("LightRAG delete failed (500): busy");
      docs.erase(it);
      return true;
    }
    return false;
  }
  std::map<std::string, std::string> docs;  // id -> file path
  std::set<std::string> fail;
};

class PruneKBTest : public WorkerTest {
 protected:
  // The base set-up has to come first, as it creates the worker that gets the fake.
  void SetUp() override {
    WorkerTest::SetUp();
    worker->SetLRRemoval(&lr);
  }
  // Registers rel as a fresh addition and marks an engine as synced only when given that engine's
  // document id.
  void Record(const std::string& rel, const std::string& owui_id = "", const std::string& lr_id = "") {
    ASSERT_TRUE(st->Ledger().RegisterFileChange(rel, "h-" + rel, "", 1, "", "", "added", std::nullopt));
    if (!owui_id.empty()) {
      ASSERT_TRUE(st->Ledger().UpdateSyncMapStatus(rel, "owui", "synced", owui_id, 1, 0));
    }
    if (!lr_id.empty()) {
      ASSERT_TRUE(st->Ledger().UpdateSyncMapStatus(rel, "lightrag", "synced", lr_id, 1, 0));
    }
  }
  bool InStore(const std::string& name) {
    for (const std::string& n : owui.StoreNames()) {
      if (n == name) return true;
    }
    return false;
  }
  FakeLR lr;
};

TEST_F(PruneKBTest, NonMarkdownPruneRemovesOnlyOurOwnFiles) {
  // Not attached to the knowledge base, so its ledger record is what marks this file as ours.
  Record("image.png", owui.SeedFile("image.png", "png", false), "lr-img");
  Record("a.md", owui.SeedFile("a.md", "# a", true));
  owui.SeedFile("report.pdf", "someone else's", false);  // neither attached nor a ledger name
  owui.SeedFile("kb-scan.pdf", "pdf", true);             // attached to our knowledge base
  lr.docs = {{"lr-img", "image.png"}, {"lr-a", "a.md"}, {"lr-doc", "old.docx"}};

  auto r = worker->PruneNonMDFromKB();
  ASSERT_TRUE(r) << r.error().text();
  // Open WebUI loses image.png and kb-scan.pdf, LightRAG loses image.png and old.docx, and the
  // ledger loses image.png, the one non-Markdown path it had.
  EXPECT_EQ(r->owui_removed, 2);
  EXPECT_EQ(r->lr_removed, 2);
  EXPECT_EQ(r->ledger_pruned, 1);
  EXPECT_TRUE(r->errors.empty()) << r->errors.front();
  EXPECT_EQ(r->message, "后缀整理完成：OWUI 删除 2，LightRAG 删除 2，账本清理 1");
  EXPECT_TRUE(InStore("report.pdf"));
  EXPECT_TRUE(InStore("a.md"));
  EXPECT_FALSE(InStore("image.png"));
  EXPECT_FALSE(InStore("kb-scan.pdf"));
  EXPECT_EQ(lr.docs.size(), 1u);
  EXPECT_EQ(Field("image.png", "git_status"), "<none>");
  EXPECT_EQ(Field("a.md", "git_status"), "pending");
  EXPECT_EQ(r->ToJson().dump(),
            R"({"git_removed":0,"owui_removed":2,"lr_removed":2,"ledger_pruned":1,"message":"后缀整理完成：OWUI 删除 2，LightRAG 删除 2，账本清理 1"})");
}

TEST_F(PruneKBTest, AnEngineFailingHalfwayKeepsItsRecordsUntilARunSucceeds) {
  Set("file_ignore_list", "drafts/");
  for (const char* name : {"drafts/a.md", "drafts/b.md", "drafts/c.md"}) {
    std::string upload = owui::UploadFilename(name);
    Record(name, owui.SeedFile(upload, std::string("# ") + name, true), std::string("lr-") + name);
    lr.docs[std::string("lr-") + name] = name;
  }
  // Outside the ignored folder, so both runs must leave it alone.
  Record("keep.md");
  lr.docs["lr-stray"] = "drafts/stray.md";  // in LightRAG only
  owui.Fault("delete", {{"status", 500}, {"count", 1}});  // the first Open WebUI removal fails
  lr.fail = {"drafts/c.md"};

  auto first = worker->PruneIgnoredFromKB("drafts/");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->owui_removed, 2);  // b and c
  EXPECT_EQ(first->lr_removed, 3);    // a, b and the stray document
  // Only b.md was let go by both engines; a.md is still in Open WebUI and c.md still in LightRAG.
  EXPECT_EQ(first->ledger_pruned, 1);
  ASSERT_EQ(first->errors.size(), 3u);
  EXPECT_TRUE(first->errors[0].starts_with("OWUI 删除 drafts/a.md: ")) << first->errors[0];
  // One refused document gives two entries in a single run, so the 3 in the message counts errors,
  // not files.
  EXPECT_EQ(first->errors[1], "LightRAG 删除 drafts/c.md: LightRAG delete failed (500): busy");
  EXPECT_EQ(first->errors[2], "LightRAG 删除 drafts/c.md: LightRAG delete failed (500): busy");
  EXPECT_TRUE(first->message.ends_with("（3 项告警见 errors）")) << first->message;
  // Kept, each noting the engine that no longer holds it.
  EXPECT_EQ(Field("drafts/a.md", "lr_status"), "deleted");
  EXPECT_EQ(Field("drafts/a.md", "owui_status"), "synced");
  EXPECT_EQ(Field("drafts/b.md", "git_status"), "<none>");
  EXPECT_EQ(Field("drafts/c.md", "owui_status"), "deleted");
  EXPECT_EQ(Field("drafts/c.md", "owui_doc_id"), "");

  lr.fail.clear();
  auto second = worker->PruneIgnoredFromKB("drafts/");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->errors.empty()) << second->errors.front();
  EXPECT_EQ(second->ledger_pruned, 2);
  EXPECT_EQ(second->owui_removed, 1);  // a
  EXPECT_EQ(second->lr_removed, 1);    // c
  EXPECT_EQ(Field("keep.md", "git_status"), "pending");
  EXPECT_TRUE(lr.docs.empty());
  // Upload names carry the folder as a prefix with two underscores in place of the slash, hence
  // drafts__ here.
  for (const std::string& n : owui.StoreNames()) EXPECT_FALSE(n.starts_with("drafts__")) << n;
}

TEST_F(PruneKBTest, EmptyLedgerWithoutEnginesAnswersZeros) {
  worker->SetLRRemoval(nullptr);
  Set("owui_api_key", "");
  auto r = worker->PruneIgnoredFromKB("drafts/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ToJson().dump(),
            R"({"git_removed":0,"owui_removed":0,"lr_removed":0,"ledger_pruned":0,"message":"忽略清单清理完成：Git 移除跟踪 0，OWUI 删除 0，LightRAG 删除 0，账本清理 0"})");
  // A missing store is an error, unlike an empty ledger, which answers zeros.
  Worker without_store(nullptr, nullptr);
  EXPECT_EQ(without_store.PruneIgnoredFromKB("x").error().text(), "账本未就绪");
  EXPECT_EQ(without_store.PruneNonMDFromKB().error().text(), "账本未就绪");
}

TEST_F(PruneKBTest, WholeLedgerPassesReachPastTenThousandRecords) {
  worker->SetLRRemoval(nullptr);
  Set("owui_api_key", "");
  // Indexes 10046 to 10049 make the four zz/ paths, the last being the png; the padded a/ names
  // before them sort first, so a pass that stopped at 10000 records would miss all four.
  constexpr int kRecords = 10050;
  std::vector<store::LibraryScanEntry> batch;
  for (int i = 0; i < kRecords; ++i) {
    // The last records in rel_path order are the ones to prune.
    std::string rel = i >= kRecords - 4 ? fmt::format("zz/drop-{}.md", i) : fmt::format("a/{:05d}.md", i);
    if (i == kRecords - 1) rel = "zz/last.png";
    batch.push_back({rel, fmt::format("h{}", i), ".md", 1, std::nullopt});
    // The second condition sends the remainder: ten batches of 1000, then one of 50.
    if (batch.size() == 1000 || i == kRecords - 1) {
      ASSERT_TRUE(st->Ledger().ApplyLibraryScanBatch(batch));
      batch.clear();
    }
  }
  auto ignored = worker->PruneIgnoredFromKB("zz/");
  ASSERT_TRUE(ignored);
  // The ignored prefix decides here, not the suffix, so the png goes along with the three Markdown
  // files.
  EXPECT_EQ(ignored->ledger_pruned, 4);
  EXPECT_EQ(Field("zz/last.png", "git_status"), "<none>");

  // Sorts behind the 10046 records left, so the second pruning has to read past ten thousand as
  // well.
  ASSERT_TRUE(st->Ledger().RegisterFileChange("zzz.pdf", "h", ".pdf", 1, "", "", "added", std::nullopt));
  auto non_md = worker->PruneNonMDFromKB();
  ASSERT_TRUE(non_md);
  EXPECT_EQ(non_md->ledger_pruned, 1);
  EXPECT_EQ(Field("zzz.pdf", "git_status"), "<none>");
  // The pdf was added and pruned again, which leaves 10050 - 4 = 10046.
  EXPECT_EQ(*st->Ledger().CountSyncMapRecords(), kRecords - 4);
}

}  // namespace
}  // namespace lorvane::worker
