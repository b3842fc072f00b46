/*
 * Runs the blocking client against a local HTTP server whose handlers are lambdas in the tests. A
 * handler records what arrived or holds its answer back, and the test compares that with what it
 * sent or with how the client's call ended. Handlers and tests share mutex-guarded records and
 * events, so a test can decide when the server goes on. The redirect tests add a fixture with a
 * chain of hops that counts down to zero.
 */
#include "core/httpx/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "core/httpx/server_test_util.h"
#include "testsupport/http_client.h"

namespace httpx {
namespace {

using namespace std::chrono_literals;
using namespace httpx::testing_util;
using ::testing::HasSubstr;

// A body source over a string, with the declared length given.
class StringSource : public BodyReader {
 public:
  // The declared length is independent of the string, so one source can stand for a known length
  // or, with -1, for an unknown one.
  StringSource(std::string s, int64_t declared) : s_(std::move(s)), declared_(declared) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // At the end k becomes 0, which tells the client that the body is complete.
    size_t k = std::min(n, s_.size() - off_);
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }
  int64_t ContentLength() const override { return declared_; }

 private:
  std::string s_;
  int64_t declared_;
  size_t off_ = 0;
};

class ClientTest : public ServerTest {
 protected:
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Default options set no total or header limit, so a test that needs a bound brings its own
  // context or client.
  Client client_;
};

// What the server received, recorded by a handler.
struct Seen {
  std::mutex mu;
  std::string method, path, body;
  Headers headers;

