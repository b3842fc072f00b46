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

TEST(HubTest, InvalidUTF8IsDeliveredWithReplacementCharacters) {
  Hub h;
  auto q = h.Subscribe();
  auto bg = base::Context::Background();
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"bytes of another encoding", "caf\xe9 \xff\xfe", "caf\uFFFD \uFFFD\uFFFD"},
      {"a character cut in half", "ok \xe4\xb8", "ok \uFFFD"},
      {"valid text untouched", "ok \xe4\xb8\xad", "ok \u4E2D"},
  };
  for (const auto& c : cases) {
    h.Broadcast({{"type", "error"}, {"message", c.text}});
    Frame f;
    ASSERT_EQ(q->Pop(&f, bg, base::Clock::now()), base::PopStatus::kItem) << c.name;
    EXPECT_EQ(nlohmann::json::parse(*f)["message"], nlohmann::json::parse("\"" + c.want + "\""))
        << c.name;
  }
}

TEST(HubTest, UnsubscribeClosesOnce) {
  Hub h;
  auto q = h.Subscribe();
  h.Unsubscribe(q);
  h.Unsubscribe(q);
  EXPECT_TRUE(q->closed());
  EXPECT_EQ(h.subscribers(), 0u);
  h.Broadcast({{"type", "x"}});
  EXPECT_EQ(q->size(), 0u);
}

}  // namespace
}  // namespace hub
