/*
 * Drives the LLM pass-through from end to end: a client calls the running app, which forwards to a
 * fake LLM service in the test. The fixture starts that service first and stores its address and a
 * key in the app's settings. Tests queue replies at the service, send requests through the app,
 * and compare both what the service received and what came back. The streaming tests hold the
 * service's answer open to see when data and cancellation pass through.
 */
#include <nlohmann/json.hpp>

#include "core/chatsvr/core/app_fixture.h"
#include "testsupport/fake_llm.h"

namespace chatsvr {
namespace {

using nlohmann::json;
using testsupport::FakeReply;
using testsupport::SSEScript;

class ProxyTest : public AppFixture {
 protected:
  // The service starts first, because Prepare writes base_url_ into the settings and the address
  // is known only once Start has returned.
  void SetUp() override {
    base_url_ = llm_.Start();
    AppFixture::SetUp();
  }
  // The base URL is saved with a trailing "/": no double slash upstream.
  void Prepare(const std::string& dataDir) override {
    SeedKV(dataDir, {{"base_url", base_url_ + "/"}, {"api_key", key_}});
  }
  testsupport::FakeLLM llm_;
  std::string base_url_;
  // Expected in upstream headers, and searched for in the error answer, where it must not appear.
  std::string key_ = "sk-proxy";
};

// Leaves out only the key. The fake service still runs, so an empty request list shows that the
// proxy held the request back and not that it had nowhere to send it.
class ProxyNoKeyTest : public ProxyTest {
 protected:
  void Prepare(const std::string& dataDir) override { SeedKV(dataDir, {{"base_url", base_url_}}); }
};

// The requests carry a valid token, since the route guard answers 401 as well; the code NO_API_KEY
// tells that this 401 comes from the proxy.
TEST_F(ProxyNoKeyTest, EveryRouteRefusesWithoutContactingTheService) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/llm/models"},
      {"POST", "/api/llm/anthropic/v1/messages"},
      {"POST", "/api/llm/anthropic/v1/files"},
      {"DELETE", "/api/llm/anthropic/v1/files/file_1"},
      {"POST", "/api/llm/v1/tools/asr"},
      {"POST", "/api/llm/v1/tools/tts"},
  };
  for (const auto& [method, path] : routes) {
    auto r = DoAuth(method, path);
    EXPECT_EQ(r.status, 401) << path;
    auto e = json::parse(r.body)["error"];
    EXPECT_EQ(e["code"], "NO_API_KEY");
    EXPECT_EQ(e["message"], "Vantrel API key is not configured");
  }
  EXPECT_TRUE(llm_.Requests().empty());
}

