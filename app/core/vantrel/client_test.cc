#include "core/vantrel/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testsupport/fake_llm.h"
#include "testsupport/http_client.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeLLM;
using testsupport::FakeReply;
using testsupport::SSEScript;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kMessages = "/anthropic/v1/messages";

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = fake_.Start(); }

  Client NewClient() { return New(base_, "sk-test"); }

  StreamRequest Basic() {
    StreamRequest r;
    r.Model = "m1";
    r.System = "sys";
    r.Messages = {{{"role", "user"}, {"content", "hi"}}};
    return r;
  }

  // Reads the queue until it is closed.
  static std::vector<Event> Drain(EventQueue& q) {
    std::vector<Event> out;
    Event ev;
    while (q.Pop(&ev, base::Context::Background(), base::Clock::now() + 10s) == base::PopStatus::kItem) {
      out.push_back(std::move(ev));
    }
    EXPECT_TRUE(q.closed());
    return out;
  }

  // "type:index" for block events, "text:<text>", ... for a compact view.
  static std::vector<std::string> Summary(const std::vector<Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      std::string s = e.Type;
      if (e.Type == "text" || e.Type == "thinking") s += ":" + std::to_string(e.Index) + ":" + e.Text;
      if (e.Type == "signature") s += ":" + std::to_string(e.Index) + ":" + e.Signature;
      if (e.Type == "block_start") s += ":" + std::to_string(e.Index) + ":" + e.Block.value("type", "");
      if (e.Type == "block_stop" || e.Type == "citation") s += ":" + std::to_string(e.Index);
      if (e.Type == "message_delta") s += ":" + e.StopReason + ":" + e.Title;
      if (e.Type == "error") s += ":" + (e.Err ? e.Err->Text() : "<no error>");
      out.push_back(s);
    }
    return out;
  }

  // Reads the answer through Open on this thread.
  std::vector<Event> OpenAll(const StreamRequest& req) {
    auto st = NewClient().Open(base::Context::Background(), req);
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return {};
    std::vector<Event> out;
    Event ev;
    while ((*st)->Next(&ev)) out.push_back(std::move(ev));
    EXPECT_FALSE((*st)->Next(&ev));  // over for good
    return out;
  }

  std::vector<Event> StreamAll(const StreamRequest& req) {
    auto q = NewClient().Stream(base::Context::Background(), req);
    EXPECT_TRUE(q) << q.error().Text();
    if (!q) return {};
    EXPECT_EQ((*q)->capacity(), 64u);
    return Drain(**q);
  }

  FakeLLM fake_;
  std::string base_;
};

TEST(NewTest, BaseURL) {
  EXPECT_EQ(New("", "k").BaseURL, std::string(DefaultBaseURL()));
  EXPECT_FALSE(DefaultBaseURL().empty());
  EXPECT_EQ(New("http://h:1/x//", "k").BaseURL, "http://h:1/x");
  EXPECT_EQ(New("http://h:1", " k ").APIKey, " k ");
}

