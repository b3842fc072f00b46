/*
 * Drives the reader from an in-memory string and the decoder from literal JSON. ReadAllEvents runs
 * Next to its first failure and flattens the outcome into a list of strings, which lets a table
 * row state data and final error together. The decoder rows use a new EventDecoder each and
 * compare against Want, while the last test feeds one decoder several events in order, since its
 * subject is the usage kept between calls.
 */
#include "core/vantrel/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace vantrel {
namespace {

using nlohmann::json;

// Every result of Next until the first failure, whose text ends the list
// as "!<text>".
std::vector<std::string> ReadAllEvents(const std::string& input, size_t piece,
                                       std::optional<base::Error> fail = std::nullopt) {
  // Captured by reference, so each read continues where the last one stopped; once the input is
  // used up, the source gives either fail or 0 on every further read.
  size_t off = 0;
  SSEReader r([&](char* buf, size_t n) -> base::Result<size_t> {
    if (off == input.size()) {
      if (fail) return base::Fail(*fail);
      return 0;
    }
    size_t k = std::min({n, piece, input.size() - off});
    std::memcpy(buf, input.data() + off, k);
    off += k;
    return k;
  });
  std::vector<std::string> out;
  // Bounded so that a reader which never reports an end fails the test instead of hanging it; the
  // inputs here yield far fewer than 100 results.
  for (int i = 0; i < 100; ++i) {
    auto d = r.Next();
    if (!d) {
      out.push_back("!" + d.error().Text());
      // The failure stays.
      auto again = r.Next();
      EXPECT_FALSE(again);
      return out;
    }
    out.push_back(*d);
  }
  ADD_FAILURE() << "reader never ended";
  return out;
}

TEST(SSEReaderTest, SplitsEventsWhateverTheReadPieces) {
  // With its prefix and two line ends the input is 100008 bytes, so even the largest piece needs
  // two reads: 65536 bytes, then 34472.
  const std::string long_data(100000, 'L');  // longer than the read buffer
  struct Case {
    std::string name, input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one event", "data: a\n\n", {"a", "!EOF"}},
      {"two events", "data: 1\n\ndata: 2\n\n", {"1", "2", "!EOF"}},
      {"multi-line data joined", "data: {\"a\":\ndata: 1}\n\n", {"{\"a\":\n1}", "!EOF"}},
      {"no space after the colon", "data:x\n\n", {"x", "!EOF"}},
      {"only one space removed", "data:  x\n\n", {" x", "!EOF"}},
      {"event line only", "event: ping\n\n", {"!EOF"}},
      {"other fields ignored", ": comment\nid: 5\nevent: x\nretry: 9\ndata: y\n\n", {"y", "!EOF"}},
      {"field without colon ignored", "data\n\ndata: z\n\n", {"z", "!EOF"}},
      {"crlf line ends", "data: a\r\n\r\ndata: b\r\r\n\r\n", {"a", "b", "!EOF"}},
      {"leading blank lines", "\n\n\ndata: a\n\n", {"a", "!EOF"}},
      {"empty data", "data:\n\n", {"", "!EOF"}},
      {"data before the end without blank line", "data: a\n", {"a", "!EOF"}},
      {"unfinished last line dropped", "data: a\n\ndata: b", {"a", "!EOF"}},
      {"long line", "data: " + long_data + "\n\n", {long_data, "!EOF"}},
      {"nothing", "", {"!EOF"}},
  };
  for (const auto& tc : cases) {
    // Pieces of 1 cut through "data:" and between "\r" and "\n"; 1 << 20 exceeds what the reader
    // asks for, so there kBufferSize sets the size.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(tc.name + " / pieces of " + std::to_string(piece));
      EXPECT_EQ(ReadAllEvents(tc.input, piece), tc.want);
    }
  }
}

TEST(SSEReaderTest, ReadFailureComesAfterCollectedData) {
  base::Error reset("connection reset", base::ErrorKind::kNetwork);
  // b has its line end but no blank line, so it is the failure that ends the event: Next returns b
  // first, and the error on the following call.
  EXPECT_EQ(ReadAllEvents("data: a\n\ndata: b\n", 4, reset),
            (std::vector<std::string>{"a", "b", "!connection reset"}));
  EXPECT_EQ(ReadAllEvents("", 4, reset), (std::vector<std::string>{"!connection reset"}));
}