  // Reads the body before taking the lock, so a slow upload does not block the test on mu. A
  // failed read is stored as "ERROR ..." and then shows up in the body comparison.
  void Record(Request& r) {
    auto b = ReadAll(*r.body, 64 << 20);
    std::lock_guard lk(mu);
    method = r.method;
    path = r.path;
    headers = r.headers;
    body = b ? *b : "ERROR " + b.error().Text();
  }
};

// Sends several methods and bodies through one handler and checks both directions: the answer as
// the client reports it, and the request as the server saw it.
TEST_F(ClientTest, SendsTheRequestAsGiven) {
  Seen seen;
  StartServer([&](Request& r, ResponseWriter& w) {
    seen.Record(r);
    w.header().Set("X-Reply", "yes");
    w.WriteHeader(201);
    w.Write("done");
  });
  const std::string big(3 << 20, 'b');  // large enough that a transport would add "Expect"
  struct Case {
    std::string name, method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want_body;
  };
  const Case cases[] = {
      {"get", "GET", "", {{"Authorization", "Bearer k"}}, ""},
      {"post json", "POST", R"({"a":1})", {{"Content-Type", "application/json"}, {"x-api-key", "k"}},
       R"({"a":1})"},
      {"post big", "POST", big, {}, big},
      {"post empty", "POST", "", {}, ""},
      {"put", "PUT", "p", {{"Content-Type", "text/plain"}}, "p"},
      {"delete", "DELETE", "", {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientRequest req;
    req.method = tc.method;
    // The escaped slash must arrive as it was written; decoding it on the way would give a
    // different path.
    req.url = URL("/a/b%2Fc");
    req.body = tc.body;
    for (const auto& [k, v] : tc.headers) req.headers.Add(k, v);
    auto resp = client_.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->status_text, "201 Created");
    EXPECT_EQ(resp->headers.Get("X-Reply"), "yes");
    auto body = resp->ReadAll(base::Context::Background(), 1 << 20);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, "done");

    // The handler writes these fields on the server's side, so they are read under the same lock.
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.method, tc.method);
    EXPECT_EQ(seen.path, "/a/b%2Fc");
    EXPECT_EQ(seen.body.size(), tc.want_body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB; the size check above
    // gives the readable hint.
    EXPECT_TRUE(seen.body == tc.want_body);
    for (const auto& [k, v] : tc.headers) EXPECT_EQ(seen.headers.Get(k), v) << k;
    // Nothing of the transport's own choosing.
    if (tc.headers.empty()) {
      EXPECT_FALSE(seen.headers.Has("Content-Type"));
    }
    EXPECT_FALSE(seen.headers.Has("Accept"));
    EXPECT_FALSE(seen.headers.Has("Expect"));
    EXPECT_FALSE(seen.headers.Has("User-Agent"));
    // Includes the empty POST, which must carry "Content-Length: 0", while GET and DELETE without
    // a body must carry no length at all.
    if (tc.method == "POST" || tc.method == "PUT") {
      EXPECT_EQ(seen.headers.Get("Content-Length"), std::to_string(tc.body.size()));
    } else {
      EXPECT_FALSE(seen.headers.Has("Content-Length"));
    }
  }
}

// Sends the same 200000 bytes twice, once with the length declared and once with -1, and expects
// Content-Length framing first and chunked framing second.
TEST_F(ClientTest, StreamsARequestBodyFromASource) {
  Seen seen;
  StartServer([&](Request& r, ResponseWriter& w) { seen.Record(r); });
  const std::string data(200000, 'z');
  for (int64_t declared : {static_cast<int64_t>(data.size()), int64_t{-1}}) {
    SCOPED_TRACE(declared);
    ClientRequest req;
    req.method = "PUT";
    req.url = URL("/up");
    req.body_source = [&]() -> base::Result<std::unique_ptr<BodyReader>> {
      // Makes a fresh reader on each call, because a reader that has been used is at its end.
      return std::make_unique<StringSource>(data, declared);
    };
    auto resp = client_.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    std::lock_guard lk(seen.mu);
    EXPECT_TRUE(seen.body == data) << seen.body.size();
    if (declared < 0) {
      EXPECT_EQ(seen.headers.Get("Transfer-Encoding"), "chunked");
    } else {
      EXPECT_EQ(seen.headers.Get("Content-Length"), std::to_string(data.size()));
    }
  }
}

// Shows that body bytes are handed over while the server is still in the middle of its answer.
TEST_F(ClientTest, BodyPiecesArriveBeforeTheResponseEnds) {
  Event go_on;
  StartServer([&](Request& r, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Write("first\n");
    w.Flush();
    // The second piece waits for the test, which first reads the first one.
    go_on.Wait(5s);
    w.Write("second\n");
  });
  ClientRequest req;
  req.url = URL("/stream");
  auto resp = client_.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/event-stream");
  char buf[64];
  auto n = resp->Read(base::Context::Background(), buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "first\n");
  // The first piece was read although the handler had not yet been allowed to write the second, so
  // the client did not wait for the whole body.
  EXPECT_FALSE(go_on.IsSet());
  go_on.Set();
  auto rest = resp->ReadAll(base::Context::Background(), 1024);
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(*rest, "second\n");
  // A read after the end succeeds with 0 bytes again instead of failing.
  auto end = resp->Read(base::Context::Background(), buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

// The body is far larger than the 256 KiB the client buffers, and the reader takes small bites, so
// the transfer may be paused and resumed on the way.
TEST_F(ClientTest, LargeBodyReadSlowlyArrivesIntact) {
  std::string data;
  // The running alphabet exposes lost or swapped pieces: dropping 777 bytes, for instance, shifts
  // the letters by 23, since 777 is 29 times 26 plus 23.
  for (int i = 0; i < 2000000; ++i) data += static_cast<char>('a' + i % 26);
  StartServer([&](Request& r, ResponseWriter& w) {
    // Written as four pieces of 500000 bytes, each flushed.
    for (size_t off = 0; off < data.size(); off += 500000) {
      w.Write(std::string_view(data).substr(off, 500000));
      w.Flush();
    }
  });
  ClientRequest req;
  req.url = URL("/big");
  auto resp = client_.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  std::string got;
  char buf[777];
  for (;;) {
    auto n = resp->Read(base::Context::Background(), buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// The server sends 10004 bytes and the limit is 100, so "tail" must not show up in the result.
TEST_F(ClientTest, ReadAllKeepsOnlyTheFirstBytes) {
  StartServer([](Request& r, ResponseWriter& w) { w.Write(std::string(10000, 'x') + "tail"); });
  ClientRequest req;
  req.url = URL("/");
  auto resp = client_.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp);
  auto body = resp->ReadAll(base::Context::Background(), 100);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::string(100, 'x'));
}

// Error statuses are ordinary answers: Do succeeds and the caller looks at the status. The
// repeated header must keep both values in their order.
TEST_F(ClientTest, StatusTextAndHeadersOfErrorAnswers) {
  StartServer([](Request& r, ResponseWriter& w) {
    w.header().Add("X-Multi", "1");
    w.header().Add("X-Multi", "2");
    w.WriteHeader(r.path == "/missing" ? 404 : 429);
    w.Write("no");
  });
  struct Case {
    std::string path, text;
  };
  for (const Case& tc : {Case{"/missing", "404 Not Found"}, Case{"/busy", "429 Too Many Requests"}}) {
    ClientRequest req;
    req.url = URL(tc.path);
    auto resp = client_.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status_text, tc.text);
    EXPECT_EQ(resp->headers.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  }
}

// Cancels a read that is waiting for data and checks three effects: the read returns soon, the
// server notices the closed connection, and the failure stays.
TEST_F(ClientTest, CancellingAnIdleStreamEndsTheReadAndTheConnection) {
  Event server_saw_leave;
  StartServer([&](Request& r, ResponseWriter& w) {
    w.Write("hello");
    w.Flush();
    // Sets the event only if the request's context ends within the ten seconds, which here happens
    // because the client leaves.
    if (r.ctx.WaitFor(10s)) server_saw_leave.Set();
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ClientRequest req;
  req.url = URL("/idle");
  auto resp = client_.Do(ctx, req);
  ASSERT_TRUE(resp) << resp.error().Text();
  char buf[16];
  auto first = resp->Read(ctx, buf, sizeof buf);
  ASSERT_TRUE(first);

  // The read blocks, so it runs on another thread. Until reading.get() returns, that thread uses
  // resp and buf, and this one must leave both alone.
  auto reading = std::async(std::launch::async, [&] { return resp->Read(ctx, buf, sizeof buf); });
  // The read is idle now: nothing more comes.
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "context canceled");
  // The response object still exists here, so it is the failed read itself that closed the
  // connection.
  EXPECT_TRUE(server_saw_leave.Wait(5s));
  // Later reads fail the same way.
  auto again = resp->Read(base::Context::Background(), buf, sizeof buf);
  // This read was given a live context, so the error can only come from the failure that the
  // response remembers.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrorKind::kCanceled));
}

// The request's context never ends here; only the one passed to Read does, after 100 ms.
TEST_F(ClientTest, ReadContextEndsAReadWhileTheRequestContextLives) {
  StartServer([&](Request& r, ResponseWriter& w) {
    // Sends the header without a body, so that Do can return and the wait happens in Read.
    w.Flush();
    r.ctx.WaitFor(10s);
  });
  ClientRequest req;
  req.url = URL("/idle");
  auto resp = client_.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp);
  auto [rctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  char buf[16];
  auto r = resp->Read(rctx, buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kDeadlineExceeded)) << r.error().Text();
}

// The handler writes nothing, so Do is still waiting for the header when the 150 ms are over.
TEST_F(ClientTest, DeadlineEndsWaitingForTheHeader) {
  StartServer([&](Request& r, ResponseWriter& w) { r.ctx.WaitFor(10s); });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 150ms);
  ClientRequest req;
  req.url = URL("/slow");
  auto start = std::chrono::steady_clock::now();
  auto resp = client_.Do(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::kDeadlineExceeded)) << resp.error().Text();
  // This is the context's own text, not the "no answer within" message of the client's header
  // limit.
  EXPECT_EQ(resp.error().Text(), "deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Here curl's time-out ends the transfer and no context is involved. Only the error kind is
// checked, because the text comes from curl.
TEST_F(ClientTest, TotalTimeoutBoundsTheCall) {
  StartServer([&](Request& r, ResponseWriter& w) { r.ctx.WaitFor(10s); });
  Client bounded(ClientOptions{.connect_timeout = 5s, .total_timeout = 150ms});
  ClientRequest req;
  req.url = URL("/slow");
  auto resp = bounded.Do(base::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::kDeadlineExceeded)) << resp.error().Text();
}

// Do checks the context before it creates a handle, so the server must see no request.
TEST_F(ClientTest, EndedContextSendsNothing) {
  std::atomic<int> calls{0};
  StartServer([&](Request& r, ResponseWriter& w) { ++calls; });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ClientRequest req;
  req.url = URL("/");
  auto resp = client_.Do(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::kCanceled));
  // Gives a request sent by mistake time to reach the handler; without the pause a count of 0
  // would prove little.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 0);
}

// Covers three points of failure: no connection, a URL scheme that is not allowed, and a body cut
// short.
TEST_F(ClientTest, TransportFailuresAreNetworkErrors) {
  StartServer([&](Request& r, ResponseWriter& w) {
    // Declares more than it sends: the connection closes short of the length.
    w.header().Set("Content-Length", "100");
    w.Write("partial");
    w.Flush();
  });
  {
    ClientRequest req;
    // Nothing is expected to listen on this port, so the connection attempt fails.
    req.url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/";
    auto resp = client_.Do(base::Context::Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), base::ErrorKind::kNetwork);
    // Leaves out the first letter so that both "Connect" and "connect" match.
    EXPECT_THAT(resp.error().Text(), HasSubstr("onnect"));
  }
  {
    ClientRequest req;
    // Fails because Do limits curl to http and https.
    req.url = "ftp://127.0.0.1/";
    auto resp = client_.Do(base::Context::Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), base::ErrorKind::kNetwork);
  }
  {
    ClientRequest req;
    req.url = URL("/short");
    auto resp = client_.Do(base::Context::Background(), req);
    // The header is complete, so Do succeeds; the missing bytes can only show up while the body is
    // read.
    ASSERT_TRUE(resp) << resp.error().Text();
    char buf[64];
    auto n = resp->Read(base::Context::Background(), buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "partial");
    // Only 7 of the 100 declared bytes came. Those are delivered first, and the cut is reported by
    // the next read.
    auto cut = resp->Read(base::Context::Background(), buf, sizeof buf);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), base::ErrorKind::kNetwork) << cut.error().Text();
  }
}

