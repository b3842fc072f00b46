/*
 * Checks the streaming JSON writer and the canonical-text tests against the slower path through a
 * JSON document. Strings and nested values written directly must equal what DumpJSON gives for the
 * same data. Stored texts are then judged canonical or not, and each text accepted is decoded and
 * encoded again to prove that nothing changed. DumpJSON, Decode and ToJSON thus serve as the
 * reference throughout.
 */
#include "core/model/json_writer.h"

#include <gtest/gtest.h>

#include "core/model/records.h"

namespace model {
namespace {

using nlohmann::json;

TEST(JSONWriterTest, StringsComeOutAsDumpJSONWritesThem) {
  // The NUL case passes its length, 12, because a std::string built from a bare literal would stop
  // at the NUL and test only "nul ". The later entries are not valid UTF-8, so there the writer
  // has to agree with DumpJSON on the replacement output too.
  const std::string cases[] = {
      "",
      "plain ascii that is longer than eight bytes",
      "quote \" backslash \\ slash /",
      std::string("controls \b\f\n\r\t \x01\x1f\x7f end"),
      std::string("nul \0 inside", 12),
      "accents é, CJK 中文, emoji 😀, line separator \u2028",
      "\xff\xfe bad lead bytes",
      "cut \xe4\xb8",              // a character cut short
      "\xed\xa0\x80 surrogate",    // encoded surrogate
      "\xc0\xaf overlong slash",
      "\xf4\x90\x80\x80 beyond U+10FFFF",
  };
  for (const std::string& s : cases) {
    std::string got;
    AppendJSONString(got, s);
    // The failure message dumps with ASCII-only output, so control and replacement characters show
    // up as escapes rather than as unreadable bytes.
    EXPECT_EQ(got, DumpJSON(json(s))) << json(s).dump(-1, ' ', true, json::error_handler_t::replace);
  }
  // The accepted string mixes characters of two, three and four bytes; the refused one is the
  // first two bytes of a three-byte character.
  EXPECT_TRUE(ValidUTF8("é中😀"));
  EXPECT_FALSE(ValidUTF8("\xe4\xb8"));
}

TEST(JSONWriterTest, NestedValuesMatchTheDocumentForm) {
  JSONWriter w;
  w.BeginObject();
  // Keys are written in the order a, b, c because a json object keeps its keys sorted and the
  // comparison below is on text: the same members in another order would fail.
  w.Key("a");
  w.BeginArray();
  w.Int(-5);
  w.Bool(true);
  w.BeginObject();
  w.EndObject();
  w.String("x");
  // Raw text stands as one array element, so the comma before it and the one after it must still
  // come out right; the expected document holds it as an ordinary object.
  w.Raw("{\"r\":1}");
  w.Value(json{{"k", nullptr}});
  w.EndArray();
  w.Key("b");
  w.BeginArray();
  w.EndArray();
  w.Key("c");
  // The smallest 64-bit value has no positive counterpart in int64_t, so it catches number
  // formatting that negates first.
  w.Int(INT64_MIN);
  w.EndObject();
  json want = {{"a", json::array({-5, true, json::object(), "x", {{"r", 1}}, {{"k", nullptr}}})},
               {"b", json::array()},
               {"c", INT64_MIN}};
  EXPECT_EQ(w.str(), DumpJSON(want));
}

// Whether stored text may be sent as it is: exactly when decoding and
// encoding it again gives the same value.
TEST(JSONWriterTest, CanonicalRecordsAreThoseThatSurviveARoundTrip) {
  Q q;
  q.Text = "hello \"you\"";
  q.CreatedAt = 7;
  q.Attachments.push_back({"att1", "", "a.png", "image/png", 10, true, ""});
  Answer a;
  a.Status = "done";
  a.Blocks = {json{{"type", "text"}, {"text", "hi"}, {"citations", {1.5, nullptr, {{"x", {}}}}}}};
  a.Usage = Usage{1, 2, 0, 0, 3};
  a.Model = "m";
  a.Thinking = true;
  a.DurationMs = 12;
  a.CreatedAt = 9;
  struct Case {
    std::string text;
    bool answer;
    bool canonical;
  };
  // A text fails when encoding would add, drop or alter something. With usage {"input_tokens":1},
  // ToJSON would write three more counts; "durationMs":0 would be left out; a repeated "text"
  // would shrink to one. Inside blocks nearly anything may stand, because blocks are kept whole:
  // null is fine as a member there, but not as a block itself.
  const Case cases[] = {
      {Encode(q), false, true},
      {Encode(Q{}), false, true},
      {R"({ "text" : "x", "createdAt" : 1 })", false, true},  // white space is no change
      {R"({"createdAt":1,"text":"x","attachments":[]})", false, false},  // [] is left out
      {R"({"createdAt":1,"text":"x","extra":1})", false, false},
      {R"({"createdAt":1,"text":null})", false, false},
      {R"({"createdAt":1})", false, false},                 // text is always written
      {R"({"createdAt":1.0,"text":"x"})", false, false},
      {R"({"createdAt":1,"text":"x","text":"y"})", false, false},
      {R"({"createdAt":1,"text":5})", false, false},        // does not decode
      {R"({"attachments":[{"id":"","mime":"m","name":"n","size":1}],"createdAt":1,"text":""})",
       false, false},
      {R"({"attachments":[{"isImage":false,"mime":"m","name":"n","size":1}],"createdAt":1,"text":""})",
       false, false},
      {R"({"createdAt":1,"text":"x"} trailing)", false, false},
      {R"(["text"])", false, false},
      {"", false, false},
      {Encode(a), true, true},
      {Encode(Answer{}), true, true},
      {R"({"blocks":[null],"createdAt":1,"status":"done"})", true, false},  // null becomes {}
      {R"({"blocks":["x"],"createdAt":1,"status":"done"})", true, false},
      {R"({"blocks":[{"deep":[[{"a":[null,1e5,-3]}]]}],"createdAt":1,"status":"done"})", true, true},
      {R"({"blocks":[],"createdAt":1,"status":"done","stopReason":""})", true, false},
      {R"({"blocks":[],"createdAt":1,"status":"done","thinking":false})", true, false},
      {R"({"blocks":[],"createdAt":1,"status":"done","durationMs":0})", true, false},
      {R"({"blocks":[],"createdAt":1,"status":"done","usage":{"input_tokens":1}})", true, false},
      {R"({"blocks":[],"createdAt":18446744073709551615,"status":"done"})", true, false},
      {R"({"blocks":[],"status":"done"})", true, false},
      {R"({"blocks":[],"createdAt":1,"status":"d\u006fne"})", true, false},
      {R"({"blocks":[{"big":123456789012345678901234567890,"neg":-9223372036854775809}],"createdAt":1,"status":"done"})",
       true, true},
      // Text the parser refuses is never sent as it stands.
      {R"({"createdAt":1,"text":"\u00e9\n\ud83d\ude00 \/"})", false, true},
      {R"({"createdAt":1,"text":"\ud83d"})", false, false},
      {R"({"createdAt":1,"text":"\udc00"})", false, false},
      {R"({"createdAt":1,"text":"\x"})", false, false},
      {"{\"createdAt\":1,\"text\":\"\xff\"}", false, false},
      {"{\"createdAt\":1,\"text\":\"raw\ttab\"}", false, false},
      {R"({"createdAt":01,"text":""})", false, false},
      {R"({"createdAt":1,"text":"",})", false, false},
      {R"({"blocks":[{"n":1.}],"createdAt":1,"status":"done"})", true, false},
      {R"({"blocks":[{"n":1e999}],"createdAt":1,"status":"done"})", true, false},
      {R"({"blocks":[{"n":tru}],"createdAt":1,"status":"done"})", true, false},
  };
  for (const Case& c : cases) {
    std::string status;
    bool got = c.answer ? CanonicalAnswer(c.text, &status) : CanonicalQ(c.text);
    EXPECT_EQ(got, c.canonical) << c.text;
    // Only accepted texts go on to the round trip. Refused ones may not decode at all, so calling
    // value() on them could throw.
    if (!got) continue;
    json again = c.answer ? ToJSON(Decode<Answer>(c.text).value()) : ToJSON(Decode<Q>(c.text).value());
    // Both sides are compared as values, so white space and escapes in the text make no
    // difference. The oversized numbers in blocks are parsed the same way on both sides and
    // therefore still compare equal.
    EXPECT_EQ(again, ParseJSON(c.text).value()) << c.text;
    if (c.answer) {
      // The status handed out by the canonical check must be the one a full decode finds, since a
      // caller may use it without decoding.
      EXPECT_EQ(status, Decode<Answer>(c.text)->Status);
    }
  }
}

}  // namespace
}  // namespace model