TEST(SSEReaderTest, EventsAreCappedAt16MiB) {
  constexpr size_t kMax = SSEReader::kMaxEvent;
  // "data: " + n bytes + "\n" + "\n" is an event of n + 8 bytes.
  const std::string fits(kMax - 8, 'x');
  // The data line alone takes 6 + 16777209 + 1 = 16777216 bytes and is accepted; the blank line
  // then has no room left, and the collected data is dropped with the event.
  const std::string over(kMax - 7, 'y');
  std::string many_lines;  // data lines that never end their event
  while (many_lines.size() <= kMax) many_lines += "data: " + std::string(1000, 'z') + "\n";
  struct Case {
    std::string name, input;
    std::vector<std::string> want;
  };
  // The leading "a" event in two rows shows that the count starts anew with each event. In the
  // comment row the first line uses 16777212 bytes, leaving 4 for the 8 of "data: b\n".
  const Case cases[] = {
      {"exactly the limit", "data: " + fits + "\n\ndata: next\n\n", {fits, "next", "!EOF"}},
      {"one byte more", "data: " + over + "\n\ndata: next\n\n", {"!event larger than 16 MiB"}},
      {"a line that never ends", "data: a\n\ndata: " + over + over, {"a", "!event larger than 16 MiB"}},
      {"too many lines", "data: a\n\n" + many_lines + "\n", {"a", "!event larger than 16 MiB"}},
      {"comments count too", ": " + over + "\ndata: b\n\n", {"!event larger than 16 MiB"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = ReadAllEvents(tc.input, size_t{1} << 20);
    // Fatal, because the loop below indexes want by got's positions.
    ASSERT_EQ(got.size(), tc.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // A plain == keeps a mismatch from printing strings of 16 MiB; 40 characters are enough to
      // tell the values apart.
      EXPECT_TRUE(got[i] == tc.want[i]) << i << ": " << got[i].substr(0, 40);
    }
  }
}

// What one decoded event should hold. The defaults are the values expected of untouched fields, so
// a row names only what its input sets; designated initializers must follow the order of these
// fields.
struct Want {
  std::string type;  // "" = skipped
  int index = 0;
  std::string text, signature, stop_reason, title, err;
  json block, citation;
  bool stop = false;
};

TEST(EventDecoderTest, MapsServiceEvents) {
  const json cite = {{"type", "web_search_result_location"}, {"url", "https://x"}, {"cited_text", "c"}};
  struct Case {
    std::string name, data;
    Want want;
  };
  // Rows with an empty Want expect neither event nor stop. Index rows go through Num: "4.5"
  // becomes 4, -1.5 becomes -1 as truncation goes toward zero, and true or "x1" fall back to 0. A
  // wrong-typed text leaves its field empty, while a wrong-typed citation drops the event.
  const std::vector<Case> cases = {
      {"ping skipped", R"({"type":"ping"})", {}},
      {"unknown type skipped", R"({"type":"whatever","index":1})", {}},
      {"type not a string", R"({"type":5})", {}},
      {"not json", "not json", {}},
      {"array", "[1,2]", {}},
      {"string", R"("content_block_stop")", {}},
      {"empty", "", {}},
      {"block start",
       R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":"","x":[1]}})",
       {.type = "block_start", .index = 2, .block = {{"type", "text"}, {"text", ""}, {"x", {1}}}}},
      {"block start without block", R"({"type":"content_block_start","index":2})", {}},
      {"index as numeric text", R"({"type":"content_block_stop","index":"3"})",
       {.type = "block_stop", .index = 3}},
      {"fractional index truncated", R"({"type":"content_block_stop","index":2.9})",
       {.type = "block_stop", .index = 2}},
      {"fractional text index", R"({"type":"content_block_stop","index":"4.5"})",
       {.type = "block_stop", .index = 4}},
      {"negative index", R"({"type":"content_block_stop","index":-1.5})",
       {.type = "block_stop", .index = -1}},
      {"index of another type", R"({"type":"content_block_stop","index":true})",
       {.type = "block_stop", .index = 0}},
      {"index text not a number", R"({"type":"content_block_stop","index":"x1"})",
       {.type = "block_stop", .index = 0}},
      {"text delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"hi"}})",
       {.type = "text", .index = 1, .text = "hi"}},
      {"lone surrogate escape becomes U+FFFD",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"ok \ud83d!"}})",
       {.type = "text", .index = 1, .text = "ok \xef\xbf\xbd!"}},
      {"text not a string", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":5}})",
       {.type = "text", .index = 1, .text = ""}},
      {"thinking delta in Text",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})",
       {.type = "thinking", .index = 0, .text = "hmm"}},
      {"signature delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
       {.type = "signature", .index = 0, .signature = "sig"}},
      {"citation delta",
       json{{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "citations_delta"}, {"citation", cite}}}}
           .dump(),
       {.type = "citation", .index = 1, .citation = cite}},
      {"citation not an object",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"citations_delta","citation":"c"}})", {}},
      {"other delta type",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{"}})", {}},
      {"delta not an object", R"({"type":"content_block_delta","index":1,"delta":"x"})", {}},
      {"message delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","title":"T"}})",
       {.type = "message_delta", .stop_reason = "end_turn", .title = "T"}},
      {"message delta, odd values", R"({"type":"message_delta","delta":{"stop_reason":null,"title":3}})",
       {.type = "message_delta"}},
      {"message delta without delta", R"({"type":"message_delta","delta":[]})", {.type = "message_delta"}},
      {"message stop", R"({"type":"message_stop"})", {.type = "message_stop", .stop = true}},
      {"error event", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       {.type = "error", .err = "vantrel api: Overloaded", .stop = true}},
      {"error event without message", R"({"type":"error","error":{"message":""}})",
       {.type = "error", .err = "vantrel api: stream error", .stop = true}},
      {"error event without error", R"({"type":"error"})",
       {.type = "error", .err = "vantrel api: stream error", .stop = true}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // New for each row, since usage seen in one would show up in the next.
    EventDecoder d;
    auto step = d.Decode(tc.data);
    EXPECT_EQ(step.stop, tc.want.stop);
    if (tc.want.type.empty()) {
      EXPECT_FALSE(step.event.has_value());
      continue;
    }
    ASSERT_TRUE(step.event.has_value());
    const Event& ev = *step.event;
    EXPECT_EQ(ev.Type, tc.want.type);
    EXPECT_EQ(ev.Index, tc.want.index);
    EXPECT_EQ(ev.Text, tc.want.text);
    // Thinking deltas land in Text, so this field stays empty in every row.
    EXPECT_EQ(ev.Thinking, "");
    EXPECT_EQ(ev.Signature, tc.want.signature);
    EXPECT_EQ(ev.StopReason, tc.want.stop_reason);
    EXPECT_EQ(ev.Title, tc.want.title);
    EXPECT_EQ(ev.Block, tc.want.block);
    EXPECT_EQ(ev.Citation, tc.want.citation);
    // No row carries a usage object, and the decoder leaves Usage unset rather than reporting
    // zeros.
    EXPECT_FALSE(ev.Usage.has_value());
    if (tc.want.err.empty()) {
      EXPECT_FALSE(ev.Err.has_value());
    } else {
      ASSERT_TRUE(ev.Err.has_value());
      EXPECT_EQ(ev.Err->Text(), tc.want.err);
      // The typed error must be recoverable from the generic one; status 0 is what Decode puts in
      // for failures reported inside the stream.
      auto api = APIError::From(*ev.Err);
      ASSERT_TRUE(api.has_value());
      EXPECT_EQ(api->Status, 0);
    }
  }
}

