/*
 * Exercises the server over real loopback connections: connection reuse, request parsing,
 * streaming, time and size limits, shutdown, and the number of threads and connections. Each test
 * starts the fixture's server with a handler, drives it with one or more clients and compares what
 * both sides saw. Events make a handler and the test meet at a known point; where nothing can
 * signal, the test polls with a bound or sleeps. Timing checks keep a wide gap between the limit
 * under test and the longest wait allowed, so that a slow machine does not change the result.
 */
#include "core/httpx/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/httpx/server_test_util.h"

namespace httpx {
namespace {

using namespace std::chrono_literals;
using namespace httpx::testing_util;
using testsupport::HttpClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(ServerTest, KeepAliveReusesOneConnection) {
  StartServer(Echo);
  HttpClient c = Connect();
  auto r1 = c.Do("GET", "/one");
  ASSERT_TRUE(r1) << r1.error().Text();
  auto r2 = c.Do("POST", "/two", {}, "payload");
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r1->status, 200);
  // The handler declares no length here; the server counts the finished body and adds the header
  // itself.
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
    // Flushing before the write sends the header while the body length is still unknown.
    if (r.path == "/stream") w.Flush();
    w.Write("ok");
  });
  struct Case {
    std::string name, version, path, extra;
    bool closes;
    std::string connection_header;
  };
  // Tokens of the Connection header match in any letter case and anywhere in the list. The
  // streamed 1.0 case closes in spite of keep-alive, because without a length or chunks only the
  // close can end the body.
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
      // A second request is the proof that the connection really stayed open, beyond what its
      // header says.
      auto again = c.Do("GET", "/");
      ASSERT_TRUE(again) << again.error().Text();
      EXPECT_EQ(again->body, "ok");
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  StartServer(Echo);
  HttpClient c = Connect();
  // The three requests go out in one send, so the server may receive the start of a later one
  // along with an earlier one and must not lose those bytes. The body abc sits directly against
  // the next request line.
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
  // The handler fills these plain variables and the test reads them after the answer has arrived,
  // when the handler has finished.
  Headers seen;
  int version = 0;
  StartServer([&](Request& r, ResponseWriter& w) {
    seen = r.headers;
    version = r.version;
  });
  HttpClient c = Connect();
  auto r = c.Do("GET", "/", {{"X-Multi", "1"}, {"x-multi", "2"}, {"X-Space", "  padded  "}});
  ASSERT_TRUE(r) << r.error().Text();
  // The version is held as major times ten plus minor, so HTTP/1.1 is 11.
  EXPECT_EQ(version, 11);
  // Lookup ignores letter case and keeps repeated headers as separate values in the order sent.
  // The padding around a value is stripped.
  EXPECT_THAT(seen.Values("X-MULTI"), ElementsAre("1", "2"));
  EXPECT_EQ(seen.Get("x-space"), "padded");
  EXPECT_EQ(seen.Get("Host"), "127.0.0.1:" + std::to_string(port_));
}