TEST_F(ProxyTest, RoutesQueriesAndHeaderFiltering) {
  struct Case {
    const char* method;
    const char* target;
    const char* upstreamPath;
    const char* query;
  };
  // The path loses its "/api/llm" prefix and the query is passed on undecoded, so "a%20b" stays as
  // it is. For the delete route the router hands over the decoded id "../../models"; encoding it
  // again as one segment turns each "/" into "%2F" but leaves the dots.
  const Case cases[] = {
      {"GET", "/api/llm/models?limit=5&q=a%20b", "/models", "limit=5&q=a%20b"},
      {"POST", "/api/llm/anthropic/v1/messages", "/anthropic/v1/messages", ""},
      {"POST", "/api/llm/anthropic/v1/files", "/anthropic/v1/files", ""},
      {"DELETE", "/api/llm/anthropic/v1/files/file_9", "/anthropic/v1/files/file_9", ""},
      // A decoded "/" or ".." in the id stays inside the one path segment.
      {"DELETE", "/api/llm/anthropic/v1/files/..%2F..%2Fmodels", "/anthropic/v1/files/..%2F..%2Fmodels", ""},
      {"POST", "/api/llm/v1/tools/asr?lang=zh", "/v1/tools/asr", "lang=zh"},
      {"POST", "/api/llm/v1/tools/tts", "/v1/tools/tts", ""},
  };
  // Only Accept, Content-Type and the version header should get through. The Authorization value
  // is the app's own token: the guard needs it, but the LLM service must not see it.
  const testsupport::HeaderList browser = {
      {"Authorization", "Bearer " + app_->token()},
      {"Cookie", "chat_session=x"},
      {"Origin", Origin("127.0.0.1")},
      {"X-Language", "en-US"},
      {"Accept", "application/json"},
      {"anthropic-version", "2023-06-01"},
      {"anthropic-beta", ""},  // empty: not copied
      {"X-Other", "1"},
      {"Content-Type", "application/json"},
  };
  for (const Case& c : cases) {
    // The service keeps its requests across the loop, so each case expects exactly one more than
    // before and looks at the newest.
    size_t before = llm_.Requests().size();
    auto r = Do(c.method, c.target, browser, std::string(c.method) == "GET" ? "" : "{}");
    EXPECT_EQ(r.Header("X-Accel-Buffering"), "no") << c.target;
    auto reqs = llm_.Requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.target;
    const auto& up = reqs.back();
    EXPECT_EQ(up.method, c.method);
    EXPECT_EQ(up.path, c.upstreamPath);
    EXPECT_EQ(up.query, c.query);
    EXPECT_EQ(up.headers.Get("x-api-key"), key_);
    // Only the models route sends the stored key as a bearer token too. On the others an empty
    // Authorization shows that the browser's token was dropped.
    const bool models = std::string(c.upstreamPath) == "/models";
    EXPECT_EQ(up.headers.Get("Authorization"), models ? "Bearer " + key_ : "") << c.target;
    EXPECT_EQ(up.headers.Get("Accept"), "application/json");
    EXPECT_EQ(up.headers.Get("anthropic-version"), "2023-06-01");
    for (const char* dropped : {"Cookie", "Origin", "X-Language", "X-Other", "anthropic-beta"}) {
      EXPECT_FALSE(up.headers.Has(dropped)) << dropped << " reached " << c.target;
    }
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(up.body, "{}");
    }
  }
}

// An error status from the service is still an answer and keeps its status and body. The proxy
// writes an error of its own only when the call itself fails.
TEST_F(ProxyTest, UpstreamAnswersAreRelayedUnchanged) {
  const std::string body = R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})";
  auto reply = FakeReply::Plain(429, "application/json", body);
  // The last two headers are not on the proxy's response list and must not reach the browser.
  reply.headers = {{"Cache-Control", "no-store"}, {"anthropic-beta", "b1"}, {"X-Secret", "s"},
                   {"Set-Cookie", "a=b"}};
  llm_.QueueMessages(reply);
  // A 502 with an HTML body must come back as it is, not replaced by the proxy's own JSON error,
  // which has the same status.
  llm_.Queue("POST", "/v1/tools/tts", FakeReply::Plain(502, "text/html", "<h1>bad gateway</h1>"));
  // A multipart upload travels byte for byte with its content type.
  std::string multipart = "--XY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n";
  // The length 7 is given because the data starts with a zero byte, where a plain C string would
  // end. The bytes also hold a line break followed by "--", much like the start of a boundary.
  multipart += std::string("\x00\x01\xff\r\n--", 7) + "\r\n--XY--\r\n";

  auto r = DoAuth("POST", "/api/llm/anthropic/v1/messages", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("anthropic-beta"), "b1");
  EXPECT_FALSE(r.HasHeader("X-Secret"));
  EXPECT_FALSE(r.HasHeader("Set-Cookie"));

  auto tts = DoAuth("POST", "/api/llm/v1/tools/tts", {}, "");
  EXPECT_EQ(tts.status, 502);
  EXPECT_EQ(tts.body, "<h1>bad gateway</h1>");

  auto up = DoAuth("POST", "/api/llm/anthropic/v1/files",
                   {{"Content-Type", "multipart/form-data; boundary=XY"}}, multipart);
  EXPECT_EQ(up.status, 200) << up.body;
  // Selected by route, since the two requests before it were recorded as well.
  auto sent = llm_.Requests("POST", "/anthropic/v1/files");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, multipart);
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "multipart/form-data; boundary=XY");
}

