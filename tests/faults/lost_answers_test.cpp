// Lost answers: both engine doubles carry out a share of the calls and then
// drop the connection, so the service never hears that they were done.
// While they do, a member adds, edits, renames and deletes documents; after
// the engines heal and the operator settles, the end state must hold: no
// duplicate or unattached upload, no document lost behind a "synced".
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "faults/fault_deployment.h"
#include "faults/end_state.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(LostAnswers, EndStateHoldsWhenEnginesLoseAShareOfTheirAnswers) {
  Deployment d(FaultDeployment("lost"));
  std::string err = d.StartPeers();
  if (err.find("not installed") != std::string::npos) GTEST_SKIP() << err;
  ASSERT_EQ(err, "");
  for (int i = 0; i < 120; ++i) WriteFile(d.member() / fmt::format("docs/n{:03}.md", i), fmt::format("# n{}\nfirst\n", i));
  ASSERT_EQ(d.StartService(), "");
  ASSERT_TRUE(d.WaitForSyncthing(120s));

  // From the first upload on, 20 % of every engine call is carried out and
  // its answer lost.
  d.owui().Fault("*", {{"share", 0.2}, {"drop_after", true}});
  d.lr().Control({{"seed", 20}, {"faults", json::array({{{"path", "/documents"}, {"share", 0.2}, {"drop_after", true}}})}});
  EndState during = Settle(d, 1, 60s);
  fmt::print("with lost answers: {} differences\n", during.differences.size());
  for (int i = 0; i < 120; i += 3) WriteFile(d.member() / fmt::format("docs/n{:03}.md", i), fmt::format("# n{}\nsecond\n", i));
  fs::create_directories(d.member() / "moved");
  for (int i = 1; i < 40; i += 6) fs::rename(d.member() / fmt::format("docs/n{:03}.md", i), d.member() / fmt::format("moved/n{:03}.md", i));
  for (int i = 2; i < 60; i += 9) fs::remove(d.member() / fmt::format("docs/n{:03}.md", i));
  Settle(d, 1, 60s);
  const json owui = d.owui().State();
  const json lr = d.lr().State();
  fmt::print("answers lost: owui {} lightrag {}\n", owui["answers_lost"].dump(), lr["answers_lost"].dump());
  EXPECT_FALSE(owui["answers_lost"].empty());
  EXPECT_FALSE(lr["answers_lost"].empty());

  // The engines heal; the operator settles.
  d.owui().Post("/_control/fault_clear", json::object());
  d.lr().Control({{"faults", json::array()}});
  EndState end = Settle(d);
  EXPECT_TRUE(end.clean()) << end.Report();
  if (!end.clean()) KeepLogs(d, "lost-answers");
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace lorvane::testing
