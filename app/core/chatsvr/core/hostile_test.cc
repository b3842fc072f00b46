// Hostile requests against the real App on a loopback port: each gets its
// defined answer (or the connection is closed), nothing crashes, and a normal
// request right after it is still served.
#include <nlohmann/json.hpp>
#include <thread>

#include "core/chatsvr/core/app_fixture.h"

namespace chatsvr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kClosed = -1;  // no answer: the server closed the connection

// SetUp starts the App itself, with its own tuning, and creates one session. The tests then write
// raw requests with placeholders, because the token, the port and the session id are known only
// once the App runs.
class HostileTest : public AppFixture {
 protected:
  void SetUp() override {
    Tuning t = FastTuning();
    // A request head of about 50 bytes sent at one byte per 100 ms needs about 5 s, so it cannot
    // be complete before this limit cuts it.
    t.header_timeout = 1500ms;  // the slow-client cases wait this long
    StartApp(t);
    // A reply that is not JSON, or has no string id, throws here, so no test goes on with an empty
    // {SID}.
    sid_ = json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
  }

  // Replaces {TOKEN}, {SID} and {PORT} in a raw request.
  std::string Fill(std::string raw) const {
    // Each placeholder is replaced wherever it occurs, in the body as well as in the head, so the
    // text can change length here.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{TOKEN}", app_->token()},
                              {"{SID}", sid_},
                              {"{PORT}", std::to_string(app_->port())}}) {
      // The search starts from the beginning after each replacement, so a value must not contain
      // its own placeholder or this loop would not end.
      for (size_t at; (at = raw.find(key)) != std::string::npos;) raw.replace(at, key.size(), value);
    }
    return raw;
  }

  // The probe goes through the fixture's Do and not through the connection under test, which may
  // be closed by now. The after text names the request that came before it in a failure message.
  void ExpectServing(const std::string& after) {
    auto r = Do("GET", "/api/health");
    EXPECT_EQ(r.status, 200) << "after " << after;
  }

  std::string sid_;
};

