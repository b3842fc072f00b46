#include <nlohmann/json.hpp>
#include <thread>

#include "core/chatsvr/core/app_fixture.h"

namespace chatsvr {
namespace {

using namespace std::chrono_literals;
using EventsTest = AppFixture;

// Opens a feed and checks its head and hello frame.
testsupport::HttpClient OpenFeed(App& app) {
  auto c = testsupport::HttpClient::Connect(app.port());
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(c->Send("GET", "/api/events", {{"Authorization", "Bearer " + app.token()}}));
  auto head = c->ReadHead();
  EXPECT_TRUE(head.has_value());
  if (head) {
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
    EXPECT_EQ(head->Header("X-Accel-Buffering"), "no");
  }
  auto hello = c->ReadEvent();
  EXPECT_TRUE(hello.has_value());
  if (hello) {
    EXPECT_EQ(*hello, R"(data: {"type":"hello"})");
  }
  return std::move(*c);
}

void WaitSubscribers(App& app, size_t n) {
  for (int i = 0; i < 200 && app.events().subscribers() != n; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(app.events().subscribers(), n);
}

TEST_F(EventsTest, HelloFirstThenEventsToEveryFeedAndPings) {
  app_->emit({{"type", "before"}});  // nobody listens: lost
  auto a = OpenFeed(*app_);
  auto b = OpenFeed(*app_);
  app_->emit({{"type", "session_created"}, {"sessionId", "S1"}});
  for (auto* c : {&a, &b}) {
    auto ev = c->ReadEvent();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(*ev, R"(data: {"sessionId":"S1","type":"session_created"})");
  }
  // With nothing to send the feed pings (the interval is shortened in tests).
  auto ping = a.ReadEvent(3s);
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(*ping, ": ping");
}

TEST_F(EventsTest, FeedWithoutTokenIsRefusedBeforeTheStream) {
  auto r = Do("GET", "/api/events");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(EventsTest, SlowReaderLosesOverflowOnly) {
  auto c = OpenFeed(*app_);
  WaitSubscribers(*app_, 1);
  // The reader does not read while 1000 events (32 MB) go out: more than
  // loopback socket buffers hold. What the buffers hold plus the queue's 128
  // arrive; the rest is dropped, and the newest event after catching up
  // arrives.
  for (int i = 0; i < 1000; i++) {
    app_->emit({{"type", "delta"}, {"n", i}, {"text", std::string(32 * 1024, 'x')}});
  }
  // Read the backlog. Whenever the stream is quiet, emit "after"; the first
  // one that finds room in the queue arrives after the backlog. Pings may
  // come at any point and are skipped.
  int got = 0, last = -1;
  bool after = false;
  for (int quiet = 0; !after && quiet < 50;) {
    auto ev = c.ReadEvent(200ms);
    if (!ev) {
      quiet++;
      app_->emit({{"type", "after"}});
      continue;
    }
    if (ev->starts_with(":")) continue;
    auto j = nlohmann::json::parse(ev->substr(6));
    if (j["type"] == "after") {
      after = true;
      break;
    }
    EXPECT_GT(j["n"].get<int>(), last);  // in order, nothing repeated
    last = j["n"].get<int>();
    got++;
  }
  EXPECT_TRUE(after);
  EXPECT_GE(got, 128);  // at least the queue's room
  EXPECT_LT(got, 1000);  // the socket buffers filled up and the rest was dropped
}

TEST_F(EventsTest, DepartedBrowserIsUnsubscribedWhileIdle) {
  {
    auto c = OpenFeed(*app_);
    WaitSubscribers(*app_, 1);
    c.Close(/*reset=*/false);
  }
  WaitSubscribers(*app_, 0);
  {
    auto c = OpenFeed(*app_);
    WaitSubscribers(*app_, 1);
    c.Close(/*reset=*/true);
  }
  WaitSubscribers(*app_, 0);
}

TEST_F(EventsTest, ShutdownEndsOpenFeeds) {
  auto c = OpenFeed(*app_);
  WaitSubscribers(*app_, 1);
  auto t0 = std::chrono::steady_clock::now();
  StopApp();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(c.WaitClosed(2s));
}

}  // namespace
}  // namespace chatsvr
