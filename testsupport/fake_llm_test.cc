// The fake LLM service's own routes, driven with the project's HTTP client.
#include "testsupport/fake_llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/httpx/client.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture object for each test, so every test has its own service, port,
// reply queues and request log, and no state passes from one test to the next.
class FakeLLMTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = fake_.Start(); }

  // Sends one request under the background context, which sets no deadline. The path is appended
  // to the base URL as it stands, so it must start with a slash and may carry a query. A test that
  // needs a timeout builds its own request.
  base::Result<httpx::ClientResponse> Call(std::string method, std::string path, std::string body = "",
                                           httpx::Headers headers = {}) {
    httpx::ClientRequest r;
    r.method = std::move(method);
    r.url = base_ + path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return client_.Do(base::Context::Background(), r);
  }

  // Reads at most 1 MiB and turns a failed read into a text, so the failure shows up as a mismatch
  // in the caller's comparison.
  static std::string Body(httpx::ClientResponse& resp) {
    return resp.ReadAll(base::Context::Background(), 1 << 20).value_or("<read error>");
  }

  FakeLLM fake_;
  std::string base_;
  httpx::Client client_;
};

TEST_F(FakeLLMTest, ToolRoutesAndUnknownPaths) {
  fake_.SetASRText("你好");
  auto asr = Call("POST", "/v1/tools/asr", "--b--");
  ASSERT_TRUE(asr);
  EXPECT_EQ(json::parse(Body(*asr)), json({{"text", "你好"}}));

  fake_.SetTTSAudio("0123456789", 3);
  auto tts = Call("POST", "/v1/tools/tts", R"({"text":"hi"})");
  ASSERT_TRUE(tts);
  EXPECT_EQ(tts->headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(Body(*tts), "0123456789");

  auto del = Call("DELETE", "/anthropic/v1/files/file_9");
  ASSERT_TRUE(del);
  EXPECT_EQ(json::parse(Body(*del)), json({{"id", "file_9"}, {"type", "file_deleted"}}));

  auto missing = Call("GET", "/nowhere?x=1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_THAT(Body(*missing), HasSubstr("not found"));

  // The log keeps arrival order: 0 is the asr call, 1 tts, 2 the delete and 3 the unknown path, so
  // a request answered with 404 is recorded too.
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, "--b--");
  EXPECT_EQ(reqs[1].JSON(), json({{"text", "hi"}}));
  EXPECT_EQ(reqs[3].query, "x=1");
  // A body that is not JSON, here "--b--", must read as null instead of throwing.
  EXPECT_TRUE(reqs[0].JSON().is_null());
}

TEST_F(FakeLLMTest, QueuedRepliesComeOnceInOrderThenTheDefault) {
  fake_.Queue("DELETE", "/anthropic/v1/files/f", FakeReply::Error(404, "gone"));
  fake_.Queue("DELETE", "/anthropic/v1/files/f", FakeReply::Plain(500, "text/plain", "boom"));
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = Call("DELETE", "/anthropic/v1/files/f");
    ASSERT_TRUE(r);
    statuses.push_back(r->status);
  }
  // The first two calls use up the two queued replies; the third finds the queue empty and gets
  // the route's own 200.
  EXPECT_EQ(statuses, (std::vector<int>{404, 500, 200}));
  EXPECT_TRUE(fake_.WaitForRequests("DELETE", "/anthropic/v1/files/f", 3, 1s));
  // Only three requests were made, so this wait has to run out its 50 ms and report false.
  EXPECT_FALSE(fake_.WaitForRequests("DELETE", "/anthropic/v1/files/f", 4, 50ms));
}

TEST_F(FakeLLMTest, DefaultMessagesAnswerIsACompleteStream) {
  auto r = Call("POST", "/anthropic/v1/messages", "{}");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->headers.Get("Content-Type"), HasSubstr("text/event-stream"));
  std::string body = Body(*r);
  EXPECT_THAT(body, HasSubstr("event: message_start\ndata: {"));
  EXPECT_THAT(body, HasSubstr("\"title\":\"Fake title\""));
  EXPECT_TRUE(body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << body;
}

TEST_F(FakeLLMTest, TheChooserAnswersFromTheRequestAfterTheQueue) {
  // The queued reply outranks the chooser. The first two cases send the same body to show it: the
  // first gets 529 from the queue, the second is echoed by the chooser. The order of the cases
  // therefore matters.
  fake_.QueueMessages(FakeReply::Error(529, "queued first"));
  fake_.SetMessagesChooser([](const FakeRequest& req) {
    const std::string q = req.JSON().value("q", "");
    if (q == "fail") return FakeReply::Error(500, "chosen failure");
    return FakeReply::Stream(TextAnswer({"echo: " + q}));
  });
  struct Case {
    std::string body;
    int status;
    std::string has;
  };
  const Case cases[] = {
      {R"({"q":"hi"})", 529, "queued first"},
      {R"({"q":"hi"})", 200, "echo: hi"},
      {R"({"q":"fail"})", 500, "chosen failure"},
  };
  for (const Case& c : cases) {
    auto r = Call("POST", "/anthropic/v1/messages", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.has;
    EXPECT_THAT(Body(*r), HasSubstr(c.has));
  }
  // The request answered from the queue is counted along with the two the chooser answered.
  EXPECT_EQ(fake_.Requests("POST", "/anthropic/v1/messages").size(), 3u);
}

TEST_F(FakeLLMTest, HangingStreamEndsWhenTheServiceStops) {
  SSEScript s;
  s.Ping();
  fake_.QueueMessages(FakeReply::Stream(s, FakeReply::End::kHang));
  auto r = Call("POST", "/anthropic/v1/messages", "{}");
  ASSERT_TRUE(r);
  char buf[256];
  // Reading the ping first makes sure the stream is under way before its end is tested.
  auto first = r->Read(base::Context::Background(), buf, sizeof buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(fake_.active(), 1);
  // Stop runs on its own thread so that the test can bound it: it must return within 5 s although
  // the stream has no end of its own.
  auto stopping = std::async(std::launch::async, [&] { fake_.Stop(); });
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fake_.active(), 0);
  // The body ends (cleanly or not); it does not hang.
  auto rest = r->ReadAll(base::Context::Background(), 1024);
  // An error is accepted here, and so is a clean end, but then no further bytes may follow the
  // ping.
  if (rest) {
    EXPECT_EQ(*rest, "");
  }
}

TEST_F(FakeLLMTest, StepDelaysAndReplyDelaysEndWhenTheClientLeaves) {
  SSEScript s;
  s.Delay(10000).Ping();
  fake_.QueueMessages(FakeReply::Stream(s));
  fake_.QueueModels(FakeReply::JSON(200, json::object()).After(10000));
  for (const auto& [method, path] : {std::pair{"POST", "/anthropic/v1/messages"}, std::pair{"GET", "/models"}}) {
    SCOPED_TRACE(path);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
    httpx::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    auto r = client_.Do(ctx, req);
    // Do may succeed if the headers come before the delayed step. In that case the read has to
    // fail, as the 100 ms deadline falls long before the first byte at 10 s.
    if (r) {
      char buf[16];
      EXPECT_FALSE(r->Read(ctx, buf, sizeof buf));
    }
    // The 5 s limit is shorter than the 10 s delays, so this holds only if the service gives up
    // its wait once the client has gone.
    EXPECT_TRUE(fake_.WaitIdle(5s));
  }
}

}  // namespace
}  // namespace testsupport