TEST(EventDecoderTest, KeepsTheLatestUsageWhole) {
  EventDecoder d;
  // A message start only stores its usage. The cache read count is the text "4", which is read as
  // a number.
  EXPECT_FALSE(d.Decode(R"({"type":"message_start","message":{"usage":{"input_tokens":10,
      "output_tokens":1,"cache_creation_input_tokens":3,"cache_read_input_tokens":"4",
      "server_tool_use":{"web_search_requests":2}}}})")
                   .event);
  auto first = d.Decode(R"({"type":"message_delta","delta":{"stop_reason":null}})");
  ASSERT_TRUE(first.event && first.event->Usage);
  // In order: input, output, cache creation, cache read, web searches, all from the message start
  // since this delta brought none.
  EXPECT_EQ(*first.event->Usage, (model::Usage{10, 1, 3, 4, 2}));

  // A later usage object replaces the record whole.
  auto second = d.Decode(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":25.7}})");
  ASSERT_TRUE(second.event && second.event->Usage);
  // 25.7 is truncated to 25, and the counts this object omits become 0 instead of keeping 10, 3, 4
  // and 2.
  EXPECT_EQ(*second.event->Usage, (model::Usage{0, 25, 0, 0, 0}));

  // A usage that is not an object leaves the record alone.
  auto third = d.Decode(R"({"type":"message_delta","usage":5})");
  ASSERT_TRUE(third.event && third.event->Usage);
  EXPECT_EQ(*third.event->Usage, (model::Usage{0, 25, 0, 0, 0}));

  auto stop = d.Decode(R"({"type":"message_stop"})");
  ASSERT_TRUE(stop.event && stop.event->Usage);
  EXPECT_EQ(stop.event->Usage->OutputTokens, 25);
  EXPECT_TRUE(stop.stop);

  // A message start without a usage object keeps what was there.
  EventDecoder fresh;
  // null is not an object, so usage_ stays unset and the stop event below reports no usage instead
  // of five zeros.
  fresh.Decode(R"({"type":"message_start","message":{"usage":null}})");
  auto none = fresh.Decode(R"({"type":"message_stop"})");
  ASSERT_TRUE(none.event);
  EXPECT_FALSE(none.event->Usage.has_value());
}

}  // namespace
}  // namespace vantrel
