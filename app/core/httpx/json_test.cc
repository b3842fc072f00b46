/*
 * Feeds in-memory bodies through the JSON readers and sends the writers' output to a recorder,
 * comparing status, headers and exact bytes. Decode goes through ReadJSONObject and so through
 * ReadJSON, which lets one table cover size, nesting, syntax and object errors together. Surrogate
 * cases run through both Decode and ParseJSON, because each parses in its own way and has its own
 * retry.
 */
#include "core/httpx/json.h"

#include <gtest/gtest.h>

#include "core/httpx/response_recorder.h"

namespace httpx {
namespace {

// A body served from a string.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // At the end of s_ this is 0, and a read of 0 bytes is what signals the end of the body.
    size_t k = std::min(n, s_.size() - off_);
    std::copy_n(s_.data() + off_, k, buf);
    off_ += k;
    return k;
  }
  int64_t ContentLength() const override { return static_cast<int64_t>(s_.size()); }

 private:
  std::string s_;
  size_t off_ = 0;
};

base::Result<nlohmann::json> Decode(std::string body) {
  StringBody b(std::move(body));
  Request r;
  r.body = &b;
  return ReadJSONObject(r);
}

TEST(JSONTest, ReadJSONErrors) {
  struct Case {
    std::string body;
    // Compared as a prefix, so a case whose detail comes from the JSON library gives only "invalid
    // json: ".
    std::string message;  // "" = success
  };
  // The all-blank body is ten bytes over kMaxJSONBody: it must fail in ReadAll, before the blank
  // check could answer "EOF".
  Case cases[] = {
      {"", "invalid json: EOF"},
      {"  \n", "invalid json: EOF"},
      {R"({"title":"x","unknown":1})", ""},
      {R"({"a":1} trailing garbage)", ""},  // only the first value is read
      {R"({"a":)", "invalid json: "},
      {"[1,2]", "invalid json: cannot decode array into object"},
      {std::string(kMaxJSONBody + 10, ' '), "invalid json: http: request body too large"},
      // Nesting: 128 levels at most (the object counts), brackets in strings not at all.
      {R"({"a":)" + std::string(127, '[') + std::string(127, ']') + "}", ""},
      {R"({"a":)" + std::string(128, '[') + std::string(128, ']') + "}", "invalid json: nested more than 128 levels"},
      {R"({"a":")" + std::string(1000, '[') + R"(\"{"})", ""},
      {R"({"a":)" + std::string(300000, '[') + std::string(300000, ']') + "}", "invalid json: nested more than 128 levels"},
  };
  for (const Case& c : cases) {
    auto v = Decode(c.body);
    if (c.message.empty()) {
      EXPECT_TRUE(v.has_value()) << c.body;
      continue;
    }
    // The body is cut to 40 characters because one case holds 600000 brackets.
    ASSERT_FALSE(v.has_value()) << c.body.substr(0, 40);
    EXPECT_EQ(v.error().status(), 400);
    EXPECT_EQ(v.error().code(), "BAD_REQUEST");
    EXPECT_TRUE(v.error().message().starts_with(c.message)) << v.error().message();
  }
  auto ok = Decode(R"({"title":5,"force":true})");
  ASSERT_TRUE(ok);
  // A present member of the wrong type is an error; the default is not used for it.
  EXPECT_FALSE(JSONString(*ok, "title"));
  EXPECT_EQ(JSONString(*ok, "missing", "d").value(), "d");
  EXPECT_TRUE(JSONBool(*ok, "force").value());
}

TEST(JSONTest, LoneSurrogateEscapesDecodeToReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd", grin = "\xf0\x9f\x98\x80";
  struct Case {
    std::string name, text, want;  // text inside a JSON string; want decoded
  };
  // With two high halves the first is replaced alone, and the scan resumes at the second, which
  // still finds its low half.
  const Case cases[] = {
      {"high half alone", R"(a\ud83db)", "a" + fffd + "b"},
      {"high half at the end", R"(a\uD83D)", "a" + fffd},
      {"low half alone", R"(\ude00x)", fffd + "x"},
      {"two high halves, then a low one", R"(\ud83d\ud83d\ude00)", fffd + grin},
      {"a proper pair untouched", R"(\ud83d\ude00)", grin},
      {"high half before another escape", R"(\ud83d\n)", fffd + "\n"},
      {"escaped backslash before u", R"(\\ud83d)", "\\ud83d"},
  };
  for (const Case& c : cases) {
    const std::string doc = R"({"text":")" + c.text + R"("})";
    auto v = Decode(doc);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Text();
    EXPECT_EQ((*v)["text"], c.want) << c.name;
    EXPECT_EQ(ParseJSON(doc)["text"], c.want) << c.name;
  }
  // Other faults still fail.
  EXPECT_TRUE(ParseJSON(R"({"text":"\ud83d)").is_discarded());
  // The retry repairs the surrogate, but the stray word after the string still breaks the object.
  EXPECT_FALSE(Decode(R"({"text":"\ud83d" oops})").has_value());
}

TEST(JSONTest, WriteJSONAndSSEFrames) {
  httpx::ResponseRecorder w;
  WriteJSON(w, 201, {{"b", 1}, {"a", "x"}});
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(w.body, "{\"a\":\"x\",\"b\":1}\n");  // keys ascending
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");

  httpx::ResponseRecorder s;
  EXPECT_TRUE(WriteSSE(s, {{"type", "hello"}}));
  // The byte 0xff cannot occur in UTF-8, so a strict dump would throw here.
  EXPECT_TRUE(WriteSSE(s, {{"type", std::string("\xff")}}));  // invalid UTF-8 replaced
  EXPECT_EQ(s.body, "data: {\"type\":\"hello\"}\n\ndata: {\"type\":\"\xef\xbf\xbd\"}\n\n");
  EXPECT_EQ(s.flushes, 0);
}

}  // namespace
}  // namespace httpx