TEST_F(ClientTest, DoDoesNotFollowRedirects) {
  StartServer([&](Request& r, ResponseWriter& w) {
    w.header().Set("Location", "next?x=1");
    w.WriteHeader(302);
  });
  ClientRequest req;
  req.url = URL("/dir/start");
  auto resp = client_.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 302);
  // The relative location replaces the last path segment: "next?x=1" seen from /dir/start gives
  // /dir/next?x=1.
  EXPECT_EQ(resp->redirect_url, URL("/dir/next?x=1"));
}

// /hop/<n> redirects to /hop/<n-1> with status `code`; /hop/0 answers.
class RedirectTest : public ClientTest {
 protected:
  void SetUp() override {
    StartServer([this](Request& r, ResponseWriter& w) {
      {
        std::lock_guard lk(mu_);
        // Pushed under one lock together with the body below, so equal indexes in seen_ and
        // bodies_ belong to the same request.
        seen_.push_back({r.method, r.path, r.headers});
        auto b = ReadAll(*r.body, 1 << 20);
        bodies_.push_back(b ? *b : "");
      }
      // Skips the five characters of "/hop/", so "/hop/3" gives 3. A path without a number would
      // make stoi throw.
      int n = std::stoi(r.path.substr(5));
      if (n == 0) {
        w.Write("arrived");
        return;
      }
      // A relative location: from /hop/3 the value "2" resolves to /hop/2.
      w.header().Set("Location", std::to_string(n - 1));
      w.WriteHeader(code_);
    });
  }
  struct Hit {
    std::string method, path;
    Headers headers;
  };
  std::mutex mu_;
  std::vector<Hit> seen_;
  std::vector<std::string> bodies_;
  // The redirect status for the hops, chosen by the test before it sends a request.
  int code_ = 303;
};