TEST(APIErrorTest, TextAndRecovery) {
  EXPECT_EQ((APIError{401, "bad key"}).Error(), "vantrel api: 401 bad key");
  EXPECT_EQ((APIError{0, "boom"}).Error(), "vantrel api: boom");
  EXPECT_EQ((APIError{-1, "boom"}).Error(), "vantrel api: boom");
  base::Error e = APIError{429, "slow down"}.ToError();
  EXPECT_TRUE(e.Is(base::ErrorKind::kRemote));
  EXPECT_EQ(e.Text(), "vantrel api: 429 slow down");
  EXPECT_EQ(e.value(), 429);
  auto back = APIError::From(base::Error::Wrap(e, "generate"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Status, 429);
  EXPECT_EQ(back->Message, "slow down");
  EXPECT_FALSE(APIError::From(base::Error("other", base::ErrorKind::kRemote)));
}

TEST(ExtractMessageTest, Cases) {
  const std::string long_text(400, 'x');
  struct Case {
    std::string body, fallback, want;
  };
  const Case cases[] = {
      {R"({"error":{"message":"m"}})", "fb", "m"},
      {R"({"error":{"message":""}})", "fb", R"({"error":{"message":""}})"},
      {R"({"error":"flat"})", "fb", R"({"error":"flat"})"},
      {"  plain text \n", "fb", "plain text"},
      {long_text, "fb", long_text.substr(0, 300)},
      {"\n\t " + long_text, "fb", long_text.substr(0, 300)},
      // Byte 300 inside a character: the character is left out whole.
      {std::string(299, 'a') + "\xe4\xb8\xad tail", "fb", std::string(299, 'a')},
      {std::string(298, 'a') + "\xe4\xb8\xad tail", "fb", std::string(298, 'a')},
      {std::string(297, 'a') + "\xe4\xb8\xad tail", "fb", std::string(297, 'a') + "\xe4\xb8\xad"},
      {"", "500 Internal Server Error", "500 Internal Server Error"},
      {" \r\n ", "fb", "fb"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ExtractMessage(tc.body, tc.fallback), tc.want) << tc.body;
}

TEST_F(StreamTest, RequestCarriesTheStatedHeadersAndBody) {
  struct Case {
    std::string name;
    StreamRequest req;
    std::vector<std::string> tools;
    bool beta;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto change, std::vector<std::string> tools, bool beta) {
    StreamRequest r = Basic();
    change(r);
    cases.push_back({std::move(name), std::move(r), std::move(tools), beta});
  };
  add("plain", [](StreamRequest&) {}, {}, false);
  add("search alone offers both tools", [](StreamRequest& r) { r.Search = true; },
      {"vantrel_read_url", "vantrel_web_search"}, false);
  add("read url alone", [](StreamRequest& r) { r.ReadURL = true; }, {"vantrel_read_url"}, false);
  add("everything",
      [](StreamRequest& r) {
        r.Search = r.ReadURL = r.Thinking = r.SafetyCheck = r.Title = r.Files = true;
        r.MaxTokens = 4096;
        r.System = "";
      },
      {"vantrel_read_url", "vantrel_web_search"}, true);
  add("negative max tokens", [](StreamRequest& r) { r.MaxTokens = -5; }, {}, false);

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StreamAll(tc.req);
    auto reqs = fake_.Requests("POST", kMessages);
    ASSERT_FALSE(reqs.empty());
    const auto& got = reqs.back();
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(got.headers.Get("Accept"), "text/event-stream");
    EXPECT_EQ(got.headers.Get("x-api-key"), "sk-test");
    EXPECT_EQ(got.headers.Has("anthropic-beta"), tc.beta);
    if (tc.beta) {
      EXPECT_EQ(got.headers.Get("anthropic-beta"), "files-api-2025-04-14");
    }
    EXPECT_FALSE(got.headers.Has("anthropic-version"));
    EXPECT_FALSE(got.headers.Has("Authorization"));

    json body = got.JSON();
    ASSERT_TRUE(body.is_object()) << got.body;
    EXPECT_EQ(body["model"], "m1");
    EXPECT_EQ(body["system"], tc.req.System);
    EXPECT_EQ(body["messages"], json::array({{{"role", "user"}, {"content", "hi"}}}));
    EXPECT_EQ(body["thinking"], json({{"type", tc.req.Thinking ? "enabled" : "disabled"}}));
    EXPECT_EQ(body["stream"], true);
    std::vector<std::string> tools;
    ASSERT_TRUE(body["tools"].is_array());
    for (const auto& t : body["tools"]) {
      EXPECT_EQ(t["type"], t["name"]);
      EXPECT_EQ(t.size(), 2u);
      tools.push_back(t["name"]);
    }
    EXPECT_EQ(tools, tc.tools);
    EXPECT_EQ(body.contains("safety_check"), tc.req.SafetyCheck);
    if (tc.req.SafetyCheck) {
      EXPECT_EQ(body["safety_check"], json({{"level", "high"}}));
    }
    EXPECT_EQ(body.contains("title"), tc.req.Title);
    if (tc.req.Title) {
      EXPECT_EQ(body["title"], json({{"enabled", true}}));
    }
    EXPECT_EQ(body.contains("max_tokens"), tc.req.MaxTokens > 0);
    if (tc.req.MaxTokens > 0) {
      EXPECT_EQ(body["max_tokens"], tc.req.MaxTokens);
    }
    size_t keys = 6 + tc.req.SafetyCheck + tc.req.Title + (tc.req.MaxTokens > 0);
    EXPECT_EQ(body.size(), keys);
  }
}

TEST_F(StreamTest, FullAnswerInOrder) {
  const json cite = {{"type", "web_search_result_location"}, {"url", "https://a"}, {"cited_text", "x"}};
  SSEScript s;
  s.MessageStart({{"input_tokens", 30}, {"output_tokens", 1}, {"cache_read_input_tokens", 7}})
      .Ping()
      .ThinkingBlock(0, {"let me ", "think"}, "SIG")
      .WebSearchBlocks(1, "weather", json::array({{{"type", "web_search_result"}, {"url", "https://a"}}}))
      .TextBlock(3, {"Hel", "lo"}, {cite})
      .MessageDelta("end_turn",
                    {{"output_tokens", 42}, {"server_tool_use", {{"web_search_requests", 1}}}}, "Weather")
      .MessageStop();
  fake_.QueueMessages(FakeReply::Stream(s));
  auto evs = StreamAll(Basic());
  EXPECT_THAT(Summary(evs),
              ElementsAre("block_start:0:thinking", "thinking:0:let me ", "thinking:0:think",
                          "signature:0:SIG", "block_stop:0", "block_start:1:server_tool_use",
                          "block_stop:1", "block_start:2:web_search_tool_result", "block_stop:2",
                          "block_start:3:text", "text:3:Hel", "text:3:lo", "citation:3", "block_stop:3",
                          "message_delta:end_turn:Weather", "message_stop"));
  ASSERT_EQ(evs.size(), 16u);
  EXPECT_EQ(evs[12].Citation, cite);
  EXPECT_EQ(evs[7].Block["content"][0]["url"], "https://a");
  for (size_t i = 0; i < 14; ++i) EXPECT_FALSE(evs[i].Usage.has_value()) << i;
  ASSERT_TRUE(evs[14].Usage.has_value());
  EXPECT_EQ(*evs[14].Usage, (model::Usage{0, 42, 0, 0, 1}));
  ASSERT_TRUE(evs[15].Usage.has_value());
  EXPECT_EQ(*evs[15].Usage, *evs[14].Usage);
  for (const auto& e : evs) EXPECT_FALSE(e.Err.has_value());
}

TEST_F(StreamTest, UsageFromMessageStartReachesTheEnd) {
  SSEScript s;
  s.MessageStart({{"input_tokens", 5}, {"output_tokens", 2}})
      .TextBlock(0, {"x"})
      .MessageDelta("refusal", nullptr)
      .MessageStop();
  fake_.QueueMessages(FakeReply::Stream(s));
  auto evs = StreamAll(Basic());
  ASSERT_THAT(Summary(evs), ElementsAre("block_start:0:text", "text:0:x", "block_stop:0",
                                        "message_delta:refusal:", "message_stop"));
  ASSERT_TRUE(evs[3].Usage && evs[4].Usage);
  EXPECT_EQ(*evs[3].Usage, (model::Usage{5, 2, 0, 0, 0}));
}

TEST_F(StreamTest, EventStreamFramingEndToEnd) {
  const std::string delta0 = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})";
  struct Case {
    std::string name, raw;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"data split over lines",
       "data: {\"type\":\"content_block_delta\",\ndata: \"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n",
       {"text:0:a"}},
      {"data without space", "data:" + delta0 + "\n\n", {"text:0:a"}},
      {"event line only", "event: content_block_delta\n\n", {}},
      {"ping and comments skipped", ": keep-alive\n\nevent: ping\ndata: {\"type\":\"ping\"}\n\n", {}},
      {"data not an object", "data: [1]\n\ndata: 17\n\ndata: nonsense\n\n", {}},
      {"index as numeric text",
       "data: {\"type\":\"content_block_delta\",\"index\":\"2\",\"delta\":{\"type\":\"text_delta\",\"text\":\"b\"}}\n\n",
       {"text:2:b"}},
      {"crlf frames", "event: x\r\ndata: " + delta0 + "\r\n\r\n", {"text:0:a"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SSEScript s;
    s.Raw(tc.raw).MessageStop();
    fake_.QueueMessages(FakeReply::Stream(s));
    std::vector<std::string> want = tc.want;
    want.push_back("message_stop");
    EXPECT_EQ(Summary(StreamAll(Basic())), want);
  }
}

