#include "core/httpx/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/log.h"
#include "testsupport/http_client.h"

namespace httpx {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::HttpResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A one-shot signal between the test and a handler thread.
class Event {
 public:
  void Set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lk(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Collects the process log while a test runs.
class LogCapture {
 public:
  LogCapture() { base::SetLogSink(&Sink); }
  ~LogCapture() {
    base::SetLogSink(nullptr);
    std::lock_guard lk(mu_);
    text_.clear();
  }
  static std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  static void Sink(std::string_view line) {
    std::lock_guard lk(mu_);
    text_.append(line);
  }
  static inline std::mutex mu_;
  static inline std::string text_;
};

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Handler h, ServerOptions opt = {}) {
    server_ = std::make_unique<Server>(std::move(h), opt);
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
    server_->Start();
  }

  HttpClient Connect() {
    auto c = HttpClient::Connect(port_);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : HttpClient();
  }

  // Waits until every connection has been closed on the server's side.
  bool WaitNoConnections(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (server_->open_connections() != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  void TearDown() override {
    if (server_) server_->Shutdown(1s);
  }

  int port_ = 0;
  std::unique_ptr<Server> server_;
};

// Answers with what the server made of the request.
void Echo(Request& r, ResponseWriter& w) {
  auto body = ReadAll(*r.body, 1 << 20);
  std::string out = "method=" + r.method + "\npath=" + r.path + "\nquery=" + r.raw_query +
                    "\ntarget=" + r.target + "\nremote=" + r.remote_addr +
                    "\nbody=" + (body ? *body : "ERROR " + body.error().Text()) + "\n";
  w.header().Set("Content-Type", "text/plain");
  w.Write(out);
}

std::string Hex(size_t n) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// The value of "key=" in an Echo body.
std::string Field(const std::string& echo, const std::string& key) {
  size_t at = echo.find(key + "=");
  if (at == std::string::npos) return "<missing>";
  at += key.size() + 1;
  return echo.substr(at, echo.find('\n', at) - at);
}

TEST_F(ServerTest, KeepAliveReusesOneConnection) {
  StartServer(Echo);
  HttpClient c = Connect();
  auto r1 = c.Do("GET", "/one");
  ASSERT_TRUE(r1) << r1.error().Text();
  auto r2 = c.Do("POST", "/two", {}, "payload");
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->Header("Content-Length"), std::to_string(r1->body.size()));
  EXPECT_FALSE(r1->HasHeader("Connection"));
  EXPECT_TRUE(r1->HasHeader("Date"));
  EXPECT_EQ(Field(r1->body, "path"), "/one");
  EXPECT_EQ(Field(r2->body, "body"), "payload");
  EXPECT_THAT(Field(r1->body, "remote"), ::testing::StartsWith("127.0.0.1:"));
  // Same client port: the second request came over the same connection.
  EXPECT_EQ(Field(r1->body, "remote"), Field(r2->body, "remote"));
  EXPECT_EQ(server_->open_connections(), 1);
}

TEST_F(ServerTest, ConnectionPersistenceFollowsHttp11Rules) {
  StartServer([](Request& r, ResponseWriter& w) {
    if (r.path == "/close") w.header().Set("Connection", "close");
    if (r.path == "/stream") w.Flush();
    w.Write("ok");
  });
  struct Case {
    std::string name, version, path, extra;
    bool closes;
    std::string connection_header;
  };
  const Case cases[] = {
      {"1.1 default", "HTTP/1.1", "/", "", false, ""},
      {"1.1 close", "HTTP/1.1", "/", "Connection: close\r\n", true, "close"},
      {"1.1 token list", "HTTP/1.1", "/", "Connection: foo, Close\r\n", true, "close"},
      {"1.0 default", "HTTP/1.0", "/", "", true, "close"},
      {"1.0 keep-alive", "HTTP/1.0", "/", "Connection: keep-alive\r\n", false, "keep-alive"},
      {"1.0 keep-alive streamed", "HTTP/1.0", "/stream", "Connection: keep-alive\r\n", true,
       "close"},
      {"handler asks to close", "HTTP/1.1", "/close", "", true, "close"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpClient c = Connect();
    ASSERT_TRUE(c.SendRaw("GET " + tc.path + " " + tc.version + "\r\nHost: x\r\n" + tc.extra + "\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->Header("Connection"), tc.connection_header);
    if (tc.closes) {
      EXPECT_TRUE(c.WaitClosed(2s));
    } else {
      auto again = c.Do("GET", "/");
      ASSERT_TRUE(again) << again.error().Text();
      EXPECT_EQ(again->body, "ok");
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  StartServer(Echo);
  HttpClient c = Connect();
  ASSERT_TRUE(c.SendRaw(
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* want : {"/1", "/2", "/3"}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Field(r->body, "path"), want);
  }
}

TEST_F(ServerTest, RequestHeadersReachTheHandlerAsSent) {
  Headers seen;
  int version = 0;
  StartServer([&](Request& r, ResponseWriter& w) {
    seen = r.headers;
    version = r.version;
  });
  HttpClient c = Connect();
  auto r = c.Do("GET", "/", {{"X-Multi", "1"}, {"x-multi", "2"}, {"X-Space", "  padded  "}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(version, 11);
  EXPECT_THAT(seen.Values("X-MULTI"), ElementsAre("1", "2"));
  EXPECT_EQ(seen.Get("x-space"), "padded");
  EXPECT_EQ(seen.Get("Host"), "127.0.0.1:" + std::to_string(port_));
}

TEST_F(ServerTest, BlockedHandlerDoesNotHoldUpOthers) {
  Event entered, release;
  StartServer([&](Request& r, ResponseWriter& w) {
    if (r.path == "/block") {
      entered.Set();
      w.Write(release.Wait(10s) ? "released" : "timed out");
      return;
    }
    w.Write("quick");
  });
  HttpClient a = Connect();
  ASSERT_TRUE(a.Send("GET", "/block"));
  ASSERT_TRUE(entered.Wait());
  HttpClient b = Connect();
  auto quick = b.Do("GET", "/quick");
  ASSERT_TRUE(quick) << quick.error().Text();
  EXPECT_EQ(quick->body, "quick");
  EXPECT_FALSE(release.IsSet());
  release.Set();
  auto blocked = a.ReadResponse();
  ASSERT_TRUE(blocked) << blocked.error().Text();
  EXPECT_EQ(blocked->body, "released");
}

TEST_F(ServerTest, FlushedPiecesArriveBeforeTheHandlerEnds) {
  Event next, done;
  StartServer([&](Request& r, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Write("data: {\"type\":\"hello\"}\n\n");
    w.Flush();
    next.Wait(10s);
    w.Write(": ping\n\n");
    w.Write("data: {\"n\":2}\n\n");
    w.Flush();
    done.Wait(10s);
    w.Write("tail\n");
  });
  HttpClient c = Connect();
  ASSERT_TRUE(c.Send("GET", "/events"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head->HasHeader("Content-Length"));
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  auto e1 = c.ReadEvent();
  ASSERT_TRUE(e1) << e1.error().Text();
  EXPECT_EQ(*e1, "data: {\"type\":\"hello\"}");
  // Nothing more comes until the handler goes on.
  auto none = c.ReadSome(200ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::ErrorKind::kDeadlineExceeded));
  next.Set();
  auto e2 = c.ReadEvent();
  auto e3 = c.ReadEvent();
  ASSERT_TRUE(e2 && e3);
  EXPECT_EQ(*e2, ": ping");
  EXPECT_EQ(*e3, "data: {\"n\":2}");
  done.Set();
  auto rest = c.ReadRest();
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(*rest, "tail\n");
  EXPECT_TRUE(c.body_done());
  // The chunked body ended cleanly: the connection carries another request.
  auto again = c.Do("GET", "/events2");
  EXPECT_TRUE(again) << again.error().Text();
}

TEST_F(ServerTest, DepartedClientEndsTheRequestContext) {
  struct Case {
    std::string name;
    bool stream_first;  // the handler sends the header before it waits
    bool reset;         // the client resets instead of closing
  };
  const Case cases[] = {
      {"idle before any response", false, false},
      {"idle feed after its header", true, false},
      {"client resets", true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Event entered, ended;
    std::atomic<bool> saw_done{false}, write_ok{true};
    StartServer([&](Request& r, ResponseWriter& w) {
      if (tc.stream_first) {
        w.Write("data: hello\n\n");
        w.Flush();
      }
      entered.Set();
      saw_done = r.ctx.WaitFor(30s);
      // Writing to a departed client is refused.
      write_ok = w.Write("late") && w.Flush();
      ended.Set();
    });
    HttpClient c = Connect();
    ASSERT_TRUE(c.Send("GET", "/api/events"));
    ASSERT_TRUE(entered.Wait());
    if (tc.stream_first) {
      ASSERT_TRUE(c.ReadHead());
    }
    c.Close(tc.reset);
    ASSERT_TRUE(ended.Wait(5s)) << "the handler did not notice the client leaving";
    EXPECT_TRUE(saw_done);
    EXPECT_FALSE(write_ok);
    EXPECT_TRUE(WaitNoConnections());
    server_->Shutdown(1s);
  }
}

TEST_F(ServerTest, HeaderReadLimitCutsSlowClientsOnly) {
  std::atomic<int> calls{0};
  ServerOptions opt;
  opt.header_timeout = 300ms;
  StartServer(
      [&](Request& r, ResponseWriter& w) {
        ++calls;
        if (r.path == "/slow-handler") std::this_thread::sleep_for(600ms);
        Echo(r, w);
      },
      opt);

  {
    SCOPED_TRACE("one byte at a time");
    HttpClient c = Connect();
    const std::string req = "GET /drip HTTP/1.1\r\nHost: x\r\nX-Padding: aaaaaaaaaaaaaaaa\r\n\r\n";
    bool cut = false;
    for (char ch : req) {
      if (!c.SendRaw(std::string(1, ch))) {
        cut = true;
        break;
      }
      std::this_thread::sleep_for(30ms);
    }
    // Either a send failed or the server has closed its side by now.
    EXPECT_TRUE(cut || c.WaitClosed(2s));
    EXPECT_EQ(calls.load(), 0);
  }
  {
    SCOPED_TRACE("idle keep-alive connection");
    HttpClient c = Connect();
    ASSERT_TRUE(c.Do("GET", "/"));
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  {
    SCOPED_TRACE("slow body and slow handler are not limited");
    HttpClient c = Connect();
    ASSERT_TRUE(c.SendRaw("POST /slow-handler HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(c.SendRaw("cd"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Field(r->body, "body"), "abcd");
  }
}

TEST_F(ServerTest, OversizedHeaderIsRefused) {
  std::atomic<int> calls{0};
  ServerOptions opt;
  opt.header_limit = 4096;
  StartServer(
      [&](Request& r, ResponseWriter& w) {
        ++calls;
        w.Write("ok");
      },
      opt);
  HttpClient c = Connect();
  ASSERT_TRUE(c.SendRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n"));
  auto r = c.ReadResponse();
  if (r) {
    EXPECT_EQ(r->status, 431);
  } else {
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kNetwork)) << r.error().Text();
  }
  EXPECT_TRUE(c.WaitClosed(2s));
  EXPECT_EQ(calls.load(), 0);
  // The server goes on serving.
  HttpClient d = Connect();
  auto ok = d.Do("GET", "/", {{"X-Small", std::string(1000, 'b')}});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "ok");
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  StartServer([&](Request& r, ResponseWriter& w) { ++calls; });
  struct Case {
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /x HTTP/1.1 extra\r\nHost: x\r\n\r\n", 400},
      {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET http://example.com/x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"GET /x HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /evil HTTP/1.1\r\n\r\n",
       501},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"GET /x HTTP/1.1\r\nHost: x\r\nExpect: something-else\r\n\r\n", 417},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    HttpClient c = Connect();
    ASSERT_TRUE(c.SendRaw(tc.raw));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(2s));
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerTest, AnyMethodTokenReachesTheHandler) {
  StartServer(Echo);
  HttpClient c = Connect();
  for (const char* method : {"BREW", "PROPFIND", "get", "M-SEARCH", "PATCH"}) {
    auto r = c.Do(method, "/pot");
    ASSERT_TRUE(r) << method << ": " << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(Field(r->body, "method"), method);
  }
}

TEST_F(ServerTest, PathAndQueryStayEncoded) {
  StartServer(Echo);
  struct Case {
    std::string target, path, query;
  };
  const Case cases[] = {
      {"/api/sessions/a%2Fb", "/api/sessions/a%2Fb", ""},
      {"/a%20b/c%2f", "/a%20b/c%2f", ""},
      {"/x?y=1%2F2&z", "/x", "y=1%2F2&z"},
      {"/q?", "/q", ""},
      {"//double//slash", "//double//slash", ""},
      {"/auth?t=abc&settings=1", "/auth", "t=abc&settings=1"},
  };
  HttpClient c = Connect();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = c.Do("GET", tc.target);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Field(r->body, "path"), tc.path);
    EXPECT_EQ(Field(r->body, "query"), tc.query);
    EXPECT_EQ(Field(r->body, "target"), tc.target);
  }
}

TEST_F(ServerTest, BodyOverTheLimitIsRefusedAndTheConnectionGoesOn) {
  StartServer([](Request& r, ResponseWriter& w) {
    auto body = ReadAll(*r.body, 16);
    if (!body) {
      WriteText(w, 413, body.error().Text());
      return;
    }
    w.Write("got " + *body);
  });
  struct Case {
    std::string name, raw;
    int status;
    std::string body;
  };
  const std::string sixteen(16, 'x');
  const Case cases[] = {
      {"at the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + sixteen, 200,
       "got " + sixteen},
      {"declared over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + sixteen + "y", 413,
       "http: request body too large\n"},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + sixteen +
           "\r\n1\r\ny\r\n0\r\n\r\n",
       413, "http: request body too large\n"},
  };
  HttpClient c = Connect();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c.SendRaw(tc.raw));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->Header("Connection"), "");
  }
}

TEST_F(ServerTest, ClientLeavingMidBodyFailsTheRead) {
  std::mutex mu;
  std::vector<base::Error> errors;
  Event read_done[2];
  std::atomic<int> request{0};
  StartServer([&](Request& r, ResponseWriter& w) {
    auto body = ReadAll(*r.body, 1 << 20);
    {
      std::lock_guard lk(mu);
      if (!body) errors.push_back(body.error());
    }
    read_done[request++].Set();
  });
  {
    HttpClient c = Connect();
    ASSERT_TRUE(c.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789"));
    std::this_thread::sleep_for(50ms);
    c.Close();
    ASSERT_TRUE(read_done[0].Wait());
  }
  {
    HttpClient c = Connect();
    ASSERT_TRUE(c.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "a\r\n01234"));
    std::this_thread::sleep_for(50ms);
    c.Close(/*reset=*/true);
    ASSERT_TRUE(read_done[1].Wait());
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) EXPECT_TRUE(e.Is(base::ErrorKind::kNetwork)) << e.Text();
  EXPECT_EQ(errors[0].Text(), "unexpected EOF");
}

TEST_F(ServerTest, ChunkedRequestBodyIsDecoded) {
  std::atomic<int64_t> length{0};
  StartServer([&](Request& r, ResponseWriter& w) {
    length = r.body->ContentLength();
    Echo(r, w);
  });
  HttpClient c = Connect();
  ASSERT_TRUE(c.SendRaw("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.SendRaw("6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Field(r->body, "body"), "hello world");
  EXPECT_EQ(length.load(), -1);
  // Known lengths are reported as declared; a request without a body has 0.
  auto sized = c.Do("POST", "/sized", {}, "abc");
  ASSERT_TRUE(sized);
  EXPECT_EQ(length.load(), 3);
  ASSERT_TRUE(c.Do("GET", "/none"));
  EXPECT_EQ(length.load(), 0);
}

TEST_F(ServerTest, UnreadBodyIsNeverTakenAsTheNextRequest) {
  std::mutex mu;
  std::vector<std::string> paths;
  StartServer([&](Request& r, ResponseWriter& w) {
    {
      std::lock_guard lk(mu);
      paths.push_back(r.path);
    }
    if (r.path == "/read") Echo(r, w);
  });
  const std::string smuggled = "GET /evil HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    SCOPED_TRACE("small unread body is skipped, the connection stays");
    HttpClient c = Connect();
    auto r = c.Do("POST", "/first", {}, smuggled);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Header("Connection"), "");
    auto r2 = c.Do("GET", "/second");
    ASSERT_TRUE(r2) << r2.error().Text();
  }
  {
    SCOPED_TRACE("large unread body closes the connection");
    HttpClient c = Connect();
    std::string big = smuggled + std::string(300 * 1024, 'z');
    ASSERT_TRUE(c.Send("POST", "/big", {}, big));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  {
    SCOPED_TRACE("chunked unread body is skipped");
    HttpClient c = Connect();
    ASSERT_TRUE(c.SendRaw("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          Hex(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n"
                          "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.ReadResponse());
    ASSERT_TRUE(c.ReadResponse());
  }
  {
    SCOPED_TRACE("expect 100-continue: unread body is never asked for");
    HttpClient c = Connect();
    ASSERT_TRUE(c.Send("POST", "/expect", {{"Expect", "100-continue"}, {"Content-Length", "5"}}));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->interim.empty());
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  {
    SCOPED_TRACE("expect 100-continue: reading the body asks for it");
    HttpClient c = Connect();
    ASSERT_TRUE(c.Send("POST", "/read", {{"Expect", "100-continue"}, {"Content-Length", "5"}}));
    auto interim = c.ReadHead(5s, /*include_interim=*/true);
    ASSERT_TRUE(interim) << interim.error().Text();
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.SendRaw("hello"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Field(r->body, "body"), "hello");
  }
  std::lock_guard lk(mu);
  EXPECT_THAT(paths, ElementsAre("/first", "/second", "/big", "/chunked", "/after", "/expect", "/read"));
}

TEST_F(ServerTest, ResponseFraming) {
  StartServer([](Request& r, ResponseWriter& w) {
    const std::string& p = r.path;
    if (p == "/text") {
      w.Write("abc");
    } else if (p == "/declared") {
      w.header().Set("Content-Length", "5");
      w.Write("hello world");
    } else if (p == "/no-content") {
      w.WriteHeader(204);
      w.Write("dropped");
    } else if (p == "/status-twice") {
      w.WriteHeader(201);
      w.WriteHeader(500);
      w.Write("created");
    } else if (p == "/big") {
      for (int i = 0; i < 200; ++i) w.Write(std::string(1024, static_cast<char>('a' + i % 26)));
    } else if (p == "/teapot") {
      WriteText(w, 418, "short and stout");
    } else if (p == "/header-injection") {
      w.header().Set("X-Value", "a\r\nInjected: yes");
      w.header().Set("Bad Name", "x");
    }
  });
  struct Case {
    std::string method, path;
    int status;
    std::string content_length;  // "-" = absent
    std::string transfer_encoding;
    std::string body;
  };
  std::string big;
  for (int i = 0; i < 200; ++i) big += std::string(1024, static_cast<char>('a' + i % 26));
  const Case cases[] = {
      {"GET", "/empty", 200, "0", "", ""},
      {"GET", "/text", 200, "3", "", "abc"},
      {"HEAD", "/text", 200, "3", "", ""},
      {"HEAD", "/empty", 200, "-", "", ""},
      {"GET", "/declared", 200, "5", "", "hello"},
      {"GET", "/no-content", 204, "-", "", ""},
      {"GET", "/status-twice", 201, "7", "", "created"},
      {"GET", "/big", 200, "-", "chunked", big},
      {"GET", "/teapot", 418, "16", "", "short and stout\n"},
  };
  HttpClient c = Connect();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto r = c.Do(tc.method, tc.path);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->HasHeader("Content-Length") ? r->Header("Content-Length") : "-", tc.content_length);
    EXPECT_EQ(r->Header("Transfer-Encoding"), tc.transfer_encoding);
    EXPECT_EQ(r->body, tc.body);
  }
  auto teapot = c.Do("GET", "/teapot");
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->reason, "I'm a teapot");
  EXPECT_EQ(teapot->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(teapot->Header("X-Content-Type-Options"), "nosniff");
  auto injected = c.Do("GET", "/header-injection");
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->Header("X-Value"), "a  Injected: yes");
  EXPECT_FALSE(injected->HasHeader("Injected"));
  EXPECT_FALSE(injected->HasHeader("Bad Name"));
}

TEST_F(ServerTest, ShortBodyAndHttp10StreamsEndWithTheConnection) {
  StartServer([](Request& r, ResponseWriter& w) {
    if (r.path == "/short") {
      w.header().Set("Content-Length", "10");
      w.Write("abc");
    } else {
      w.Write("part1 ");
      w.Flush();
      w.Write("part2");
    }
  });
  {
    HttpClient c = Connect();
    ASSERT_TRUE(c.Send("GET", "/short"));
    auto head = c.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Header("Content-Length"), "10");
    auto rest = c.ReadRest();
    ASSERT_FALSE(rest);  // the connection closes before the promised bytes
    EXPECT_TRUE(c.WaitClosed(2s));
  }
  {
    HttpClient c = Connect();
    ASSERT_TRUE(c.SendRaw("GET /stream HTTP/1.0\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->HasHeader("Transfer-Encoding"));
    EXPECT_FALSE(r->HasHeader("Content-Length"));
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->body, "part1 part2");
  }
}

TEST_F(ServerTest, HandlerExceptionGives500AndClosesTheConnection) {
  LogCapture log;
  StartServer([](Request& r, ResponseWriter& w) {
    if (r.path == "/after-flush") {
      w.Write("partial");
      w.Flush();
    }
    if (r.path != "/fine") throw std::runtime_error("boom");
    w.Write("fine");
  });
  {
    HttpClient c = Connect();
    auto r = c.Do("GET", "/throw");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(2s));
  }
  {
    // The header is out already: the chunked body is cut, not ended.
    HttpClient c = Connect();
    ASSERT_TRUE(c.Send("GET", "/after-flush"));
    auto head = c.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    auto rest = c.ReadRest();
    EXPECT_FALSE(rest);
  }
  HttpClient c = Connect();
  auto fine = c.Do("GET", "/fine");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "fine");
  EXPECT_THAT(LogCapture::Text(), HasSubstr("boom"));
}

TEST_F(ServerTest, SecondListenerOnTheSamePortFails) {
  StartServer(Echo);
  Server other(Echo);
  auto r = other.Listen("127.0.0.1", port_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().FindErrno(), EADDRINUSE);
  EXPECT_EQ(r.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
  // The first server is unaffected.
  HttpClient c = Connect();
  EXPECT_TRUE(c.Do("GET", "/"));
}

TEST_F(ServerTest, PortIsFreeAgainAfterShutdownDespiteClosedConnections) {
  StartServer(Echo);
  {
    HttpClient c = Connect();
    ASSERT_TRUE(c.Do("GET", "/", {{"Connection", "close"}}));
    c.WaitClosed(2s);
  }
  server_->Shutdown(1s);
  Server again(Echo);
  auto r = again.Listen("127.0.0.1", port_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, port_);
  EXPECT_EQ(again.port(), port_);
}

TEST_F(ServerTest, ShutdownEndsWaitingHandlersAndIdleConnections) {
  Event entered;
  std::atomic<bool> saw_done{false};
  StartServer([&](Request& r, ResponseWriter& w) {
    if (r.path == "/wait") {
      w.Write("data: hello\n\n");
      w.Flush();
      entered.Set();
      saw_done = r.ctx.WaitFor(60s);
      return;
    }
    w.Write("ok");
  });
  HttpClient idle = Connect();
  ASSERT_TRUE(idle.Do("GET", "/"));
  HttpClient feed = Connect();
  ASSERT_TRUE(feed.Send("GET", "/wait"));
  ASSERT_TRUE(entered.Wait());
  auto head = feed.ReadHead();
  ASSERT_TRUE(head);

  auto t0 = std::chrono::steady_clock::now();
  server_->Shutdown(3s);
  auto took = std::chrono::steady_clock::now() - t0;
  // The handler ended on its context, not on the grace running out.
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(saw_done);
  EXPECT_EQ(server_->open_connections(), 0);
  EXPECT_TRUE(idle.WaitClosed(1s));
  auto rest = feed.ReadRest();
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(*rest, "data: hello\n\n");
  EXPECT_FALSE(HttpClient::Connect(port_));
}

TEST_F(ServerTest, ShutdownCutsHandlersThatOutliveTheGrace) {
  Event writing;
  std::atomic<bool> write_failed{false}, slow_done{false};
  StartServer([&](Request& r, ResponseWriter& w) {
    if (r.path == "/firehose") {
      // Ignores its context; only a failing write stops it. The client never reads.
      const std::string piece(64 * 1024, 'x');
      writing.Set();
      while (w.Write(piece) && w.Flush()) {
      }
      write_failed = true;
      return;
    }
    // Ignores its context and finishes late.
    std::this_thread::sleep_for(700ms);
    slow_done = true;
  });
  HttpClient hose = Connect();
  ASSERT_TRUE(hose.Send("GET", "/firehose"));
  HttpClient slow = Connect();
  ASSERT_TRUE(slow.Send("GET", "/slow"));
  ASSERT_TRUE(writing.Wait());
  std::this_thread::sleep_for(100ms);  // let the socket buffers fill
  server_->Shutdown(200ms);
  EXPECT_TRUE(write_failed);
  // Shutdown waited for the late handler's thread to end.
  EXPECT_TRUE(slow_done);
  EXPECT_EQ(server_->open_connections(), 0);
}

TEST_F(ServerTest, ManyConnectionsLeaveNothingOpen) {
  StartServer(Echo);
  for (int i = 0; i < 30; ++i) {
    HttpClient c = Connect();
    ASSERT_TRUE(c.Do("GET", "/seq/" + std::to_string(i)));
    if (i % 3 == 0) c.Close(/*reset=*/true);  // others close normally
  }
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto c = HttpClient::Connect(port_);
        if (!c) continue;
        auto r = c->Do("POST", "/par", {}, std::string(100 * (t + 1), 'p'));
        if (r && r->status == 200) ++ok;
        if (i % 2 == 0) c->ShutdownWrite();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_TRUE(WaitNoConnections());
}

}  // namespace
}  // namespace httpx
