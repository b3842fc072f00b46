// The event-stream loop against the fake service over real HTTP.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/base/log.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "testsupport/fake_sync.h"

namespace sessionsvr {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeSync;
using testsupport::SyncFault;
const base::Context bg = base::Context::Background();

std::mutex logMu;
std::vector<std::string> logLines;
void KeepLog(std::string_view line) {
  std::lock_guard lk(logMu);
  logLines.emplace_back(line);
}

// Runs a client's loop on a thread of its own and records what it sees.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc->Start();
    base::SetLogSink(&KeepLog);
    std::lock_guard lk(logMu);
    logLines.clear();
  }
  void TearDown() override {
    if (client) client->Close();
    if (loop.valid()) loop.wait();
    base::SetLogSink(nullptr);
  }

  // A paired client whose waits between connections are recorded (and not
  // waited); wait decides whether the loop goes on.
  void Pair(Options opt = {}) {
    auto login = Login(bg, svc->base_url(), "secret", "Mac", "darwin", "dev-a", "");
    ASSERT_TRUE(login) << login.error().Text();
    if (!opt.wait) {
      opt.wait = [this](const base::Context& ctx, std::chrono::milliseconds d) {
        size_t n = 0;
        {
          std::lock_guard lk(mu);
          delays.push_back(d.count() / 1000);
          n = delays.size();
        }
        cv.notify_all();
        return !ctx.Done() && (!stopAfterWaits || n < stopAfterWaits);
      };
    }
    client = std::make_unique<Sync>(svc->base_url(), login->AccessToken, login->RefreshToken,
                                    login->AccessExpiresAt, login->DeviceID, "", opt);
    client->OnError = [this](const base::Error& e) {
      {
        std::lock_guard lk(mu);
        errors.push_back(e.Text());
      }
      cv.notify_all();
    };
  }
  void Start() {
    loop = std::async(std::launch::async, [this] {
      client->Run(bg,
                  [this](const RemoteEvent& e) {
                    if (onEvent) onEvent(e);
                    {
                      std::lock_guard lk(mu);
                      events.push_back(e);
                    }
                    cv.notify_all();
                  },
                  [this] {
                    std::lock_guard lk(mu);
                    ++connects;
                  });
    });
  }
  // Waits until pred holds (under mu).
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, pred);
  }
  size_t Hellos() {
    size_t n = 0;
    for (const auto& e : events) n += e.Type == "hello";
    return n;
  }
  // The loop has returned (it is not stuck); not a speed check.
  bool LoopEnded() { return loop.wait_for(10s) == std::future_status::ready; }

  std::unique_ptr<FakeSync> svc = std::make_unique<FakeSync>();
  std::unique_ptr<Sync> client;
  std::future<void> loop;
  std::function<void(const RemoteEvent&)> onEvent;  // runs on the loop's thread
  size_t stopAfterWaits = 0;                         // 0: never

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> delays;  // seconds
  std::vector<std::string> errors;
  std::vector<RemoteEvent> events;
  int connects = 0;
};

TEST_F(StreamTest, DelaysGrowToThirtyTwoSecondsAndStartAgainAfterAGreeting) {
  svc->Inject("stream", SyncFault::Error("Unknown", "down", 500), 7);
  onEvent = [this](const RemoteEvent& e) {
    // The greeted connection ends at once and the next one fails again.
    if (e.Type != "hello") return;
    svc->Inject("stream", SyncFault::Error("Unknown", "down", 500), 1);
    svc->CloseStreams();
  };
  stopAfterWaits = 9;
  Pair();
  Start();
  ASSERT_TRUE(LoopEnded());
  EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 32, 1, 2}));
  EXPECT_EQ(connects, 9);
  EXPECT_EQ(Hellos(), 1u);
  ASSERT_EQ(errors.size(), 9u);
  EXPECT_EQ(errors[0], "Unknown: down");
  EXPECT_EQ(errors[7], "unexpected EOF");
  std::lock_guard lk(logMu);
  EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                          [](const std::string& l) { return l.ends_with(" sessionsvr stream: Unknown: down\n"); }),
            8);
}

TEST_F(StreamTest, EventsReachTheHandlerAndBadMessagesAreSkipped) {
  Pair(Options{.timeout = 300ms});  // the action limit does not bound the stream
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Hellos() == 1; }));
  auto req = svc->Requests("stream").at(0);
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(req.headers.Get("Accept"), "text/event-stream");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer " + client->currentAccess());
  EXPECT_EQ(req.headers.Get("X-Language"), "zh-CN");
  EXPECT_EQ(req.headers.Get("X-Trace-Id").size(), 26u);

  std::this_thread::sleep_for(600ms);  // longer than the action limit
  svc->EmitRaw("data: {\"success\":tru\n\n");                                  // bad JSON
  svc->EmitRaw("data: " + std::string(100 * 1024, 'x') + "\n\n");               // over-long
  svc->EmitRaw(": keep-alive\r\nevent: x\r\ndata: {\"success\":true,\r\ndata: \"data\":{\"type\":\"answer\",\"sessionId\":\"S1\"}}\r\n\r\n");
  svc->EmitEvent({{"type", "session"}, {"sessionId", "S2"}, {"ownerDeviceId", "D"}});
  ASSERT_TRUE(WaitUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events[1].Type, "answer");
  EXPECT_EQ(events[1].SessionID, "S1");
  EXPECT_EQ(events[2].OwnerDeviceID, "D");
  EXPECT_EQ(events[2].ServerID, events[0].ServerID);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(svc->Count("stream"), 1);
}

