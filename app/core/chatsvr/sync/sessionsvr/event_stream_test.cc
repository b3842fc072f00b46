/*
 * Checks the stream parser and the envelope decoder with tables of inputs and expected results.
 * Parser cases run through Parse, which feeds the same body in pieces of several sizes and must
 * get the same messages and drop count each time. Two further tests cover a receiver that stops
 * the parser and a line far past the limit. Decoder cases compare the success flag, the event and
 * the error code.
 */
#include "core/chatsvr/sync/sessionsvr/event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sessionsvr {
namespace {

// What one run over a body gave: the delivered data in order and the parser's final drop count.
struct Parsed {
  std::vector<std::string> messages;
  size_t dropped = 0;
};

// Feeds body in pieces of `piece` bytes.
Parsed Parse(const std::string& body, size_t piece) {
  // One parser lives through all the pieces, so lines and messages cut between two Feed calls have
  // to be joined from its state.
  EventStreamParser p;
  Parsed out;
  for (size_t at = 0; at < body.size(); at += piece) {
    p.Feed(std::string_view(body).substr(at, piece), [&](std::string d) {
      out.messages.push_back(std::move(d));
      return true;
    });
  }
  out.dropped = p.dropped();
  return out;
}

TEST(EventStreamParser, SplitsMessagesWhateverThePieces) {
  const std::string longLine(EventStreamParser::kLineLimit + 1, 'x');
  // Three such lines pass the data limit although each is well under the line limit. The second
  // already does it: 32768 + 32768 + 1 for the joining line feed is 65537, one more than allowed.
  const std::string half(EventStreamParser::kDataLimit / 2, 'y');
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
    size_t dropped = 0;
  } cases[] = {
      {"one message", "data: {\"a\":1}\n\n", {"{\"a\":1}"}},
      {"several data lines joined with LF", "data: a\ndata:b\ndata: c\n\n", {"a\nb\nc"}},
      {"one space removed, not two", "data:  two\ndata:none\n\n", {" two\nnone"}},
      {"CRLF line ends", "data: a\r\ndata: b\r\n\r\ndata: c\r\n\r\n", {"a\nb", "c"}},
      {"comments and other fields ignored", ": ping\nevent: x\nid: 7\nretry: 5\ndata: a\n\n", {"a"}},
      {"data: alone gives empty data", "data:\n\n", {""}},
      {"empty lines without data deliver nothing", "\n\n\r\n: c\n\n", {}},
      {"data at the end without empty line dropped", "data: a\n\ndata: b\n", {"a"}},
      {"a lone CR does not end a line", "data: a\rdata: b\n\n", {"a\rdata: b"}},
      {"several CRs before LF removed", "data: a\r\r\n\r\r\n", {"a"}},
      {"over-long line drops its message only",
       "data: a\n" + longLine + "\ndata: b\n\ndata: ok\n\n", {"ok"}, 1},
      {"over-long data line drops its message only",
       "data: " + longLine + "\n\ndata: ok\n\n", {"ok"}, 1},
      {"line at the limit kept",
       "data:" + std::string(EventStreamParser::kLineLimit - 5, 'z') + "\n\n",
       {std::string(EventStreamParser::kLineLimit - 5, 'z')}},
      {"data lines past the data limit drop the message",
       "data: " + half + "\ndata: " + half + "\ndata: " + half + "\n\ndata: ok\n\n", {"ok"}, 1},
  };
  for (const auto& c : cases) {
    // The full size gives a single Feed call; 1 and 3 cut through "data:" and CRLF pairs; 4096
    // makes the long lines reach the limit over many calls.
    for (size_t piece : {c.body.size(), size_t{1}, size_t{3}, size_t{4096}}) {
      if (piece == 1 && c.body.size() > 10000) continue;  // slow and adds nothing
      Parsed got = Parse(c.body, piece);
      EXPECT_EQ(got.messages, c.want) << c.name << " (pieces of " << piece << ")";
      EXPECT_EQ(got.dropped, c.dropped) << c.name << " (pieces of " << piece << ")";
    }
  }
}