TEST_F(ServerTest, BlockedHandlerDoesNotHoldUpOthers) {
  Event entered, release;
  StartServer([&](Request& r, ResponseWriter& w) {
    if (r.path == "/block") {
      entered.Set();
      // The text tells a real release from a wait that ran out, so the last check cannot pass by
      // timeout.
      w.Write(release.Wait(10s) ? "released" : "timed out");
      return;
    }
    w.Write("quick");
  });
  HttpClient a = Connect();
  ASSERT_TRUE(a.Send("GET", "/block"));
  // Makes sure the first handler is already blocked; otherwise the quick request might simply have
  // run before it.
  ASSERT_TRUE(entered.Wait());
  HttpClient b = Connect();
  auto quick = b.Do("GET", "/quick");
  ASSERT_TRUE(quick) << quick.error().Text();
  EXPECT_EQ(quick->body, "quick");
  // Still unset, so the quick answer was given while the other handler was waiting.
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
    // These two events share one flush, so the client must split them at the blank line and not
    // rely on how the bytes arrive.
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
  // The handler did not flush this piece; its return sends the rest and ends the body.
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
  // Before any response the handler makes no write that could fail, so the departure has to be
  // noticed without its help.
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
      // Returns true when the context ended and not when the 30 s ran out. The test itself gives
      // up after 5 s, well before that.
      saw_done = r.ctx.WaitFor(30s);
      // Writing to a departed client is refused.
      write_ok = w.Write("late") && w.Flush();
      ended.Set();
    });
    HttpClient c = Connect();
    ASSERT_TRUE(c.Send("GET", "/api/events"));
    ASSERT_TRUE(entered.Wait());
    if (tc.stream_first) {
      // The header must have arrived before the client leaves, or this case would be the same as
      // leaving before any response.
      ASSERT_TRUE(c.ReadHead());
    }
    c.Close(tc.reset);
    ASSERT_TRUE(ended.Wait(5s)) << "the handler did not notice the client leaving";
    EXPECT_TRUE(saw_done);
    EXPECT_FALSE(write_ok);
    EXPECT_TRUE(WaitNoConnections());
    // The handler refers to this round's events and atomics, so the server is stopped before they
    // go out of scope and the next round starts another.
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
    // About 60 bytes at 30 ms each take some 1.8 s, six times the limit, though no single gap
    // comes near 300 ms. The limit therefore has to cover the whole header and not restart with
    // every byte.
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
    // The same limit runs again from the end of the answer, while the server waits for the next
    // request.
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  {
    SCOPED_TRACE("slow body and slow handler are not limited");
    HttpClient c = Connect();
    ASSERT_TRUE(c.SendRaw("POST /slow-handler HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
    // The header came in one piece, so neither this 500 ms gap in the body nor the handler's 600
    // ms sleep counts against the 300 ms.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(c.SendRaw("cd"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Field(r->body, "body"), "abcd");
  }
}

TEST_F(ServerTest, OversizedHeadersAndTrailersAreRefused) {
  std::atomic<int> calls{0};
  // Reads the body, so trailers are parsed; answers what the read gave.
  StartServer([&](Request& r, ResponseWriter& w) {
    ++calls;
    auto body = ReadAll(*r.body, 1 << 20);
    if (!body) {
      w.WriteHeader(400);
      w.Write(body.error().Text());
      return;
    }
    w.Write("ok");
  });
  // A single name or value may not exceed 64 KiB, which is 65536 bytes, and 70000 is just past
  // that. The whole header would still fit its 1 MiB limit.
  const std::string big70k(70000, 'a');
  struct Case {
    std::string name, raw;
    bool handled;  // the handler runs (the trailer is only seen while reading the body)
  };
  // The 2 MiB cases exceed the default header limit of 1 MiB. Trailers and chunk extensions are
  // part of the body, so by then the handler is running, and its failed read is what reports them.
  const Case cases[] = {
      {"whole header over the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", false},
      {"one value over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big70k + "\r\n\r\n",
       false},
      {"one name over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\n" + big70k + ": v\r\n\r\n", false},
      {"cookie over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nCookie: tessiv=" + big70k + "\r\n\r\n",
       false},
      {"trailer value over 64 KiB",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
           big70k + "\r\n\r\n",
       true},
      {"trailers over the header limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + [] {
         std::string t;
         // 400 lines of about 4000 bytes make some 1.6 MB. Each value is far below 64 KiB, so it
         // is the total that must be refused.
         for (int i = 0; i < 400; i++) t += "X-T" + std::to_string(i) + ": " + std::string(4000, 'b') + "\r\n";
         return t;
       }() + "\r\n",
       true},
      {"chunk extension over the header limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(2 << 20, 'e') + "\r\na\r\n0\r\n\r\n",
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The healthy request at the end of each round counts as a call too, so the counter starts
    // again for every case.
    calls = 0;
    HttpClient c = Connect();
    (void)c.SendRaw(tc.raw);  // the server may close before all is sent
    auto r = c.ReadResponse();
    if (r) {
      // Refused by the server itself the status is 431; the 400 comes from the handler. No answer
      // at all is accepted as well, since a close with input still unread can reset the connection
      // before the client has read it.
      EXPECT_EQ(r->status, tc.handled ? 400 : 431);
    } else {
      EXPECT_TRUE(r.error().Is(base::ErrorKind::kNetwork)) << r.error().Text();
    }
    EXPECT_TRUE(c.WaitClosed(2s));
    // Checked before the second client connects, because its request adds a call of its own.
    EXPECT_EQ(calls.load(), tc.handled ? 1 : 0);
    // The server goes on serving.
    HttpClient d = Connect();
    auto ok = d.Do("GET", "/", {{"X-Small", std::string(1000, 'b')}});
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->body, "ok");
  }
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  StartServer([&](Request& r, ResponseWriter& w) { ++calls; });
  struct Case {
    std::string raw;
    int status;
  };
  // Ambiguous framing gets 400, as with two different lengths, or a length next to chunked coding.
  // A transfer coding other than plain chunked gets 501, an unknown expectation 417. One case puts
  // another request behind a body that the server cannot delimit; closing keeps those bytes from
  // being taken as a request.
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
  // Counted over all the cases: no malformed request and nothing sent behind one reached the
  // handler.
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerTest, AFailedListenerIsReportedOnceAndShutdownStillWorks) {
  std::mutex mu;
  std::vector<std::string> errors;
  ServerOptions opt;
  // Runs on the accept thread, so the list is shared with the test under the mutex.
  opt.on_error = [&](const base::Error& e) {
    std::lock_guard lk(mu);
    errors.push_back(e.Text());
  };
  StartServer([](Request&, ResponseWriter& w) { w.Write("ok"); }, opt);
  HttpClient idle = Connect();
  // Completes a request first, so that this connection is certainly accepted before the listener
  // breaks.
  ASSERT_TRUE(idle.Do("GET", "/"));
  ASSERT_TRUE(BreakListener(port_));
  // Polls for up to 2 s and holds the lock only while looking, so that the callback can get in.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(mu);
      if (!errors.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Leaves time for a second report to appear, so that the count of one means something.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("accept"));
  }
  // A connection that was open goes on being served.
  auto again = idle.Do("GET", "/");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->body, "ok");
  server_->Shutdown(1s);
  std::lock_guard lk(mu);
  EXPECT_EQ(errors.size(), 1u);  // a shut-down is not a failure
}