TEST_F(StreamTest, NothingAfterMessageStop) {
  SSEScript s;
  s.TextBlock(0, {"a"}).MessageStop().TextDelta(0, "late").MessageStop();
  fake_.QueueMessages(FakeReply::Stream(s));
  EXPECT_THAT(Summary(StreamAll(Basic())),
              ElementsAre("block_start:0:text", "text:0:a", "block_stop:0", "message_stop"));
}

TEST_F(StreamTest, CutStreamEndsWithAnInterruptionError) {
  for (auto end : {FakeReply::End::kCut, FakeReply::End::kBreak}) {
    SCOPED_TRACE(end == FakeReply::End::kCut ? "body ends" : "connection breaks");
    auto s = testsupport::TextAnswer({"par", "tial"});
    fake_.QueueMessages(FakeReply::Stream(s, end));
    auto evs = StreamAll(Basic());
    EXPECT_THAT(Summary(evs),
                ElementsAre("block_start:0:text", "text:0:par", "text:0:tial", "block_stop:0",
                            "message_delta:end_turn:",
                            "error:stream interrupted before message_stop"));
    ASSERT_FALSE(evs.empty());
    EXPECT_FALSE(APIError::From(*evs.back().Err).has_value());
  }
}

TEST_F(StreamTest, ErrorEventEndsTheStream) {
  SSEScript s;
  s.MessageStart().TextBlock(0, {"a"}).ErrorEvent("overloaded_error", "Overloaded").TextDelta(0, "never");
  fake_.QueueMessages(FakeReply::Stream(s));
  auto evs = StreamAll(Basic());
  EXPECT_THAT(Summary(evs), ElementsAre("block_start:0:text", "text:0:a", "block_stop:0",
                                        "error:vantrel api: Overloaded"));
  auto api = APIError::From(*evs.back().Err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 0);
  EXPECT_EQ(api->Message, "Overloaded");
}