// A browser would turn a POST into a GET for some of these codes; DoFollow must repeat method and
// body for all five.
TEST_F(RedirectTest, FollowsWithTheSameMethodBodyAndListedHeaders) {
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    code_ = code;
    {
      std::lock_guard lk(mu_);
      // Clears the records of the previous code, so that the count and the indexes below start
      // from zero.
      seen_.clear();
      bodies_.clear();
    }
    ClientRequest req;
    req.method = "POST";
    req.url = URL("/hop/3");
    req.body = R"({"k":"v"})";
    req.headers.Set("Authorization", "Bearer t");
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("X-Dropped", "1");
    // X-Language is listed but not set in the request, which checks that listing a name does not
    // create the header.
    RedirectPolicy policy{.keep_headers = {"Authorization", "Content-Type", "X-Language"}};
    auto resp = client_.DoFollow(base::Context::Background(), req, policy);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    auto body = resp->ReadAll(base::Context::Background(), 100);
    EXPECT_EQ(body.value_or(""), "arrived");
    std::lock_guard lk(mu_);
    // Hops 3, 2, 1 and 0 make four requests; index 0 is the original one, sent to /hop/3.
    ASSERT_EQ(seen_.size(), 4u);
    for (size_t i = 0; i < seen_.size(); ++i) {
      EXPECT_EQ(seen_[i].method, "POST");
      EXPECT_EQ(seen_[i].path, "/hop/" + std::to_string(3 - i));
      EXPECT_EQ(bodies_[i], R"({"k":"v"})");
      EXPECT_EQ(seen_[i].headers.Get("Authorization"), "Bearer t");
      EXPECT_EQ(seen_[i].headers.Get("Content-Type"), "application/json");
      // The original request carries the unlisted header, the followed ones must not.
      EXPECT_EQ(seen_[i].headers.Has("X-Dropped"), i == 0);
      EXPECT_FALSE(seen_[i].headers.Has("X-Language"));
    }
  }
}