TEST(EventStreamParser, StopsWhenTheReceiverSaysSo) {
  EventStreamParser p;
  std::vector<std::string> got;
  bool more = p.Feed("data: 1\n\ndata: 2\n\ndata: 3\n\n", [&](std::string d) {
    got.push_back(d);
    return d != "2";
  });
  // The receiver gets "2" before it answers false, so that message is in the list, while "3" from
  // the same bytes is never parsed.
  EXPECT_FALSE(more);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
}

TEST(EventStreamParser, EndlessLineKeepsTheStreamUsable) {
  // 8 MiB without a line end, then a good message: the parser skips the
  // line without keeping it and goes on.
  EventStreamParser p;
  std::vector<std::string> got;
  auto keep = [&](std::string d) {
    got.push_back(d);
    return true;
  };
  p.Feed("data: ", keep);
  const std::string chunk(64 * 1024, 'x');
  // 128 chunks of 64 KiB make the 8 MiB. The first one already passes the limit, because the 6
  // bytes of "data: " are waiting in the line buffer.
  for (int i = 0; i < 128; ++i) p.Feed(chunk, keep);
  // The first line feed ends the skipped line and marks its message as dropped; the second ends
  // that message and counts it, so "after" starts from a clean state.
  p.Feed("\n\ndata: after\n\n", keep);
  EXPECT_EQ(got, (std::vector<std::string>{"after"}));
  EXPECT_EQ(p.dropped(), 1u);
}

TEST(DecodeStreamMessage, Envelopes) {
  // 200 nested arrays, used below inside two objects. That case holds only while kMaxJSONDepth is
  // at most 201; with a higher limit the text would decode as a valid event.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  struct Case {
    const char* name;
    std::string data;
    bool ok;
    bool success = false;
    RemoteEvent event = {};
    std::string code = "";
  } cases[] = {
      {"hello", R"({"success":true,"data":{"type":"hello","protocol":1,"serverId":"s1"}})", true, true,
       {.Type = "hello", .Protocol = 1, .ServerID = "s1"}},
      {"all fields",
       R"({"success":true,"data":{"type":"session","sessionId":"S","ownerDeviceId":"D","turnId":"T","parentTurnId":"P","extra":[1]}})",
       true, true,
       {.Type = "session", .SessionID = "S", .OwnerDeviceID = "D", .TurnID = "T", .ParentTurnID = "P"}},
      {"null members read as absent", R"({"success":true,"data":{"type":"turn","turnId":null}})", true, true,
       {.Type = "turn"}},
      {"refusal", R"({"success":false,"errCode":"TokenExpired","error":"expired"})", true, false, {},
       "TokenExpired"},
      {"not JSON", "{\"success\":true,", false},
      {"empty", "", false},
      {"not an object", "[1,2]", false},
      {"success not a boolean", R"({"success":"yes","data":{"type":"hello"}})", false},
      {"success without data", R"({"success":true})", false},
      {"data not an object", R"({"success":true,"data":"hello"})", false},
      {"type not a string", R"({"success":true,"data":{"type":7}})", false},
      {"protocol not an integer", R"({"success":true,"data":{"type":"hello","protocol":1.5}})", false},
      {"errCode not a string", R"({"success":false,"errCode":3})", false},
      {"nested too deeply", R"({"success":true,"data":{"type":"turn","x":)" + deep + "}}", false},
  };
  for (const auto& c : cases) {
    auto m = DecodeStreamMessage(c.data);
    // ASSERT leaves the test on a mismatch, so the lines below read m only when it holds a value.
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->Success, c.success) << c.name;
    // Compares the whole event, so fields that a case does not name must have kept their defaults.
    EXPECT_EQ(m->Event, c.event) << c.name;
    EXPECT_EQ(m->ErrCode, c.code) << c.name;
  }
}

}  // namespace
}  // namespace sessionsvr