// Each line in headers must bring its own CRLF, since the blank line that ends the head is
// appended directly behind it. The result still holds {PORT} and has to go through Fill before it
// is sent.
std::string Req(std::string method, std::string target, std::string headers, std::string body = "") {
  // A caller that names either framing header keeps full control of it, which the conflicting and
  // malformed length cases rely on. Without a body no length is added.
  if (!body.empty() && headers.find("Content-Length") == std::string::npos &&
      headers.find("Transfer-Encoding") == std::string::npos) {
    // The length is counted before Fill runs, so a body with a placeholder in it would be
    // announced with the wrong size. Such a body has to be filled before it is passed in.
    headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n" + headers + "\r\n" + body;
}

// Gives a chunk size as chunked coding wants it, in hex without a prefix: 255 becomes "ff". A
// 64-bit size has at most 16 digits, so the buffer has room for them and the terminator.
std::string Hex(size_t n) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// This is an array and not a pointer so that sizeof sees past the embedded NUL. A string built
// from the bare pointer would end at "GET /api/"; the table passes sizeof minus 1, which drops
// just the final terminator.
constexpr char kNulTarget[] = "GET /api/\0health HTTP/1.1\r\nHost: x\r\n\r\n";

const std::string kAuth = "Authorization: Bearer {TOKEN}\r\n";
// Built from kAuth when the program starts, so it has to stay below it: strings in one source file
// are initialized in the order they are written.
const std::string kJSON = kAuth + "Content-Type: application/json\r\n";

// Every row is sent on its own connection, its answer is compared with the expected status and
// code, and a health request follows before the next row. Rows without kAuth are meant to be
// decided before or without the token guard, or by it.
TEST_F(HostileTest, EachGetsItsDefinedAnswerAndTheServerServesOn) {
  struct Case {
    std::string name, raw;
    int status;        // kClosed: closed (an answer, if any, is an error status)
    std::string code;  // the JSON error code when not empty
  };
  // These are 200,000 bytes, far below the 8 MiB of the body size cases, so it is not the size
  // that gets this body refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<Case> cases = {
      // Request lines.
      {"garbage", "GARBAGE\r\n\r\n", 400, ""},
      {"no version", "GET /api/health\r\n\r\n", 400, ""},
      {"HTTP/2 line", "GET /api/health HTTP/2.0\r\n\r\n", 400, ""},
      {"space in target", "GET /api/he alth HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"NUL in target", std::string(kNulTarget, sizeof kNulTarget - 1), 400, ""},
      {"absolute target", "GET http://evil.example/api/health HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"request line of 2 MiB", "GET /" + std::string(2 << 20, 'a') + " HTTP/1.1\r\n\r\n", 431, ""},
      // Header size bombs.
      {"one header of 70 KB", Req("GET", "/api/health", "X-Big: " + std::string(70000, 'a') + "\r\n"), 431, ""},
      {"header name of 70 KB", Req("GET", "/api/health", std::string(70000, 'h') + ": v\r\n"), 431, ""},
      {"cookie of 100 KB", Req("GET", "/api/bootstrap", "Cookie: tessiv=" + std::string(100000, 'c') + "\r\n"), 431, ""},
      {"bearer token of 100 KB", Req("GET", "/api/bootstrap", "Authorization: Bearer " + std::string(100000, 't') + "\r\n"), 431, ""},
      {"headers of 2 MiB", Req("GET", "/api/health", [] {
         std::string h;
         // Each line is only about 1 KB, so no single header is large. The 2100 lines together
         // come to about 2.1 MB, and it is their sum that has to be refused.
         for (int i = 0; i < 2100; i++) h += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
         return h;
       }()), 431, ""},
      {"trailer of 70 KB on an unread body",
       Req("POST", "/api/nothing", "Transfer-Encoding: chunked\r\n", "1\r\na\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n"),
       404, "NOT_FOUND"},
      // Body size bombs.
      {"JSON body over 8 MiB", Req("POST", "/api/sessions", kJSON, "{\"title\":\"" + std::string(9 << 20, 'x') + "\"}"), 400, "BAD_REQUEST"},
      {"chunked JSON body over 8 MiB", Req("POST", "/api/sessions", kJSON + "Transfer-Encoding: chunked\r\n", [] {
         std::string b;
         // The chunk size is hex: 100000 is 1,048,576, exactly the 1 << 20 spaces that follow. If
         // the two differed, the framing would be at fault and not the size. Nine chunks make 9
         // MiB, and no header announces that total in advance.
         for (int i = 0; i < 9; i++) b += "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
         return b + "0\r\n\r\n";
       }()), 400, "BAD_REQUEST"},
      {"chunk size beyond 64 bits", Req("POST", "/api/sessions", kJSON + "Transfer-Encoding: chunked\r\n", "fffffffffffffffffffff\r\n{}\r\n0\r\n\r\n"), 400, "BAD_REQUEST"},
      // Framing conflicts.
      {"two Content-Lengths", Req("POST", "/api/sessions", kJSON + "Content-Length: 2\r\nContent-Length: 3\r\n", "{}"), 400, ""},
      {"Content-Length and chunked", Req("POST", "/api/sessions", kJSON + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"), 400, ""},
      {"negative Content-Length", Req("POST", "/api/sessions", kJSON + "Content-Length: -1\r\n"), 400, ""},
      {"Content-Length 1e3", Req("POST", "/api/sessions", kJSON + "Content-Length: 1e3\r\n"), 400, ""},
      {"Content-Length beyond 64 bits", Req("POST", "/api/sessions", kJSON + "Content-Length: 99999999999999999999999\r\n"), 400, ""},
      {"unknown coding", Req("POST", "/api/sessions", kJSON + "Transfer-Encoding: gzip\r\n", "{}"), 501, ""},
      {"folded header line", Req("POST", "/api/sessions", kJSON + "X-A: 1\r\n Transfer-Encoding: chunked\r\n", "{}"), 400, ""},
      // Paths.
      {"%2F stays in its segment", Req("GET", "/api/sessions/a%2Fb", kAuth), 404, "SESSION_NOT_FOUND"},
      {"climbing attachment id", Req("GET", "/api/attachments/..%2F..%2Fchatsvr.db", kAuth), 404, ""},
      {"dot segments under /api/", Req("GET", "/api/../api/health", ""), 404, "NOT_FOUND"},
      {"dot segments in a file path", Req("GET", "/..%2F..%2F..%2Fetc%2Fpasswd", ""), 200, ""},
      {"thousands of overlapping ranges", Req("GET", "/", "Range: bytes=" + [] {
         std::string r = "0-";
         // The header ends up with 5001 ranges that each ask for the whole file, in about 15 KB,
         // well below the 70 KB header cases. The expected 200 means that the ranges are not
         // honoured one by one, which would be a 206.
         for (int i = 0; i < 5000; i++) r += ",0-";
         return r;
       }() + "\r\n"), 200, ""},
      {"invalid percent escape", Req("GET", "/api/sessions/%zz", kAuth), 400, ""},
      // Origin and Host.
      {"foreign origin", Req("GET", "/api/health", "Origin: http://evil.example\r\n"), 403, "BAD_ORIGIN"},
      {"look-alike origin", Req("GET", "/api/health", "Origin: http://127.0.0.1:{PORT}.evil.example\r\n"), 403, "BAD_ORIGIN"},
      {"null origin", Req("POST", "/api/auth", "Origin: null\r\n", "{}"), 403, "BAD_ORIGIN"},
      {"foreign host without token", "GET /api/bootstrap HTTP/1.1\r\nHost: evil.example\r\n\r\n", 401, "UNAUTHORIZED"},
      // Tokens and cookies of the wrong length or form.
      {"token one byte long", Req("GET", "/api/bootstrap", "Authorization: Bearer {TOKEN}0\r\n"), 401, "UNAUTHORIZED"},
      {"cookie token one byte long", Req("GET", "/api/bootstrap", "Cookie: tessiv={TOKEN}0\r\n"), 401, "UNAUTHORIZED"},
      {"cookie one short", Req("GET", "/api/bootstrap", "Cookie: tessiv=x\r\n"), 401, "UNAUTHORIZED"},
      {"wrong cookie before the right one", Req("GET", "/api/bootstrap", "Cookie: tessiv=x; tessiv={TOKEN}\r\n"), 401, "UNAUTHORIZED"},
      {"bearer with two spaces", Req("GET", "/api/bootstrap", "Authorization: Bearer  {TOKEN}\r\n"), 401, "UNAUTHORIZED"},
      {"empty bearer", Req("GET", "/api/bootstrap", "Authorization: Bearer \r\n"), 401, "UNAUTHORIZED"},
      {"token in /auth with extra byte", Req("GET", "/auth?t={TOKEN}0", ""), 401, "UNAUTHORIZED"},
      {"token in /api/auth of wrong type", Req("POST", "/api/auth", "", "{\"token\":5}"), 400, "BAD_REQUEST"},
      // JSON of wrong types and shapes.
      {"title as number", Req("POST", "/api/sessions", kJSON, "{\"title\":5}"), 400, "BAD_REQUEST"},
      {"body as list", Req("POST", "/api/sessions", kJSON, "[]"), 400, "BAD_REQUEST"},
      {"body as null", Req("POST", "/api/sessions", kJSON, "null"), 400, "BAD_REQUEST"},
      {"rename with list title", Req("PATCH", "/api/sessions/{SID}", kJSON, "{\"title\":[]}"), 400, "BAD_REQUEST"},
      {"question as number", Req("POST", "/api/sessions/{SID}/turns", kJSON, "{\"text\":1}"), 400, "BAD_REQUEST"},
      {"attachment ids as string", Req("POST", "/api/sessions/{SID}/turns", kJSON, "{\"text\":\"hi\",\"attachmentIds\":\"x\"}"), 400, "BAD_REQUEST"},
      {"select with number", Req("POST", "/api/sessions/{SID}/select", kJSON, "{\"turnId\":5}"), 400, "BAD_REQUEST"},
      {"settings switch as text", Req("PUT", "/api/settings", kJSON, "{\"thinking\":\"yes\"}"), 400, "BAD_REQUEST"},
      {"verify key as object", Req("POST", "/api/settings/verify", kJSON, "{\"apiKey\":{}}"), 400, "BAD_REQUEST"},
      {"very deep JSON", Req("POST", "/api/sessions", kJSON, deep), 400, "BAD_REQUEST"},
      {"huge number", Req("POST", "/api/sessions", kJSON, "{\"title\":1e999999}"), 400, "BAD_REQUEST"},
      {"huge integer", Req("POST", "/api/sessions/{SID}/select", kJSON, "{\"turnId\":123456789012345678901234567890}"), 400, "BAD_REQUEST"},
      {"invalid UTF-8 in JSON", Req("POST", "/api/sessions", kJSON, "{\"title\":\"\xff\xfe\"}"), 400, "BAD_REQUEST"},
      // A lone surrogate escape decodes to U+FFFD, as other senders' cut strings need.
      {"lone surrogate title", Req("POST", "/api/sessions", kJSON, "{\"title\":\"\\ud800\"}"), 200, ""},
      {"question of Unicode spaces", Req("POST", "/api/sessions/{SID}/turns", kJSON, "{\"text\":\"\u3000\u00a0\"}"), 400, "EMPTY"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure reported in this pass, including those from
    // ExpectServing.
    SCOPED_TRACE(c.name);
    // A fresh connection keeps bytes left over from one broken request from being read as the
    // start of the next.
    auto cl = Client();
    (void)cl.SendRaw(Fill(c.raw));  // the server may close before all is sent
    auto r = cl.ReadResponse(10s);
    if (c.status == kClosed) {
      if (r) {
        EXPECT_GE(r->status, 400);
      }
    } else {
      // ASSERT leaves the whole test, so after a missing answer the remaining rows are not run. A
      // wrong status is only recorded and the loop goes on.
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, c.status) << r->body.substr(0, 300);
      if (!c.code.empty()) {
        auto body = json::parse(r->body, nullptr, false);
        // An object without this path yields the empty default, which cannot equal the non-empty
        // code expected here.
        EXPECT_EQ(body.value("/error/code"_json_pointer, ""), c.code) << r->body.substr(0, 300);
      }
    }
    // Probing after each row, and not once at the end, ties a server that stopped answering to the
    // request that caused it.
    ExpectServing(c.name);
  }
}

// Four requests go out in one write on one connection. Two of them carry a body that no handler
// reads, one framed by length and one by chunks, and the server has to skip exactly that body to
// find the next request line.
TEST_F(HostileTest, PipelinedRequestsWithUnreadBodiesAreAnsweredInOrder) {
  // The first body looks like a request; it must never be served as one.
  const std::string smuggled = Fill("GET /api/sessions HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n");
  auto cl = Client();
  // The embedded request is already filled, so the outer Fill leaves it as it is, and both the
  // Content-Length and the hex chunk size match the bytes sent.
  ASSERT_TRUE(cl.SendRaw(Fill(Req("POST", "/api/health", "", smuggled) +
                              Req("GET", "/api/nothing", "", "") +
                              Req("POST", "/", "Transfer-Encoding: chunked\r\n",
                                  Hex(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n") +
                              Req("GET", "/api/health", ""))));
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    auto r = cl.ReadResponse(5s);
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    statuses.push_back(r->status);
  }
  // The final 200 can only come from the last request, so the server found its place again after
  // both bodies. An embedded request taken for a real one would shift this list or leave a fifth
  // answer.
  EXPECT_EQ(statuses, (std::vector<int>{404, 404, 404, 200}));
  // Nothing more: the bodies were not taken for requests.
  auto extra = cl.ReadResponse(300ms);
  EXPECT_FALSE(extra);
}

// One thread feeds 20 connections a byte at a time while the test thread sends normal requests,
// then waits for the server to close the slow ones.
TEST_F(HostileTest, SlowClientsAreCutAtTheHeaderLimitWithoutHoldingUpOthers) {
  std::vector<testsupport::HttpClient> slow;
  for (int i = 0; i < 20; ++i) slow.push_back(Client());
  // Written by the test thread and read by the sending thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    const std::string req = Fill(Req("GET", "/api/health", ""));
    for (size_t i = 0; i < req.size() && !stop; ++i) {
      // Results are ignored because sending fails once the server has cut a connection, and the
      // others must still get their byte.
      for (auto& s : slow) (void)s.SendRaw(req.substr(i, 1));
      std::this_thread::sleep_for(100ms);
    }
  });
  // Meanwhile others are served at once.
  for (int i = 0; i < 5; ++i) {
    // Five probes 100 ms apart take about half a second, less than the 1.5 s header limit, so they
    // run while the slow connections are still open.
    ExpectServing("slow clients");
    std::this_thread::sleep_for(100ms);
  }
  // Bytes keep arriving during this wait, so the limit must cover the whole head and not just the
  // gap between two bytes. This is EXPECT for a reason: leaving the test before the join would
  // destroy a running thread and end the process.
  for (auto& s : slow) EXPECT_TRUE(s.WaitClosed(4s));
  // Has to come before the join, which would otherwise wait until the whole request has been
  // dribbled out.
  stop = true;
  dribble.join();
  ExpectServing("slow clients cut");
}

}  // namespace
}  // namespace chatsvr