TEST_F(RedirectTest, GivesUpAfterTenRequests) {
  ClientRequest req;
  req.url = URL("/hop/9");  // nine redirects, ten requests
  auto ok = client_.DoFollow(base::Context::Background(), req, RedirectPolicy{});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);

  // Would need eleven requests. The tenth, to /hop/1, is answered with another redirect, and there
  // the call gives up.
  req.url = URL("/hop/10");
  auto fail = client_.DoFollow(base::Context::Background(), req, RedirectPolicy{});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().Text(), "stopped after 10 redirects");
  std::lock_guard lk(mu_);
  // Ten requests from each call: the second one stopped without sending an eleventh.
  EXPECT_EQ(seen_.size(), 20u);
}

// A reader can be consumed only once, so reusing it would leave the later hops with an empty body.
TEST_F(RedirectTest, BodySourceIsMadeAgainForEveryHop) {
  ClientRequest req;
  req.method = "PUT";
  req.url = URL("/hop/2");
  int made = 0;
  req.body_source = [&]() -> base::Result<std::unique_ptr<BodyReader>> {
    ++made;
    // The declared 7 is the length of "payload".
    return std::make_unique<StringSource>("payload", 7);
  };
  auto resp = client_.DoFollow(base::Context::Background(), req, RedirectPolicy{});
  ASSERT_TRUE(resp) << resp.error().Text();
  // One reader each for hops 2, 1 and 0.
  EXPECT_EQ(made, 3);
  std::lock_guard lk(mu_);
  ASSERT_EQ(bodies_.size(), 3u);
  for (const auto& b : bodies_) EXPECT_EQ(b, "payload");
}

}  // namespace
}  // namespace httpx
