// Requests that ask for the same answer at the same store state share one
// build; another state, another key or a failed build never hands out a
// text that was built for something else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/shared_answer.h"

namespace lorvane::server {
namespace {

using namespace std::chrono_literals;

TEST(SharedAnswerTest, ConcurrentRequestsAtOneGenerationShareOneBuild) {
  SharedAnswer shared;
  std::atomic<int> builds{0};
  std::atomic<bool> release{false};
  // Counts each entry and then holds the build open until release is set, so the other requests
  // can arrive while it runs.
  auto slow_build = [&]() -> util::Result<std::string> {
    builds++;
    while (!release) std::this_thread::sleep_for(1ms);
    return std::string("tree at 7");
  };
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<SharedAnswer::Text> got(8);
  std::vector<std::thread> requests;
  for (size_t i = 0; i < got.size(); i++) {
    requests.emplace_back([&, i] {
      auto t = shared.Get("filter 1=1", 7, slow_build);
      // In a lambda this returns from the lambda alone. The element then stays null, and the check
      // after the join catches it.
      ASSERT_TRUE(t);
      got[i] = *t;
    });
  }
  // Time for the requests to gather behind the running build. One that comes later still shares,
  // because got keeps the finished text alive.
  std::this_thread::sleep_for(50ms);
  release = true;
  for (auto& t : requests) t.join();
  EXPECT_EQ(builds, 1);
  for (const auto& t : got) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(*t, "tree at 7");
    // Compares addresses, not contents: equal copies would not do.
    EXPECT_EQ(t.get(), got[0].get()) << "one text for all";
  }
}

TEST(SharedAnswerTest, RequestsAfterAWriteWaitForTheNextBuildAndShareIt) {
  SharedAnswer shared;
  std::atomic<int> builds{0};
  std::atomic<bool> release{false};
  // Only the first build waits for release. The number in the text tells which build an answer
  // came from.
  auto build = [&]() -> util::Result<std::string> {
    const int n = ++builds;
    while (n == 1 && !release) std::this_thread::sleep_for(1ms);
    return "build " + std::to_string(n);
  };
  // A failure as the starting value, so a request that never stored its answer cannot pass for a
  // success.
  util::Result<SharedAnswer::Text> old = util::Fail("unset");
  std::thread first([&] { old = shared.Get("k", 1, build); });
  while (builds == 0) std::this_thread::sleep_for(1ms);
  // The ledger changed while the first build reads: the old text is not theirs.
  std::vector<util::Result<SharedAnswer::Text>> got(4, util::Fail("unset"));
  std::vector<std::thread> later;
  // These ask for generation 2 while the build for generation 1 is still running. They must
  // neither take its text nor start one build each.
  for (size_t i = 0; i < got.size(); i++) later.emplace_back([&, i] { got[i] = shared.Get("k", 2, build); });
  std::this_thread::sleep_for(30ms);
  release = true;
  first.join();
  for (auto& t : later) t.join();
  ASSERT_TRUE(old);
  EXPECT_EQ(**old, "build 1");
  for (const auto& t : got) {
    ASSERT_TRUE(t);
    EXPECT_EQ(**t, "build 2");
  }
  EXPECT_EQ(builds, 2) << "the requests that came during the first build share the next";
}

TEST(SharedAnswerTest, OnlyTheSameKeyAndGenerationReuseAText) {
  SharedAnswer shared;
  int builds = 0;
  // Makes a builder with a fixed text. The text is copied into the inner lambda, since the
  // parameter is gone once this one returns.
  auto build = [&](std::string text) {
    return [&builds, text]() -> util::Result<std::string> {
      builds++;
      return text;
    };
  };
  // This result lives to the end of the test and keeps "a" alive, which is why the first case can
  // share it without building.
  auto first = shared.Get("filter 1=1", 1, build("a"));
  ASSERT_TRUE(first);
  struct Case {
    const char* key;
    uint64_t generation;
    const char* built;  // what a build would answer now
    const char* expect;
    int builds_after;
  } cases[] = {
      {"filter 1=1", 1, "x", "a", 1},  // still held by the first request: shared
      {"filter 1=1", 2, "b", "b", 2},  // the ledger changed
      {"search a", 2, "c", "c", 3},    // another question
      {"filter 1=1", 1, "d", "d", 4},  // the slot moved on: never an old text
  };
  // Holds the texts as well, so a rebuild in the cases is due to the changed key or generation and
  // not to a text that was freed. The last case builds "d" although "a" is still held.
  std::vector<SharedAnswer::Text> keep;
  for (const Case& c : cases) {
    auto t = shared.Get(c.key, c.generation, build(c.built));
    ASSERT_TRUE(t) << c.key;
    EXPECT_EQ(**t, c.expect) << c.key << " " << c.generation;
    EXPECT_EQ(builds, c.builds_after) << c.key << " " << c.generation;
    keep.push_back(*t);
  }
}

TEST(SharedAnswerTest, NothingIsKeptOnceNoRequestHoldsTheText) {
  SharedAnswer shared;
  int builds = 0;
  auto build = [&]() -> util::Result<std::string> {
    builds++;
    return std::string(1 << 20, 'x');
  };
  // Watches the text without keeping it alive. When the block ends, t was its last holder, so the
  // pointer must have expired.
  std::weak_ptr<const std::string> seen;
  {
    auto t = shared.Get("k", 1, build);
    ASSERT_TRUE(t);
    seen = *t;
  }
  EXPECT_TRUE(seen.expired()) << "the answer's memory goes with its last request";
  // Same key and generation as before, yet it must build anew: the class itself keeps no finished
  // text.
  ASSERT_TRUE(shared.Get("k", 1, build));
  EXPECT_EQ(builds, 2);
}

TEST(SharedAnswerTest, AFailedBuildIsNotSharedAndItsWaitersBuildAgain) {
  SharedAnswer shared;
  std::atomic<int> builds{0};
  std::atomic<bool> release{false};
  // The first build waits and then fails, the second succeeds, so the outcome shows which build a
  // request got.
  auto build = [&]() -> util::Result<std::string> {
    const int n = ++builds;
    while (n == 1 && !release) std::this_thread::sleep_for(1ms);
    if (n == 1) return util::Fail("database is locked");
    return std::string("ok");
  };
  util::Result<SharedAnswer::Text> first = util::Fail("unset");
  std::thread failing([&] { first = shared.Get("k", 3, build); });
  while (builds == 0) std::this_thread::sleep_for(1ms);
  util::Result<SharedAnswer::Text> waiter = util::Fail("unset");
  // Asks for the same key and generation while the failing build still runs. It must not inherit
  // that error but build again and succeed.
  std::thread waiting([&] { waiter = shared.Get("k", 3, build); });
  std::this_thread::sleep_for(30ms);
  // Released only after the pause, so that the second request is most likely waiting by then.
  release = true;
  failing.join();
  waiting.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "database is locked");
  ASSERT_TRUE(waiter);
  EXPECT_EQ(**waiter, "ok");
  EXPECT_EQ(builds, 2);
}

}  // namespace
}  // namespace lorvane::server
