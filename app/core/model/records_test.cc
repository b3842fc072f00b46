/*
 * Pins down the JSON form of the conversation records from both sides: which keys are written or
 * left out, and what decoding accepts, fills in or refuses. Two helpers build an answer and a turn
 * with their members filled in, and the form and round-trip tests share them. The other tests use
 * small literals and tables, where each case carries its text and the result or error message
 * expected.
 */
#include "core/model/records.h"

#include <gtest/gtest.h>

namespace model {
namespace {

using nlohmann::json;

// Every member has a value other than its zero value, so no omission rule applies and a member
// forgotten in ToJSON or in decoding shows up as a difference.
Answer FullAnswer() {
  Answer a;
  a.Status = "done";
  a.StopReason = "end_turn";
  // The blocks carry keys the records code never looks at, such as "x_extra" and "future_key", at
  // several depths and with mixed value types.
  a.Blocks = {
      json{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "sig"}},
      json{{"type", "text"},
           {"text", "hello"},
           {"citations", json::array({json{{"url", "https://a.example"}, {"x_extra", 1}}})}},
      json{{"type", "server_tool_use"},
           {"id", "srvtoolu_1"},
           {"name", "web_search"},
           {"kind", "read_link"},
           {"input", {{"query", "q"}}},
           {"future_key", {{"nested", json::array({1, 2.5, nullptr, false})}}}},
  };
  a.Usage = Usage{10, 20, 3, 4, 2};
  a.Model = "vantrel-flash";
  a.Thinking = true;
  a.Search = true;
  a.LatestReminder = "remember";
  a.Title = "A title";
  a.DurationMs = 1234;
  a.CreatedAt = 1700000000123;
  return a;
}

// SessionID and the first attachment's FileID are set on purpose although they have no JSON form:
// tests can then see that they are dropped. The two attachments differ in which id they have, so
// both ways of leaving one out are covered.
Turn FullTurn() {
  Turn t;
  t.ID = "01HTURN";
  t.SessionID = "01HSESSION";
  t.ParentTurnID = "0";
  // The spaces and the line break at the ends would be lost if any step trimmed the text.
  t.Q.Text = "  question with spaces \n";
  t.Q.Attachments = {
      Attachment{"att1", "", "a.png", "image/png", 42, true, "file_1"},
      Attachment{"", "blob9", "b.txt", "text/plain", 7, false, ""},
  };
  t.Q.CreatedAt = 1700000000000;
  t.CreatedAt = 1700000000001;
  t.Answer = FullAnswer();
  return t;
}

// Each record's JSON form, with the keys that must be left out when empty.
TEST(RecordsTest, JSONFormsAndOmissionRules) {
  // The sync state is empty and the server id is "srv"; neither may appear in the JSON.
  Session bare{"s1", "", "dev1", 1, 2, "", "srv"};
  Session synced = bare;
  synced.SyncState = "synced";

  Turn open;
  open.ID = "t1";
  // A distinctive value, searched for in the dumped text at the end of this test.
  open.SessionID = "session-secret";
  open.ParentTurnID = "0";
  open.Q.Text = "hi";
  open.Q.CreatedAt = 5;
  open.CreatedAt = 6;

  Answer empty;
  empty.Status = "aborted";
  empty.CreatedAt = 9;
  Answer zeroUsage = empty;
  // An optional that is set but holds only zeros. It must give a "usage" object with four counts,
  // whereas the answer it was copied from has no "usage" key at all.
  zeroUsage.Usage = Usage{};

  struct Case {
    const char* name;
    json got;
    json want;
  };
  // Both columns are json values, so the order of keys in the literals does not matter, but an
  // extra or missing key makes a case fail.
  const Case cases[] = {
      {"session without sync state, server id never shown", ToJSON(bare),
       json::parse(R"({"id":"s1","title":"","ownerDeviceId":"dev1","createdAt":1,"updatedAt":2})")},
      {"session with sync state", ToJSON(synced),
       json::parse(R"({"id":"s1","title":"","ownerDeviceId":"dev1","createdAt":1,"updatedAt":2,
                       "syncState":"synced"})")},
      {"turn without answer, session id never shown", ToJSON(open),
       json::parse(
           R"({"id":"t1","parentTurnId":"0","q":{"text":"hi","createdAt":5},"createdAt":6})")},
      {"answer with no blocks keeps an empty list", ToJSON(empty),
       json::parse(R"({"status":"aborted","blocks":[],"createdAt":9})")},
      {"zero usage keeps four counts", ToJSON(zeroUsage),
       json::parse(R"({"status":"aborted","blocks":[],"createdAt":9,
                       "usage":{"input_tokens":0,"output_tokens":0,
                                "cache_creation_input_tokens":0,"cache_read_input_tokens":0}})")},
      {"usage with web searches", ToJSON(Usage{1, 2, 3, 4, 5}),
       json::parse(R"({"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,
                       "cache_read_input_tokens":4,"web_search_requests":5})")},
      {"attachment that is not an image, file id never shown",
       ToJSON(Attachment{"a1", "", "n.txt", "text/plain", 3, false, "file_x"}),
       json::parse(R"({"id":"a1","name":"n.txt","mime":"text/plain","size":3})")},
      {"attachment with blob id only and image flag",
       ToJSON(Attachment{"", "b1", "p.png", "image/png", 0, true, ""}),
       json::parse(R"({"blobId":"b1","name":"p.png","mime":"image/png","size":0,"isImage":true})")},
      {"full answer", ToJSON(FullAnswer()),
       json{{"status", "done"},
            {"stopReason", "end_turn"},
            {"blocks", FullAnswer().Blocks},
            {"usage",
             {{"input_tokens", 10},
              {"output_tokens", 20},
              {"cache_creation_input_tokens", 3},
              {"cache_read_input_tokens", 4},
              {"web_search_requests", 2}}},
            {"model", "vantrel-flash"},
            {"thinking", true},
            {"search", true},
            {"latestReminder", "remember"},
            {"title", "A title"},
            {"durationMs", 1234},
            {"createdAt", 1700000000123}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name << "\n got: " << c.got.dump();
  }
  // Searching the whole text finds a leaked value under any key and at any depth, which a
  // comparison of chosen members would not.
  EXPECT_EQ(DumpJSON(ToJSON(open)).find("session-secret"), std::string::npos);
  EXPECT_EQ(DumpJSON(ToJSON(FullTurn())).find("file_1"), std::string::npos);
}

// A turn survives its text form; blocks keep keys this application never
// reads, with their values and nesting.
TEST(RecordsTest, RoundTripKeepsUnknownBlockKeys) {
  Turn t = FullTurn();
  std::string text = Encode(t);
  auto back = Decode<Turn>(text);
  // Stops the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().Text();

  // The expected turn is the original less the members that JSON does not carry. Only the first
  // attachment had a FileID, so only that one is cleared.
  Turn want = t;
  want.SessionID.clear();                // not part of the JSON form
  want.Q.Attachments[0].FileID.clear();  // not part of the JSON form
  EXPECT_EQ(*back, want);
  // Checked directly as well, so that a loss inside a block is reported at the very key.
  EXPECT_EQ(back->Answer->Blocks[2]["future_key"]["nested"], json::array({1, 2.5, nullptr, false}));
  EXPECT_EQ(back->Answer->Blocks[1]["citations"][0]["x_extra"], 1);
  // Encoding the decoded turn must give the identical text, byte for byte. This works because json
  // objects keep their keys sorted, so the order of insertion has no influence.
  EXPECT_EQ(Encode(*back), text);

  // Decodes a bare list, which enters at the block list itself and not through an answer.
  auto blocks = Decode<std::vector<Block>>(DumpJSON(ToJSON(t.Answer->Blocks)));
  ASSERT_TRUE(blocks);
  EXPECT_EQ(*blocks, t.Answer->Blocks);
}

// Missing members and nulls give zero values; unknown members are ignored;
// whole numbers written with a fraction are accepted.
TEST(RecordsTest, DecodeIsLenientAboutAbsentAndUnknownMembers) {
  // The time 5.0 takes the floating-point branch of the integer reader and comes out as 5, while
  // each null behaves as if its key were missing.
  auto a = Decode<Answer>(
      R"({"status":"done","blocks":null,"usage":null,"createdAt":5.0,"weird":{"x":1},
          "stopReason":null})");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Status, "done");
  EXPECT_TRUE(a->Blocks.empty());
  // A null usage must leave the optional empty, not set it to zero counts.
  EXPECT_FALSE(a->Usage.has_value());
  EXPECT_EQ(a->CreatedAt, 5);
  EXPECT_EQ(a->StopReason, "");

  auto t = Decode<Turn>(R"({"id":"t","answer":null,"q":{"text":"x","attachments":null}})");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_FALSE(t->Answer.has_value());
  EXPECT_TRUE(t->Q.Attachments.empty());
  // A missing parent id stays empty; decoding does not put in the root id "0".
  EXPECT_EQ(t->ParentTurnID, "");

  auto withBlocks = Decode<Answer>(R"({"status":"done","blocks":[null,{"type":"text"}]})");
  ASSERT_TRUE(withBlocks);
  // The null block keeps its place as an empty object, so the blocks after it keep their index.
  ASSERT_EQ(withBlocks->Blocks.size(), 2u);
  EXPECT_TRUE(withBlocks->Blocks[0].is_object());

  auto s = Decode<Session>(R"({"id":"s","syncState":"local","serverId":"ignored"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SyncState, "local");
  // ServerID is never read from JSON, so a member of that name is ignored like any unknown key.
  EXPECT_EQ(s->ServerID, "");

  // The largest int64_t value. The parser stores it as unsigned, and it must pass a range check
  // that refuses only greater numbers.
  auto u = Decode<Usage>(R"({"input_tokens":9223372036854775807})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->InputTokens, INT64_MAX);
}

TEST(RecordsTest, DecodeErrorsNameTheMember) {
  struct Case {
    const char* name;
    // Holds no value, so that decodes of different record types fit into one table.
    base::Result<void> result;
    const char* want;
  };
  // Keeps the error and discards any decoded record, whatever its type.
  auto drop = [](auto r) -> base::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The paths show how names build up: for the nested count, the root "turn" is joined by
  // "answer", "usage" and "input_tokens" on the way down. A fractional number is reported by its
  // value, 1.5, as its type name would only say "number". The broken text is eight characters
  // long, so the parser finds the missing value at column 9, the end of the input.
  const Case cases[] = {
      {"text of wrong type", drop(Decode<Q>(R"({"text":5})")), "q.text: want string, got number"},
      {"question not an object", drop(Decode<Q>(R"([1])")), "q: want object, got array"},
      {"attachments not a list", drop(Decode<Q>(R"({"attachments":{}})")),
       "q.attachments: want array, got object"},
      {"image flag not a boolean",
       drop(Decode<Q>(R"({"attachments":[{"name":"a"},{"isImage":"yes"}]})")),
       "q.attachments[1].isImage: want boolean, got string"},
      {"block not an object", drop(Decode<Answer>(R"({"blocks":[{"type":"text"},"x"]})")),
       "answer.blocks[1]: want object, got string"},
      {"nested usage count", drop(Decode<Turn>(R"({"answer":{"usage":{"input_tokens":"1"}}})")),
       "turn.answer.usage.input_tokens: want integer, got string"},
      {"fractional time", drop(Decode<Session>(R"({"createdAt":1.5})")),
       "session.createdAt: want integer, got 1.5"},
      {"time beyond 64 bits", drop(Decode<Session>(R"({"updatedAt":18446744073709551615})")),
       "session.updatedAt: number out of range"},
      {"blocks not a list", drop(Decode<std::vector<Block>>("{}")),
       "blocks: want array, got object"},
      {"not JSON", drop(Decode<Q>("{\"text\":")), "invalid JSON: parse error at line 1, column 9"},
      {"empty text", drop(Decode<Answer>("")), "invalid JSON: parse error"},
  };
  for (const auto& c : cases) {
    // Ends the test here if a decode succeeded, since error() may only be called on a failed
    // result.
    ASSERT_FALSE(c.result) << c.name;
    // Looks for a part of the message, as the parser's own text goes on after the position.
    EXPECT_NE(c.result.error().Text().find(c.want), std::string::npos)
        << c.name << ": " << c.result.error().Text();
  }
}

// Encoding replaces the two invalid bytes, which makes the text valid JSON again. Only the parts
// before and after them are compared, so the test does not fix what stands in their place.
TEST(RecordsTest, DumpNeverThrowsOnBadUTF8) {
  Q q;
  q.Text = std::string("ok \xff\xfe end");
  std::string text = Encode(q);
  auto back = Decode<Q>(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Text.substr(0, 3), "ok ");
  EXPECT_NE(back->Text.find("end"), std::string::npos);
}

TEST(RecordsTest, TurnClosedOnlyWithAFinishedAnswer) {
  struct Case {
    // No value means a turn without any answer, which differs from an answer with an empty status.
    std::optional<std::string> status;
    bool closed;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"streaming", false}, {"done", true}, {"aborted", true}};
  for (const auto& c : cases) {
    Turn t;
    if (c.status) {
      // The optional must be set before its status can be assigned through the arrow.
      t.Answer = Answer{};
      t.Answer->Status = *c.status;
    }
    EXPECT_EQ(t.Closed(), c.closed) << c.status.value_or("<no answer>");
  }
}

}  // namespace
}  // namespace model
