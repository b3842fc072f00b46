/*
 * Tests the queue's limits, its closing order and each way a waiting Push or Pop can end. Short
 * sleeps in helper threads give the main thread time to start waiting, and the last test repeats a
 * narrow race many times.
 */
#include "core/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, FullQueueRefusesAndCloseDrainsFirst) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  // Closing stops new items but keeps 1 and 2, so Pop must deliver both, in order, before it
  // reports the closing.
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
  // The capacity is 1 and the first item is still queued, so this normally waits until the
  // consumer takes it.
  EXPECT_TRUE(q.Push(2, bg));
  consumer.join();
  auto c = WithTimeout(bg, 20ms);
  // Item 2 fills the queue and nobody takes it, so only the 20 ms deadline can end this wait.
  EXPECT_FALSE(q.Push(3, c.ctx));
}

// The context ends just as an item wakes the waiting Pop: the context's
// callback (which takes the queue's lock) and Pop's return must not wait for
// each other.
TEST(BoundedQueueTest, ContextEndingAsAnItemArrivesDoesNotDeadlock) {
  auto bg = Context::Background();
  for (int i = 0; i < 2000; i++) {
    BoundedQueue<int> q(4);
    auto c = WithCancel(bg);
    std::atomic<bool> waiting{false};
    std::thread producer([&] {
      while (!waiting) std::this_thread::yield();
      q.TryPush(i);
      // The cancel lands at varying moments of Pop's waking and return.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 40);
      // Spins instead of sleeping, as a sleep is too coarse for delays of 0 to 39 microseconds;
      // round 57, for example, waits 17.
      while (std::chrono::steady_clock::now() < until) {
      }
      c.cancel();
    });
    waiting = true;
    int v = -1;
    const PopStatus st = q.Pop(&v, c.ctx);
    // Joined before the check, because a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    producer.join();
    ASSERT_TRUE(st == PopStatus::kItem || st == PopStatus::kCanceled) << i;
    if (st == PopStatus::kItem) {
      EXPECT_EQ(v, i);
    }
  }
}

}  // namespace
}  // namespace base