TEST_F(StreamTest, RefusedRequestsGiveAPIErrors) {
  const std::string long_body(500, 'q');
  struct Case {
    std::string name;
    FakeReply reply;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"json error", FakeReply::Error(401, "m"), 401, "vantrel api: 401 m"},
      {"long plain body", FakeReply::Plain(500, "text/plain", long_body), 500,
       "vantrel api: 500 " + long_body.substr(0, 300)},
      {"empty body", FakeReply::Plain(502, "text/plain", ""), 502, "vantrel api: 502 502 Bad Gateway"},
      {"blank body", FakeReply::Plain(429, "text/plain", " \n "), 429,
       "vantrel api: 429 429 Too Many Requests"},
      {"html 200", FakeReply::Plain(200, "text/html; charset=utf-8", "<html>hi</html>"), 200,
       "vantrel api: 200 unexpected content type: text/html; charset=utf-8 <html>hi</html>"},
      {"json 200 with error", FakeReply::Error(200, "odd"), 200,
       "vantrel api: 200 unexpected content type: application/json odd"},
      {"empty 200", FakeReply::Plain(200, "", ""), 200, "vantrel api: 200 unexpected content type:  "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.QueueMessages(tc.reply);
    auto q = NewClient().Stream(base::Context::Background(), Basic());
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Text(), tc.text);
    auto api = APIError::From(q.error());
    ASSERT_TRUE(api);
    EXPECT_EQ(api->Status, tc.status);
  }
}

TEST_F(StreamTest, TransportFailureGivesNoQueue) {
  Client c = New("http://127.0.0.1:" + std::to_string(testsupport::FreePort()), "k");
  auto q = c.Stream(base::Context::Background(), Basic());
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().kind(), base::ErrorKind::kNetwork) << q.error().Text();
  EXPECT_FALSE(APIError::From(q.error()));
}

TEST_F(StreamTest, CancellingAnIdleStreamClosesTheQueueWithoutError) {
  SSEScript s;
  s.MessageStart().BlockStart(0, {{"type", "text"}, {"text", ""}}).TextDelta(0, "so far");
  fake_.QueueMessages(FakeReply::Stream(s, FakeReply::End::kHang));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto q = NewClient().Stream(ctx, Basic());
  ASSERT_TRUE(q) << q.error().Text();
  Event ev;
  ASSERT_EQ((*q)->Pop(&ev, base::Context::Background(), base::Clock::now() + 5s), base::PopStatus::kItem);
  EXPECT_EQ(ev.Type, "block_start");
  ASSERT_EQ((*q)->Pop(&ev, base::Context::Background(), base::Clock::now() + 5s), base::PopStatus::kItem);
  EXPECT_EQ(ev.Text, "so far");
  // The stream is idle now.
  EXPECT_EQ((*q)->Pop(&ev, base::Context::Background(), base::Clock::now() + 100ms),
            base::PopStatus::kTimeout);
  cancel();
  auto rest = Drain(**q);
  EXPECT_TRUE(rest.empty()) << Summary(rest).front();
  // The service sees the client leave.
  EXPECT_TRUE(fake_.WaitIdle(5s));
}

