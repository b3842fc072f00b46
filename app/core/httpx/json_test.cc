#include "core/httpx/json.h"

#include <gtest/gtest.h>

#include "testsupport/response_recorder.h"

namespace httpx {
namespace {

// A body served from a string.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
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
    std::string message;  // "" = success
  };
  Case cases[] = {
      {"", "invalid json: EOF"},
      {"  \n", "invalid json: EOF"},
      {R"({"title":"x","unknown":1})", ""},
      {R"({"a":1} trailing garbage)", ""},  // only the first value is read
      {R"({"a":)", "invalid json: "},
      {"[1,2]", "invalid json: cannot decode array into object"},
      {std::string(kMaxJSONBody + 10, ' '), "invalid json: http: request body too large"},
  };
  for (const Case& c : cases) {
    auto v = Decode(c.body);
    if (c.message.empty()) {
      EXPECT_TRUE(v.has_value()) << c.body;
      continue;
    }
    ASSERT_FALSE(v.has_value()) << c.body.substr(0, 40);
    EXPECT_EQ(v.error().status(), 400);
    EXPECT_EQ(v.error().code(), "BAD_REQUEST");
    EXPECT_TRUE(v.error().message().starts_with(c.message)) << v.error().message();
  }
  auto ok = Decode(R"({"title":5,"force":true})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(JSONString(*ok, "title"));
  EXPECT_EQ(JSONString(*ok, "missing", "d").value(), "d");
  EXPECT_TRUE(JSONBool(*ok, "force").value());
}

TEST(JSONTest, WriteJSONAndSSEFrames) {
  testsupport::ResponseRecorder w;
  WriteJSON(w, 201, {{"b", 1}, {"a", "x"}});
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(w.body, "{\"a\":\"x\",\"b\":1}\n");  // keys ascending
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");

  testsupport::ResponseRecorder s;
  EXPECT_TRUE(WriteSSE(s, {{"type", "hello"}}));
  EXPECT_FALSE(WriteSSE(s, {{"type", std::string("\xff")}}));  // not encodable: nothing written
  EXPECT_EQ(s.body, "data: {\"type\":\"hello\"}\n\n");
  EXPECT_EQ(s.flushes, 0);
}

}  // namespace
}  // namespace httpx