TEST_F(ServerTest, AnyMethodTokenReachesTheHandler) {
  StartServer(Echo);
  HttpClient c = Connect();
  // A method need not be known to the server, and its letter case is kept: get arrives as get, not
  // GET.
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
  // Percent escapes are passed on undecoded, so an encoded slash such as %2F cannot be confused
  // with a path separator. The query starts after the first question mark; for /q? it is empty,
  // and only the target still shows the mark.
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

TEST_F(ServerTest, SecondListenerOnTheSamePortFails) {
  StartServer(Echo);
  Server other(Echo);
  auto r = other.Listen("127.0.0.1", port_);
  ASSERT_FALSE(r);
  // The errno is looked up in the error as well as read from its text, because callers need to
  // recognise this case without comparing strings.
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
    // Asking for the close makes the server end the connection first, which leaves the TCP
    // TIME_WAIT state on its side of the port. Binding again must work regardless.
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
      // Would wait 60 s on its own, so a quick return can only come from the context ending.
      saw_done = r.ctx.WaitFor(60s);
      return;
    }
    w.Write("ok");
  });
  HttpClient idle = Connect();
  ASSERT_TRUE(idle.Do("GET", "/"));
  HttpClient feed = Connect();
  ASSERT_TRUE(feed.Send("GET", "/wait"));
  // Shutdown must find the handler already waiting, or the test would not cover a running feed.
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
  // The feed's chunked body was ended properly: its client sees a complete answer, not a cut one.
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
      // Once the socket buffers are full a write blocks, and it is the server closing the
      // connection that makes it fail and ends the loop.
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
  // Nothing signals the start of the slow handler, so this also gives it time to begin.
  std::this_thread::sleep_for(100ms);  // let the socket buffers fill
  // The slow handler needs 700 ms, of which about 300 have passed when the grace ends. Shutdown
  // therefore has to wait beyond the grace for its thread.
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
    // A third of the clients reset and the rest close in order, since the server has to clean up
    // after both.
    if (i % 3 == 0) c.Close(/*reset=*/true);  // others close normally
  }
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto c = HttpClient::Connect(port_);
        // A failed connect is not reported here but leaves the total below 8 times 10, so the
        // count of 80 after the join catches it.
        if (!c) continue;
        auto r = c->Do("POST", "/par", {}, std::string(100 * (t + 1), 'p'));
        if (r && r->status == 200) ++ok;
        // Every other client first closes only its sending side, so the server meets an end of
        // input before the connection is gone.
        if (i % 2 == 0) c->ShutdownWrite();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_TRUE(WaitNoConnections());
}

