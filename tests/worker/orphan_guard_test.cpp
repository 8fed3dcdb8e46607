// The deletion guard before the Open WebUI runs that empty the knowledge
// base and upload the library again: a burst of documents that would not
// come back is refused whole.
#include <algorithm>

#include "worker_fixture.h"

namespace lorvane::worker::testing {
namespace {

// Checks that a clearing run is refused when too many library files are gone from disk. Each case
// uploads ten files with the guard off, removes some, sets the two thresholds and starts one of
// the two runs. If either threshold is missed, or the count threshold is 0, the run drops the
// missing documents. Otherwise it fails with the count in its error, keeps all ten documents and
// raises one critical alert.
constexpr int kLibrary = 10;

std::string Doc(int i) { return "f" + std::to_string(i) + ".md"; }

class OrphanGuardTest : public WorkerTest {
 protected:
  // The whole library written and uploaded, with the guard off.
  void UploadLibrary() {
    for (int i = 0; i < kLibrary; ++i) docs.Write(Doc(i), "content " + std::to_string(i) + "\n");
    // Turned off here because the thresholds of the previous case are still set when the next
    // upload starts.
    Set("deletion_guard_min_files", "0");
    auto r = worker->RunOWUIClearAll(docs.Path());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->uploaded, kLibrary);
    ASSERT_EQ(owui.StoreNames().size(), static_cast<size_t>(kLibrary));
  }
  int GuardAlerts() {
    int n = 0;
    for (const store::Record& a : Alerts()) {
      if (a.GetString("severity") == "critical" && a.GetString("error_detail").find("删除保护") != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_F(OrphanGuardTest, ABurstOfDocumentsMissingFromTheLibraryIsNeverPurged) {
  struct Case {
    const char* name;
    const char* min_files;
    const char* ratio;
    int removed;  // library files gone before the run
    bool purges;
  };
  // Both thresholds are inclusive and both must be reached. Four of ten missing is a share of 0.4:
  // the first case exceeds 0.2 but not the count of 5, the second exceeds the count of 2 but not
  // 0.5. Five missing meet 5 and 0.5 exactly, so that run is refused.
  const Case cases[] = {
      {"fewer than the count", "5", "0.2", 4, true},
      {"less than the share", "2", "0.5", 4, true},
      {"at the count and the share", "5", "0.5", 5, false},
      {"the whole library", "5", "0.2", kLibrary, false},
      {"guard off", "0", "0.2", 8, true},
  };
  struct Run {
    const char* name;
    std::function<util::Status(Worker&, const std::string&)> run;
  };
  const Run runs[] = {
      {"full reconcile",
       [](Worker& w, const std::string& root) -> util::Status {
         auto r = w.RunOWUIFullReconcile(root);
         if (!r) return util::Fail(r.error());
         return util::Ok();
       }},
      {"sync directory",
       [](Worker& w, const std::string& root) -> util::Status {
         auto r = w.RunOWUIClearAll(root);
         if (!r) return util::Fail(r.error());
         return util::Ok();
       }},
  };
  for (const Run& run : runs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(run.name) + ": " + c.name);
      UploadLibrary();
      for (int i = 0; i < c.removed; ++i) docs.Remove(Doc(i));
      Set("deletion_guard_min_files", c.min_files);
      Set("deletion_guard_ratio", c.ratio);
      // Alerts of earlier cases remain, so only the change against this count shows what the run
      // raised.
      const int alerts = GuardAlerts();

      util::Status done = run.run(*worker, docs.Path());
      const auto names = owui.StoreNames();
      if (c.purges) {
        EXPECT_TRUE(done) << done.error().text();
        for (int i = 0; i < c.removed; ++i) {
          EXPECT_EQ(std::count(names.begin(), names.end(), Doc(i)), 0) << Doc(i);
        }
        EXPECT_EQ(GuardAlerts(), alerts);
      } else {
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().text().find(std::to_string(c.removed) + " 个"), std::string::npos)
            << done.error().text();
        EXPECT_EQ(names.size(), static_cast<size_t>(kLibrary));
        // f0.md is among the files removed from disk, yet its record must stay synced because its
        // document was kept.
        EXPECT_EQ(Field(Doc(0), "owui_status"), "synced");
        EXPECT_EQ(GuardAlerts(), alerts + 1);
      }
    }
  }
}

}  // namespace
}  // namespace lorvane::worker::testing
