#include "core/chatsvr/hub/hub.h"

#include <gtest/gtest.h>

namespace hub {
namespace {

TEST(HubTest, SlowSubscriberLosesOnlyWhatDoesNotFit) {
  Hub h;
  auto slow = h.Subscribe();
  auto fast = h.Subscribe();
  auto bg = base::Context::Background();
  Frame f;
  for (int i = 0; i < 200; i++) {
    h.Broadcast({{"type", "delta"}, {"n", i}});
    ASSERT_EQ(fast->Pop(&f, bg), base::PopStatus::kItem);
    EXPECT_EQ(*f, R"({"n":)" + std::to_string(i) + R"(,"type":"delta"})");
  }
  EXPECT_EQ(slow->size(), kQueueSize);
  ASSERT_EQ(slow->Pop(&f, bg), base::PopStatus::kItem);
  EXPECT_EQ(*f, R"({"n":0,"type":"delta"})");  // the oldest ones stay; later ones were dropped
  h.Broadcast({{"type", "after"}});
  Frame last;
  while (slow->size() > 0) slow->Pop(&last, bg);
  EXPECT_EQ(*last, R"({"type":"after"})");
}

TEST(HubTest, UnsubscribeClosesOnceAndUnencodableEventsAreDropped) {
  Hub h;
  auto q = h.Subscribe();
  h.Broadcast({{"type", "bad"}, {"text", std::string("\xff\xfe")}});
  EXPECT_EQ(q->size(), 0u);
  h.Unsubscribe(q);
  h.Unsubscribe(q);
  EXPECT_TRUE(q->closed());
  EXPECT_EQ(h.subscribers(), 0u);
  h.Broadcast({{"type", "x"}});
  EXPECT_EQ(q->size(), 0u);
}

}  // namespace
}  // namespace hub