int ThreadCount() {
  // Linux lists each thread of the process as a directory here, so the count includes the test's
  // own threads along with the server's.
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ServerTest, IdleConnectionsHoldNoThreadAndNewRequestsAreServed) {
  StartServer([](Request&, ResponseWriter& w) { w.Write("ok"); });
  // Taken after the start, so the server's permanent threads are already in the number.
  const int before = ThreadCount();
  std::vector<HttpClient> idle;
  // Both ends live in this process, so 2000 connections take about 4000 descriptors. The count
  // stays below the server's default limit of 8192 connections.
  for (int i = 0; i < 2000; ++i) {
    auto c = HttpClient::Connect(port_);
    ASSERT_TRUE(c) << i << ": " << c.error().Text();
    if (i % 10 == 0) {
      ASSERT_TRUE(c->Do("GET", "/once"));  // a keep-alive connection gone idle
    }
    idle.push_back(std::move(*c));
  }
  // A client's connect can succeed before the server has accepted it, so the server's own count
  // gets up to 5 s to catch up.
  for (int i = 0; i < 500 && server_->open_connections() < 2000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->open_connections(), 2000);
  // A new connection keeps a thread only for a moment while its first bytes
  // may still come.
  for (int i = 0; i < 300 && ThreadCount() >= before + 20; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LT(ThreadCount(), before + 20);
  HttpClient fresh = Connect();
  auto r = fresh.Do("GET", "/new");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
  // Each idle one is still served when it speaks.
  for (int i : {0, 1, 1999}) {
    auto again = idle[i].Do("GET", "/again");
    ASSERT_TRUE(again) << i << ": " << again.error().Text();
    EXPECT_EQ(again->body, "ok");
  }
  idle.clear();
  fresh.Close();
  EXPECT_TRUE(WaitNoConnections());
}

TEST_F(ServerTest, ConnectionAndThreadLimitsQueueOrRefuseWithoutHarm) {
  Event release;
  std::atomic<int> running{0};
  ServerOptions opt;
  opt.max_threads = 2;
  opt.max_connections = 4;
  StartServer(
      [&](Request& r, ResponseWriter& w) {
        ++running;
        if (r.path == "/block") release.Wait(10s);
        w.Write("done " + r.path);
      },
      opt);
  std::vector<std::thread> blocked;
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    // Each blocking request needs a thread of its own on the client side, because Do returns only
    // with the answer.
    blocked.emplace_back([&] {
      auto c = HttpClient::Connect(port_);
      if (c && c->Do("GET", "/block", {}, {}, 10s)) ++finished;
    });
  }
  for (int i = 0; i < 500 && running.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  // The thread limit is certainly used up from here on; otherwise the third request might run
  // straight away.
  ASSERT_EQ(running.load(), 2);
  // Both threads are busy: the third request waits for one of them.
  HttpClient queued = Connect();
  ASSERT_TRUE(queued.SendRaw("GET /queued HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  // Still 2 after 200 ms: the request has been sent but its handler has not begun.
  EXPECT_EQ(running.load(), 2);
  // A fourth connection fills the limit; a fifth is closed at once.
  HttpClient fourth = Connect();
  // The two blocked clients, the queued one and this one make 4. The server must have accepted
  // them all before the fifth connects, or the fifth might be the one let in.
  for (int i = 0; i < 200 && server_->open_connections() < 4; ++i) std::this_thread::sleep_for(5ms);
  HttpClient fifth = Connect();
  EXPECT_TRUE(fifth.WaitClosed(2s));
  release.Set();
  // Neither refused nor lost: the waiting request runs as soon as a blocked handler gives up its
  // thread.
  auto r = queued.ReadResponse(5s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "done /queued");
  for (auto& t : blocked) t.join();
  EXPECT_EQ(finished.load(), 2);
  // The fourth connection sat idle while both limits were reached, and it must still be usable
  // afterwards.
  auto later = fourth.Do("GET", "/later");
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(later->body, "done /later");
}

}  // namespace
}  // namespace httpx