TEST_F(StreamTest, RefusedTokensAreRefreshedOncePerConnection) {
  struct Case {
    const char* name;
    std::function<void(FakeSync*)> before;      // before the loop starts
    std::function<void(FakeSync*)> afterHello;  // on the first greeting
    int refreshes;
    std::string error;
  };
  const Case cases[] = {
      {"200 envelope instead of the stream", [](FakeSync* s) { s->ExpireAccessTokens(); }, nullptr, 1,
       "TokenExpired: TokenExpired"},
      {"refusal inside the stream", nullptr,
       [](FakeSync* s) {
         s->EmitRaw("data: {\"success\":false,\"errCode\":\"TokenExpired\",\"error\":\"expired\"}\n\n");
       },
       1, "TokenExpired: expired"},
      {"401 envelope: no refresh",
       [](FakeSync* s) {
         s->SetAuthErrorStatus(401);
         s->ExpireAccessTokens();
       },
       nullptr, 0, "TokenExpired: TokenExpired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service and client per case.
    if (client) client->Close();
    if (loop.valid()) loop.wait();
    svc = std::make_unique<FakeSync>();
    svc->Start();
    delays.clear();
    errors.clear();
    events.clear();
    stopAfterWaits = 1;
    Pair();
    if (c.before) c.before(svc.get());
    bool first = true;
    onEvent = [&](const RemoteEvent& e) {
      if (e.Type == "hello" && first && c.afterHello) c.afterHello(svc.get());
      first = false;
    };
    Start();
    ASSERT_TRUE(LoopEnded());
    EXPECT_EQ(svc->Count("auth.refresh"), c.refreshes);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.error);
    if (c.refreshes == 1) {
      // The next connection goes out with the new token and is greeted.
      stopAfterWaits = 0;
      onEvent = nullptr;
      const std::string before = client->currentAccess();
      const size_t hellos = Hellos();
      Start();
      ASSERT_TRUE(WaitUntil([&] { return Hellos() > hellos; }));
      auto reqs = svc->Requests("stream");
      EXPECT_EQ(reqs.back().headers.Get("Authorization"), "Bearer " + before);
      EXPECT_NE(reqs.front().headers.Get("Authorization"), reqs.back().headers.Get("Authorization"));
      client->Close();
      ASSERT_TRUE(LoopEnded());
    }
  }
}

TEST_F(StreamTest, CloseEndsTheLoopWhateverItIsDoing) {
  // A service that closes every stream right after its greeting: the loop
  // goes on at the first delay.
  Pair();
  onEvent = [this](const RemoteEvent&) { svc->CloseStreams(); };
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Hellos() >= 3; }));
  client->Close();
  ASSERT_TRUE(LoopEnded());
  EXPECT_EQ(delays.at(0), 1);
  EXPECT_EQ(delays.at(1), 1);

  // An open, quiet stream.
  Pair();
  onEvent = nullptr;
  events.clear();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Hellos() == 1; }));
  client->Close();
  ASSERT_TRUE(LoopEnded());

  // A service that does not answer; a real wait between connections.
  svc->Inject("stream", SyncFault::Delay(60000), -1);
  Options slow;
  slow.wait = [](const base::Context& ctx, std::chrono::milliseconds d) { return !ctx.WaitFor(d); };
  Pair(slow);
  const int calls = svc->Count("stream");
  const size_t failures = errors.size();
  Start();
  ASSERT_TRUE(svc->WaitForCalls("stream", calls + 1));
  client->Close();
  ASSERT_TRUE(LoopEnded());
  EXPECT_EQ(errors.size(), failures);  // an end by Close is no failure

  // Closed before Run: returns without connecting.
  const int before = svc->Count("stream");
  client->Close();
  Start();
  ASSERT_TRUE(LoopEnded());
  EXPECT_EQ(svc->Count("stream"), before);
}

TEST_F(StreamTest, ASlowAnswerEndsTheConnectionAndTheLoopGoesOn) {
  svc->Inject("stream", SyncFault::Delay(60000), 1);
  Options opt;
  opt.streamAnswerTimeout = 300ms;
  Pair(opt);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Hellos() == 1; }));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("no answer within 300 ms"), std::string::npos) << errors[0];
  EXPECT_EQ(delays, (std::vector<int64_t>{1}));
}

}  // namespace
}  // namespace sessionsvr
