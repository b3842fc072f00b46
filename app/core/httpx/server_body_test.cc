/*
 * Runs a real server on loopback and checks how message bodies are delimited in both directions,
 * and what becomes of the connection afterwards. Tests send requests, often as raw bytes so that
 * framing and pauses are exact, and then read the answers with a client. Much of the evidence is
 * indirect: an empty Connection header or a second answer shows that the connection survived,
 * while WaitClosed shows that the server gave it up. Handlers run on server threads, so what they
 * record for the test thread is held in atomics or under a mutex.
 */
#include "core/httpx/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/httpx/json.h"
#include "core/httpx/server_test_util.h"

namespace httpx {
namespace {

using namespace std::chrono_literals;
using namespace httpx::testing_util;
using testsupport::HttpClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(ServerTest, BodyOverTheLimitIsRefusedAndTheConnectionGoesOn) {
  StartServer([](Request& r, ResponseWriter& w) {
    // The limit of 16 belongs to this call, not to the server, so exceeding it is an ordinary
    // error that the handler turns into an answer.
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
  // The chunked case sends 0x10 = 16 bytes and then 1 more, so no declared length reveals the
  // excess and it shows only while reading. The sized case declares its 17 bytes up front.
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
  // One connection serves all the cases: bytes left over from a refused body would spoil the next
  // answer.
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

// A client that announces a body and stalls holds a connection thread only
// for the body's idle limit: the handler's read fails, and a body the
// handler never read is read away for a bounded time, then the connection
// closes.
TEST_F(ServerTest, StalledBodiesReleaseTheirThread) {
  ServerOptions opt;
  // Short limits keep the test quick; the defaults are 30 s for a stalled read and 2 s for
  // draining.
  opt.body_idle_timeout = 300ms;
  opt.drain_timeout = 300ms;
  StartServer(
      [](Request& r, ResponseWriter& w) {
        if (r.path == "/read") {
          auto body = ReadAll(*r.body, 1 << 20);
          WriteText(w, body ? 200 : 400, body ? *body : body.error().Text());
          return;
        }
        w.Write("ok");
      },
      opt);
  HttpClient reader = Connect();
  // One byte of the promised 1000 arrives, so ReadAll waits for the rest until the idle limit
  // fails it and the handler answers 400.
  ASSERT_TRUE(reader.SendRaw("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nx"));
  auto r = reader.ReadResponse(10s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(reader.WaitClosed(10s));

  HttpClient ignorer = Connect();
  // The handler answers this path without touching the body. None of the 10 announced bytes ever
  // come, so it is the drain limit that ends the connection.
  ASSERT_TRUE(ignorer.SendRaw("GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
  auto ok = ignorer.ReadResponse(10s);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "ok");
  EXPECT_TRUE(ignorer.WaitClosed(10s));
}

TEST_F(ServerTest, ClientLeavingMidBodyFailsTheRead) {
  std::mutex mu;
  std::vector<base::Error> errors;
  Event read_done[2];
  // Numbers the requests so that each sets its own event. The second connection opens after the
  // first event, which keeps errors in the order of the blocks below.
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
    // Gives the server time to take in the header and start reading the body before the client
    // goes away.
    std::this_thread::sleep_for(50ms);
    c.Close();
    ASSERT_TRUE(read_done[0].Wait());
  }
  {
    HttpClient c = Connect();
    // The chunk size a means 10 bytes, of which 5 are sent, so the reset falls inside a chunk.
    ASSERT_TRUE(c.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "a\r\n01234"));
    std::this_thread::sleep_for(50ms);
    c.Close(/*reset=*/true);
    ASSERT_TRUE(read_done[1].Wait());
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) EXPECT_TRUE(e.Is(base::ErrorKind::kNetwork)) << e.Text();
  // The exact text is checked just for the orderly close; for the reset the error kind is enough.
  EXPECT_EQ(errors[0].Text(), "unexpected EOF");
}

TEST_F(ServerTest, ChunkedRequestBodyIsDecoded) {
  std::atomic<int64_t> length{0};
  StartServer([&](Request& r, ResponseWriter& w) {
    // Taken before Echo reads the body, so this is what the header alone tells the handler.
    length = r.body->ContentLength();
    Echo(r, w);
  });
  HttpClient c = Connect();
  ASSERT_TRUE(c.SendRaw("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n"));
  // The pause splits the body between two sends, so the decoder has to wait for a chunk it has not
  // yet received.
  std::this_thread::sleep_for(50ms);
  // The extension after the size and the trailer after the last chunk must both be consumed
  // without showing up in the body.
  ASSERT_TRUE(c.SendRaw("6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Field(r->body, "body"), "hello world");
  // A chunked body has no length known in advance, which is reported as -1.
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
  // This body is itself a complete request. If the server took unread body bytes for the next
  // request, /evil would turn up in paths.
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
    // Over 300 KiB is more than the server chooses to read away, so it announces the close in its
    // answer instead of keeping the connection.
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
    // The 31 bytes of the inner request go out as a chunk of size 1f, with a real request right
    // behind. The two answers must belong to /chunked and /after, which the final check on paths
    // confirms.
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
    // No interim 100 was sent, so the client may still be holding its body back. The server cannot
    // tell what the next bytes would be and has to close.
    EXPECT_TRUE(r->interim.empty());
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  {
    SCOPED_TRACE("expect 100-continue: reading the body asks for it");
    HttpClient c = Connect();
    ASSERT_TRUE(c.Send("POST", "/read", {{"Expect", "100-continue"}, {"Content-Length", "5"}}));
    // The body is sent after the 100 has been seen, so the handler's read must trigger it before
    // any final answer exists.
    auto interim = c.ReadHead(5s, /*include_interim=*/true);
    ASSERT_TRUE(interim) << interim.error().Text();
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.SendRaw("hello"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Field(r->body, "body"), "hello");
  }
  std::lock_guard lk(mu);
  // The match is exact in order and number, so one extra request from any block fails it.
  EXPECT_THAT(paths, ElementsAre("/first", "/second", "/big", "/chunked", "/after", "/expect", "/read"));
}

TEST_F(ServerTest, ResponseFraming) {
  StartServer([](Request& r, ResponseWriter& w) {
    const std::string& p = r.path;
    if (p == "/text") {
      w.Write("abc");
    } else if (p == "/declared") {
      w.header().Set("Content-Length", "5");
      // Output past the declared length is cut: 5 of these 11 bytes are sent. Sending more would
      // run into the next answer on the connection.
      w.Write("hello world");
    } else if (p == "/no-content") {
      w.WriteHeader(204);
      w.Write("dropped");
    } else if (p == "/status-twice") {
      w.WriteHeader(201);
      // The first status stands, so the client sees 201.
      w.WriteHeader(500);
      w.Write("created");
    } else if (p == "/big") {
      // Writes 200 KiB in small pieces without a declared length. This is too much to hold back
      // for counting, so the answer goes out chunked.
      for (int i = 0; i < 200; ++i) w.Write(std::string(1024, static_cast<char>('a' + i % 26)));
    } else if (p == "/big-piece") {
      // A large piece after buffered bytes goes out without the buffer.
      w.Write("head:");
      w.Write(std::string(100 * 1024, 'x'));
      w.Write(":tail");
    } else if (p == "/declared-big") {
      w.header().Set("Content-Length", "70000");
      w.Write(std::string(100 * 1024, 'y'));
    } else if (p == "/big-json") {
      WriteJSONText(w, 200, "\"" + std::string(100 * 1024, 'z') + "\"");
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
  // Small answers get a computed length, as with the teapot's 15 characters plus a newline, 16.
  // The big JSON text has 102400 letters, two quotes and a newline, 102403. HEAD carries the
  // length of what the handler wrote but no body, and no length when nothing was written.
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
      {"GET", "/big-piece", 200, "-", "chunked", "head:" + std::string(100 * 1024, 'x') + ":tail"},
      {"GET", "/declared-big", 200, "70000", "", std::string(70000, 'y')},
      {"GET", "/big-json", 200, std::to_string(100 * 1024 + 3), "",
       "\"" + std::string(100 * 1024, 'z') + "\"\n"},
      {"HEAD", "/big-json", 200, std::to_string(100 * 1024 + 3), "", ""},
  };
  // The cases share a connection, so a wrongly framed answer also breaks the cases after it.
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
  // CR and LF each became a space, hence the two spaces, and the value cannot start a header line
  // of its own. The name containing a space is dropped altogether.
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
      // The flush sends the header before the total length is known, so something other than a
      // length must mark the end of the body.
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
    // HTTP/1.0 has no chunked coding, so the close itself ends the body, and ReadResponse succeeds
    // because of it.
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
    // Reached by /after-flush as well, so the same exception is tested before and after the header
    // has gone out. Before it, the server can still answer 500.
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
    // The missing last chunk is how the client learns that the answer is incomplete; a clean end
    // would pass off a partial body as whole.
    EXPECT_FALSE(rest);
  }
  HttpClient c = Connect();
  auto fine = c.Do("GET", "/fine");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "fine");
  EXPECT_THAT(LogCapture::Text(), HasSubstr("boom"));
}

}  // namespace
}  // namespace httpx
