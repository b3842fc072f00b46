#include "core/base/queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, FullQueueRefusesAndCloseDrainsFirst) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  int v = 0;
  auto bg = Context::Background();
  EXPECT_EQ(q.Pop(&v, bg), PopStatus::kItem);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.Pop(&v, bg), PopStatus::kItem);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(q.Pop(&v, bg), PopStatus::kClosed);
}

TEST(BoundedQueueTest, PopWakesForTimeoutContextAndProducer) {
  BoundedQueue<int> q(4);
  int v = 0;
  auto bg = Context::Background();
  EXPECT_EQ(q.Pop(&v, bg, Clock::now() + 20ms), PopStatus::kTimeout);

  auto c = WithCancel(bg);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  EXPECT_EQ(q.Pop(&v, c.ctx), PopStatus::kCanceled);
  t.join();

  std::thread p([&] {
    std::this_thread::sleep_for(20ms);
    q.TryPush(7);
  });
  EXPECT_EQ(q.Pop(&v, bg, Clock::now() + 10s), PopStatus::kItem);
  EXPECT_EQ(v, 7);
  p.join();
}

TEST(BoundedQueueTest, BlockingPushWaitsForRoomOrCancel) {
  BoundedQueue<int> q(1);
  auto bg = Context::Background();
  ASSERT_TRUE(q.Push(1, bg));
  std::thread consumer([&] {
    std::this_thread::sleep_for(20ms);
    int v;
    q.Pop(&v, bg);
  });
  EXPECT_TRUE(q.Push(2, bg));
  consumer.join();
  auto c = WithTimeout(bg, 20ms);
  EXPECT_FALSE(q.Push(3, c.ctx));
}

}  // namespace
}  // namespace base