TEST_F(ProxyTest, RefusedRequests) {
  // The token guard refuses a text body before the proxy sees it.
  auto plain = DoAuth("POST", "/api/llm/anthropic/v1/messages", {{"Content-Type", "text/plain"}}, "hi");
  EXPECT_EQ(plain.status, 415);
  auto noToken = Do("GET", "/api/llm/models");
  EXPECT_EQ(noToken.status, 401);
  // A body declared over 64 MiB is refused, not cut and forwarded.
  auto c = Client();
  // Only the head is sent, declaring 67108865 bytes, one over the limit. The answer must come from
  // the declared length alone: a proxy that read first would wait for a body that never arrives.
  ASSERT_TRUE(c.Send("POST", "/api/llm/anthropic/v1/files",
                     {{"Authorization", "Bearer " + app_->token()},
                      {"Content-Type", "multipart/form-data; boundary=XY"},
                      {"Content-Length", std::to_string((64 << 20) + 1)}}));
  auto big = c.ReadResponse();
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(json::parse(big->body)["error"]["code"], "BAD_BODY");
  // Covers the three refusals above and has to come before Stop, after which an empty list would
  // prove nothing.
  EXPECT_TRUE(llm_.Requests().empty());

  // An unreachable service.
  llm_.Stop();
  auto down = DoAuth("GET", "/api/llm/models");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(json::parse(down.body)["error"]["code"], "UPSTREAM");
  // The answer carries the text of the transport error, so this makes sure the stored key is not
  // part of it.
  EXPECT_EQ(down.body.find(key_), std::string::npos);
}

// Shows that pieces are flushed as they come. If the proxy collected the whole answer first, the
// reads below would wait for events that the service sends only after Release.
TEST_F(ProxyTest, EventStreamsArriveAsTheyAreSent) {
  SSEScript script;
  script.MessageStart().BlockStart(0, {{"type", "text"}, {"text", ""}}).TextDelta(0, "first");
  // Everything after the gate is held until Release is called with the same name.
  script.Gate("rest").TextDelta(0, "second").BlockStop(0).MessageDelta("end_turn").MessageStop();
  llm_.QueueMessages(FakeReply::Stream(script));

  auto c = Client();
  ASSERT_TRUE(c.Send("POST", "/api/llm/anthropic/v1/messages",
                     {{"Authorization", "Bearer " + app_->token()},
                      {"Content-Type", "application/json"},
                      {"Accept", "text/event-stream"}},
                     R"({"stream":true})"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // rfind with position 0 tests for a prefix, so parameters after the media type are allowed.
  EXPECT_EQ(head->Header("Content-Type").rfind("text/event-stream", 0), 0u);
  EXPECT_EQ(head->Header("X-Accel-Buffering"), "no");
  // The first three events come through while the service still holds the rest.
  std::string seen;
  // Three events stand before the gate: message start, block start and the first text delta.
  // Reading a fourth here would block, as the gate is still closed.
  for (int i = 0; i < 3; ++i) {
    auto ev = c.ReadEvent();
    ASSERT_TRUE(ev.has_value()) << "event " << i;
    seen += *ev;
  }
  EXPECT_NE(seen.find("\"first\""), std::string::npos);
  llm_.Release("rest");
  auto rest = c.ReadRest();
  ASSERT_TRUE(rest.has_value());
  EXPECT_NE(rest->find("\"second\""), std::string::npos);
  EXPECT_NE(rest->find("message_stop"), std::string::npos);
}

// The upstream call runs on the browser request's context, so it has to end when the browser goes
// away, even while the proxy waits for more data.
TEST_F(ProxyTest, BrowserLeavingCancelsTheUpstreamRequest) {
  SSEScript script;
  script.MessageStart().BlockStart(0, {{"type", "text"}, {"text", ""}}).TextDelta(0, "x");
  // kHang keeps the answer open after the last event, so the request cannot end from the service's
  // side and only a cancellation can make it idle.
  llm_.QueueMessages(FakeReply::Stream(script, FakeReply::End::kHang));

  auto c = Client();
  ASSERT_TRUE(c.Send("POST", "/api/llm/anthropic/v1/messages",
                     {{"Authorization", "Bearer " + app_->token()}, {"Content-Type", "application/json"}},
                     "{}"));
  ASSERT_TRUE(c.ReadHead().has_value());
  // Reading one event first makes sure that the relay is under way; closing earlier might end the
  // request before it reached the service.
  ASSERT_TRUE(c.ReadEvent().has_value());
  ASSERT_EQ(llm_.active(), 1);
  c.Close(/*reset=*/false);
  // The cancellation travels through the app on its own time, so the test waits up to five seconds
  // instead of checking at once.
  EXPECT_TRUE(llm_.WaitIdle(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace chatsvr