TEST_F(StreamTest, ReaderWaitsForRoomAndStopsWhenCancelledWhileFull) {
  SSEScript s;
  s.MessageStart().BlockStart(0, {{"type", "text"}, {"text", ""}});
  for (int i = 0; i < 150; ++i) s.TextDelta(0, std::to_string(i));
  s.BlockStop(0).MessageDelta("end_turn").MessageStop();

  // A slow consumer still gets every event in order.
  fake_.QueueMessages(FakeReply::Stream(s));
  {
    auto q = NewClient().Stream(base::Context::Background(), Basic());
    ASSERT_TRUE(q);
    auto until = base::Clock::now() + 5s;
    while ((*q)->size() < 64 && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ((*q)->size(), 64u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ((*q)->size(), 64u);
    auto evs = Drain(**q);
    ASSERT_EQ(evs.size(), 154u);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(evs[1 + i].Text, std::to_string(i));
    EXPECT_EQ(evs.back().Type, "message_stop");
  }
  // Cancelled while the queue is full: what is queued stays, nothing more
  // comes, the queue closes.
  fake_.QueueMessages(FakeReply::Stream(s));
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto q = NewClient().Stream(ctx, Basic());
    ASSERT_TRUE(q);
    auto until = base::Clock::now() + 5s;
    while ((*q)->size() < 64 && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
    cancel();
    auto until_closed = base::Clock::now() + 5s;
    while (!(*q)->closed() && base::Clock::now() < until_closed) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE((*q)->closed());
    auto evs = Drain(**q);
    EXPECT_EQ(evs.size(), 64u);
    for (const auto& e : evs) EXPECT_NE(e.Type, "error");
  }
  EXPECT_TRUE(fake_.WaitIdle(5s));
}

TEST_F(StreamTest, OpenGivesTheEventsOfTheQueueOnTheCallersThread) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string last;
  };
  SSEScript error;
  error.TextBlock(0, {"a"}).ErrorEvent("overloaded_error", "Overloaded").TextDelta(0, "never");
  SSEScript after_stop;
  after_stop.TextBlock(0, {"a"}).MessageStop().TextDelta(0, "late");
  const Case cases[] = {
      {"complete", FakeReply::Stream(testsupport::TextAnswer({"par", "tial"})), "message_stop"},
      {"body cut", FakeReply::Stream(testsupport::TextAnswer({"par", "tial"}), FakeReply::End::kCut),
       "error:stream interrupted before message_stop"},
      {"connection breaks",
       FakeReply::Stream(testsupport::TextAnswer({"par", "tial"}), FakeReply::End::kBreak),
       "error:stream interrupted before message_stop"},
      {"error event", FakeReply::Stream(error), "error:vantrel api: Overloaded"},
      {"after message_stop", FakeReply::Stream(after_stop), "message_stop"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.QueueMessages(tc.reply);
    auto queued = Summary(StreamAll(Basic()));
    fake_.QueueMessages(tc.reply);
    auto pulled = Summary(OpenAll(Basic()));
    EXPECT_EQ(pulled, queued);
    ASSERT_FALSE(pulled.empty());
    EXPECT_EQ(pulled.back(), tc.last);
  }

  // Cancelling wakes a Next that waits on an idle stream: the stream ends
  // without an error, and the service sees the client leave.
  SSEScript s;
  s.MessageStart().BlockStart(0, {{"type", "text"}, {"text", ""}}).TextDelta(0, "so far");
  fake_.QueueMessages(FakeReply::Stream(s, FakeReply::End::kHang));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto st = NewClient().Open(ctx, Basic());
  ASSERT_TRUE(st) << st.error().Text();
  Event ev;
  ASSERT_TRUE((*st)->Next(&ev));
  EXPECT_EQ(ev.Type, "block_start");
  ASSERT_TRUE((*st)->Next(&ev));
  EXPECT_EQ(ev.Text, "so far");
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  EXPECT_FALSE((*st)->Next(&ev));
  canceller.join();
  EXPECT_TRUE(fake_.WaitIdle(5s));
}

TEST_F(StreamTest, GatedStreamDeliversEventsAsTheyArrive) {
  SSEScript s;
  s.MessageStart().TextBlock(0, {"before"});
  s.Gate("rest").MessageDelta("end_turn").MessageStop();
  fake_.QueueMessages(FakeReply::Stream(s));
  auto q = NewClient().Stream(base::Context::Background(), Basic());
  ASSERT_TRUE(q);
  std::vector<Event> first;
  Event ev;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ((*q)->Pop(&ev, base::Context::Background(), base::Clock::now() + 5s), base::PopStatus::kItem);
    first.push_back(ev);
  }
  EXPECT_THAT(Summary(first), ElementsAre("block_start:0:text", "text:0:before", "block_stop:0"));
  EXPECT_FALSE((*q)->closed());
  fake_.Release("rest");
  EXPECT_THAT(Summary(Drain(**q)), ElementsAre("message_delta:end_turn:", "message_stop"));
}

}  // namespace
}  // namespace vantrel
