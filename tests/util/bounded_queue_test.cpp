#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "util/bounded_queue.h"
#include "util/stop_signal.h"

namespace lorvane::util {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, PushBeyondCapacityWaitsForPop) {
  BoundedQueue<int> queue(2);
  ASSERT_TRUE(queue.Push(1));
  ASSERT_TRUE(queue.Push(2));
  EXPECT_FALSE(queue.TryPush(3));
  EXPECT_EQ(queue.Size(), 2u);

  std::atomic<bool> pushed{false};
  auto producer = std::async(std::launch::async, [&] {
    bool ok = queue.Push(3);
    pushed = true;
    return ok;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed);

  EXPECT_EQ(queue.Pop(), 1);
  ASSERT_EQ(producer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(queue.Pop(), 2);
  EXPECT_EQ(queue.Pop(), 3);
  EXPECT_EQ(queue.TryPop(), std::nullopt);
}

TEST(BoundedQueue, FailedPushLeavesItemWithCaller) {
  BoundedQueue<std::unique_ptr<int>> queue(1);
  ASSERT_TRUE(queue.TryPush(std::make_unique<int>(1)));

  auto item = std::make_unique<int>(2);
  EXPECT_FALSE(queue.TryPush(std::move(item)));
  ASSERT_NE(item, nullptr);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.PushFor(std::move(item), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ASSERT_NE(item, nullptr);

  auto first = queue.Pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 1);
  EXPECT_TRUE(queue.PushFor(std::move(item), 1s));
  EXPECT_EQ(item, nullptr);
}

TEST(BoundedQueue, PopWaitsForPush) {
  BoundedQueue<int> queue(1);
  auto consumer = std::async(std::launch::async, [&] { return queue.Pop(); });
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(queue.Push(7));
  ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(consumer.get(), 7);
}

TEST(BoundedQueue, CloseWakesWaitersAndKeepsQueuedItems) {
  BoundedQueue<int> empty(1);
  auto consumer = std::async(std::launch::async, [&] { return empty.Pop(); });

  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.Push(1));
  auto producer = std::async(std::launch::async, [&] { return full.Push(2); });

  std::this_thread::sleep_for(10ms);
  empty.Close();
  full.Close();
  ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(consumer.get(), std::nullopt);
  ASSERT_EQ(producer.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(producer.get());

  EXPECT_TRUE(full.Closed());
  EXPECT_FALSE(full.Push(3));
  EXPECT_FALSE(full.TryPush(3));
  EXPECT_EQ(full.Pop(), 1);
  EXPECT_EQ(full.Pop(), std::nullopt);
}

TEST(BoundedQueue, PopWithStopSignalEndsWhenRaised) {
  BoundedQueue<int> queue(4);
  StopSignal stop;
  auto consumer = std::async(std::launch::async, [&] { return queue.Pop(stop); });
  std::this_thread::sleep_for(10ms);
  stop.Raise();
  ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(consumer.get(), std::nullopt);

  // A raised signal wins over waiting items; a drain still gets them.
  ASSERT_TRUE(queue.Push(1));
  EXPECT_EQ(queue.Pop(stop), std::nullopt);
  EXPECT_EQ(queue.TryPop(), 1);

  StopSignal idle;
  ASSERT_TRUE(queue.Push(2));
  EXPECT_EQ(queue.Pop(idle), 2);
}

}  // namespace
}  // namespace lorvane::util
