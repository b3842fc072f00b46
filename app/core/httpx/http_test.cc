/*
 * Checks the header, query, cookie, body and reply helpers without a server or a network. Request
 * objects are filled by hand, and two small fakes stand in for the connection: StringBody feeds
 * ReadAll in short pieces, and RecordingWriter keeps what WriteText sends. Several tests run a
 * table of cases and print the input on failure, so a new case usually means one more row.
 */
#include "core/httpx/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace httpx {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(HeadersTest, NamesCompareWithoutCaseAndKeepOrderAndRepeats) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("X-Other", "x");
  h.Add("set-cookie", "b=2");
  // Get returns the field added first, although its name was spelled in another case.
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_THAT(h.Values("Set-Cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_TRUE(h.Has("x-other"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));

  h.Set("SET-COOKIE", "c=3");
  EXPECT_THAT(h.Values("set-cookie"), ElementsAre("c=3"));
  // Set removed both cookie fields and appended one, so of three fields two remain, and X-Other
  // has moved up to index 0.
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0].first, "X-Other");

  h.Del("x-OTHER");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.entries().size(), 1u);
}

TEST(HeadersTest, EqualFoldIsAsciiCaseInsensitiveOnly) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFold("", ""));
  // The shorter text is a prefix of the longer one, so only the size check tells them apart.
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_FALSE(EqualFold("a-b", "a_b"));
  // '[' and '{' differ by 0x20 like letters do, but are not letters.
  EXPECT_FALSE(EqualFold("[", "{"));
}

TEST(PercentDecodeTest, Table) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::optional<std::string> want;
  };
  // The rows cover both hex cases, bytes above 0x7f, '+' in both modes, an encoded '+' that must
  // stay a plus, and escapes that are cut short or not hex. The NUL row builds its string with a
  // length, since a literal would end at the zero byte.
  const Case cases[] = {
      {"plain", false, "plain"},
      {"a%2Fb", false, "a/b"},
      {"a%2fb", false, "a/b"},
      {"%E4%BD%A0", false, "\xE4\xBD\xA0"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"ab%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%00", false, std::string(1, '\0')},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.plus_as_space), c.want) << c.in;
  }
}

TEST(ParseQueryTest, DecodesPairsAndSkipsInvalidOnes) {
  // One input for several shapes: "d" has no '=', "&&" encloses an empty part that yields no pair,
  // and "e=" has an empty value.
  EXPECT_THAT(ParseQuery("a=1&b=x+y&c=%2F&d&&e="),
              ElementsAre(Pair("a", "1"), Pair("b", "x y"), Pair("c", "/"), Pair("d", ""),
                          Pair("e", "")));
  // Bad escapes and semicolons drop only their own pair.
  EXPECT_THAT(ParseQuery("x=%zz&y=2&z=1;w=2&t=3"), ElementsAre(Pair("y", "2"), Pair("t", "3")));
  // Repeated keys are all kept in order; picking the first is left to Request::Query.
  EXPECT_THAT(ParseQuery("k=1&k=2"), ElementsAre(Pair("k", "1"), Pair("k", "2")));
  EXPECT_TRUE(ParseQuery("").empty());
}

TEST(RequestTest, QueryTakesTheFirstDecodedValue) {
  Request r;
  // The key "t" occurs twice, with an encoded value first, so the lookup must both decode and stop
  // at the first match.
  r.raw_query = "t=abc%20d&settings=1&t=second&empty=";
  EXPECT_EQ(r.Query("t"), "abc d");
  EXPECT_EQ(r.Query("settings"), "1");
  EXPECT_EQ(r.Query("missing"), "");
  // Query would return "" for this key as well as for a missing one; HasQuery is what shows the
  // difference.
  EXPECT_TRUE(r.HasQuery("empty"));
  EXPECT_FALSE(r.HasQuery("missing"));
  // Param does no decoding of its own, so the map is filled with an already decoded value here.
  r.params["id"] = "a/b";
  EXPECT_EQ(r.Param("id"), "a/b");
  EXPECT_EQ(r.Param("other"), "");
}

