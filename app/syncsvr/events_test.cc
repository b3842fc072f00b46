#include "syncsvr/events.h"

#include <gtest/gtest.h>

namespace syncsvr {
namespace {

using namespace std::chrono_literals;

TEST(Fanout, SkipsTheActingDeviceAndClosesAStreamThatFellBehind) {
  Fanout f;
  auto a = f.Open("A", "hello-a");
  auto b = f.Open("B", "hello-b");
  f.Publish("by-A", "A");
  std::deque<std::string> got;
  ASSERT_TRUE(f.Next(a, 10ms, &got));
  EXPECT_EQ(got, (std::deque<std::string>{"hello-a"}));
  got.clear();
  ASSERT_TRUE(f.Next(b, 10ms, &got));
  EXPECT_EQ(got, (std::deque<std::string>{"hello-b", "by-A"}));

  // B stops reading: once its queue is full it is closed instead of skipping events.
  for (size_t i = 0; i < Fanout::kQueueLimit + 1; ++i) f.Publish("x", "A");
  got.clear();
  EXPECT_FALSE(f.Next(b, 10ms, &got));
  got.clear();
  EXPECT_TRUE(f.Next(a, 10ms, &got));  // A's own changes never queued for A
  EXPECT_TRUE(got.empty());

  f.CloseDevice("A");
  EXPECT_FALSE(f.Next(a, 10ms, &got));
  f.Close(a);
  f.Close(b);
  EXPECT_EQ(f.Count(), 0);
}

}  // namespace
}  // namespace syncsvr
