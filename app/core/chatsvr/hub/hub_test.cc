/*
 * Drives a Hub through its subscriber queues and checks the frames that come out. The first tests
 * run on one thread and cover a full queue, the repair of invalid UTF-8 and unsubscribing. The
 * last one runs producer threads against a series of short-lived feeds.
 */
#include "core/chatsvr/hub/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace hub {
namespace {

TEST(HubTest, SlowSubscriberLosesOnlyWhatDoesNotFit) {
  Hub h;
  auto slow = h.Subscribe();
  auto fast = h.Subscribe();
  auto bg = base::Context::Background();
  Frame f;
  // fast is emptied in each round and gets all 200 events; slow is not popped here, so it fills up
  // at 128 and holds n from 0 to 127.
  for (int i = 0; i < 200; i++) {
    h.Broadcast({{"type", "delta"}, {"n", i}});
    ASSERT_EQ(fast->Pop(&f, bg), base::PopStatus::kItem);
    EXPECT_EQ(*f, R"({"n":)" + std::to_string(i) + R"(,"type":"delta"})");
  }
  EXPECT_EQ(slow->size(), kQueueSize);
  ASSERT_EQ(slow->Pop(&f, bg), base::PopStatus::kItem);
  EXPECT_EQ(*f, R"({"n":0,"type":"delta"})");  // the oldest ones stay; later ones were dropped
  // The pop above freed one slot, so this event fits and becomes the last in the queue.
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
  // Stray bytes such as \xff and \xfe are replaced one by one, while the two bytes of a cut
  // character give a single U+FFFD.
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
  // The queue is no longer registered, so the second call finds nothing to remove.
  h.Unsubscribe(q);
  EXPECT_TRUE(q->closed());
  EXPECT_EQ(h.subscribers(), 0u);
  h.Broadcast({{"type", "x"}});
  EXPECT_EQ(q->size(), 0u);
}

// Feeds come and go while several threads broadcast: every feed sees each
// producer's events in the order emitted, with none repeated, and a feed
// once unsubscribed gets nothing more (its queue stays usable for whatever
// broadcast still held it).
TEST(HubTest, FeedsComeAndGoDuringBroadcasts) {
  Hub h;
  constexpr int kProducers = 3, kFeeds = 40;
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    // p is captured by value because the loop changes it; h and stop are references, so the
    // threads must be joined before either goes out of scope.
    producers.emplace_back([&, p] {
      for (int i = 0; !stop; i++) h.Broadcast({{"p", p}, {"n", i}});
    });
  }
  auto bg = base::Context::Background();
  int received = 0;
  for (int f = 0; f < kFeeds; f++) {
    auto q = h.Subscribe();
    // Starts at -1 because a first n may be 0. One entry per producer, since order holds only
    // within a thread; a feed may start late or miss events, so n must grow but need not be
    // consecutive.
    std::vector<int> last(kProducers, -1);
    Frame fr;
    for (int k = 0; k < 20 && q->Pop(&fr, bg, base::Clock::now() + std::chrono::milliseconds(5)) ==
                                  base::PopStatus::kItem;
         k++) {
      auto ev = nlohmann::json::parse(*fr);
      const int p = ev["p"], n = ev["n"];
      EXPECT_GT(n, last[p]) << "feed " << f << " producer " << p;
      last[p] = n;
      received++;
    }
    h.Unsubscribe(q);
    // The producers are still running here, so an unchanged size also shows that the closed queue
    // refuses their offers.
    const size_t left = q->size();
    h.Broadcast({{"p", 0}, {"n", -1}});
    EXPECT_EQ(q->size(), left);
    EXPECT_TRUE(q->closed());
  }
  // Must be set before the joins, as the producer loops end only on this flag.
  stop = true;
  for (auto& t : producers) t.join();
  EXPECT_EQ(h.subscribers(), 0u);
  EXPECT_GT(received, kFeeds);  // the feeds did take part in the broadcasts
}

}  // namespace
}  // namespace hub