TEST(RequestTest, CookieTakesTheFirstValidCookieOfTheName) {
  struct Case {
    std::vector<std::string> cookie_headers;
    std::optional<std::string> want;
  };
  // Each row lists whole Cookie header fields, so a row with two strings is a request with two
  // such fields. An empty value is a found cookie and gives "", while nullopt means that none
  // matched; names differing in case or only containing the wanted name do not match.
  const Case cases[] = {
      {{"tessiv=tok"}, "tok"},
      {{"a=1; tessiv=first; tessiv=second"}, "first"},
      {{"a=1", "tessiv=from-second-header"}, "from-second-header"},
      {{"tessiv=one", "tessiv=two"}, "one"},
      {{"  tessiv = spaced ;b=2"}, "spaced"},
      {{"tessiv=\"quoted\""}, "quoted"},
      {{"tessiv="}, ""},
      {{"Tessiv=other-case"}, std::nullopt},
      {{"xtessiv=1; tessivx=2"}, std::nullopt},
      // A value with a forbidden byte is skipped; a later valid one counts.
      {{"tessiv=a\\b; tessiv=ok"}, "ok"},
      {{"noequals; tessiv=v"}, "v"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    // Add is needed here, because Set would keep only the last field of a row.
    for (const auto& h : c.cookie_headers) r.headers.Add("Cookie", h);
    EXPECT_EQ(r.Cookie("tessiv"), c.want) << ::testing::PrintToString(c.cookie_headers);
  }
}

TEST(FormatCookieTest, WritesAttributesInOrder) {
  Cookie c{.name = "tessiv", .value = "abc", .path = "/", .max_age = 31536000,
           .http_only = true, .same_site = "Strict"};
  EXPECT_EQ(FormatCookie(c), "tessiv=abc; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict");
  // With defaults only, every attribute is left out; max_age 0 means no Max-Age.
  EXPECT_EQ(FormatCookie({.name = "a", .value = "b"}), "a=b");
  // A negative max_age is written as zero, whatever its size.
  EXPECT_EQ(FormatCookie({.name = "a", .value = "", .max_age = -1}), "a=; Max-Age=0");
  // Values with a space or comma are quoted; bytes no cookie may hold are dropped.
  EXPECT_EQ(FormatCookie({.name = "a", .value = "x y"}), "a=\"x y\"");
  // The semicolon, quote, backslash and newline are all dropped. The remaining "xy" has no space
  // or comma and so is not quoted.
  EXPECT_EQ(FormatCookie({.name = "a", .value = "x;\"\\\ny"}), "a=xy");
}

TEST(StatusTextTest, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(302), "Found");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(415), "Unsupported Media Type");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  // A code outside the table has no phrase, and the result is empty, not an error.
  EXPECT_EQ(StatusText(799), "");
}

// A body served from a string in pieces of at most `step` bytes.
class StringBody : public BodyReader {
 public:
  // With chunked set the length is reported as unknown, which makes ReadAll rely on its running
  // total. With fail_at_end set the body ends in a network error in place of the normal end.
  StringBody(std::string data, size_t step, bool chunked = false, bool fail_at_end = false)
      : data_(std::move(data)), step_(step), chunked_(chunked), fail_at_end_(fail_at_end) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Counts every call, including the last one that returns 0 or fails, so a test can prove that
    // nothing was read.
    ++reads;
    // The smallest of the buffer size, the step and the bytes left; once the data is used up this
    // is 0, which readers take as the end.
    size_t k = std::min({n, step_, data_.size() - pos_});
    if (k == 0 && fail_at_end_) return base::Fail(base::Error("unexpected EOF", base::ErrorKind::kNetwork));
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  int64_t ContentLength() const override {
    return chunked_ ? -1 : static_cast<int64_t>(data_.size());
  }
  int reads = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
  bool chunked_;
  bool fail_at_end_;
};

TEST(ReadAllTest, LimitAndErrors) {
  {
    StringBody b("hello world", 3, /*chunked=*/true);
    // The 11 bytes arrive as 3, 3, 3 and 2, then 0; a body exactly as long as the limit is
    // accepted.
    auto r = ReadAll(b, 11);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "hello world");
  }
  {
    StringBody b("hello world", 3, /*chunked=*/true);
    // After three reads 9 bytes are held, and the next 2 would make 11, over the limit of 10.
    auto r = ReadAll(b, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "http: request body too large");
  }
  {
    // A declared length over the limit fails before anything is read.
    StringBody b(std::string(100, 'x'), 10);
    auto r = ReadAll(b, 99);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "http: request body too large");
    EXPECT_EQ(b.reads, 0);
  }
  {
    StringBody b("partial", 4, /*chunked=*/true, /*fail_at_end=*/true);
    // Reads of 4 and 3 bytes succeed before the error, yet the result is the error and not the
    // partial text.
    auto r = ReadAll(b, 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kNetwork));
  }
  {
    StringBody b("", 4);
    // A limit of 0 still admits an empty body, because the declared length 0 is not greater than
    // it.
    auto r = ReadAll(b, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");
  }
}

// Records what a handler did, for the helpers that only use the interface.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return h; }
  void WriteHeader(int s) override {
    if (code == 0) code = s;
  }
  bool Write(std::string_view d) override {
    // Writing a body without a status first fixes it at 200, so a later WriteHeader has no effect.
    if (code == 0) code = 200;
    body.append(d);
    return true;
  }
  bool Flush() override { return true; }
  int status() const override { return code == 0 ? 200 : code; }
  bool header_sent() const override { return false; }
  Headers h;
  int code = 0;
  std::string body;
};

TEST(WriteTextTest, PlainTextWithLineEndAndNosniff) {
  RecordingWriter w;
  // Sets a length that does not fit the coming body, to show that WriteText removes it.
  w.header().Set("Content-Length", "999");
  WriteText(w, 404, "404 page not found");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.h.Has("Content-Length"));
}

}  // namespace
}  // namespace httpx
