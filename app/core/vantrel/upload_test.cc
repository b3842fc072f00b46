// UploadFile and VerifyKey against the fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/vantrel/client.h"
#include "testsupport/fake_llm.h"
#include "testsupport/http_client.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeLLM;
using testsupport::FakeReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Serves a fixed string in pieces of at most 1000 bytes, so longer content takes UploadFile's read
// loop through several rounds. Once the string is used up it reports either the end of the content
// or the given error.
class BytesReader : public base::Reader {
 public:
  explicit BytesReader(std::string s, std::optional<base::Error> fail = std::nullopt)
      : s_(std::move(s)), fail_(std::move(fail)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The error waits until all bytes have been handed out, so the caller has already collected
    // the content when it fails; with an empty string the first read fails.
    if (off_ == s_.size() && fail_) return base::Fail(*fail_);
    // At the end s_.size() - off_ is 0, so k becomes 0, which UploadFile takes as the end of the
    // content.
    size_t k = std::min({n, s_.size() - off_, size_t{1000}});
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t off_ = 0;
  std::optional<base::Error> fail_;
};

// googletest builds a new fixture for every test, so each one has its own fake service and sees
// only the requests and uploads it caused.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = fake_.Start(); }
  FakeLLM fake_;
  std::string base_;
};

// Checks the request headers and then the form as the fake parsed it. The content is 24 + 3 + 5000
// = 5027 bytes, which BytesReader hands over in five pieces of 1000, one of 27 and a final 0.
TEST_F(ServiceTest, UploadSendsTheFormInOrder) {
  std::string content = "%PDF\r\n--not a boundary\r\n";
  // The explicit length keeps the leading NUL byte; without it the literal would be taken as an
  // empty C string.
  content += std::string("\0\x01\xff", 3);
  content += std::string(5000, 'p');
  // UploadFile appends "/anthropic/v1/files" to the base URL, so the trailing slash here must be
  // gone by then or the path would start with two.
  Client c = New(base_ + "/", "sk-up");
  BytesReader r(content);
  auto id = c.UploadFile(base::Context::Background(), "report \"final\".pdf", "application/pdf", r,
                         "rich_layout_recognition");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "file_1");

  auto reqs = fake_.Requests("POST", "/anthropic/v1/files");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("x-api-key"), "sk-up");
  EXPECT_EQ(reqs[0].headers.Get("anthropic-beta"), "files-api-2025-04-14");
  EXPECT_THAT(reqs[0].headers.Get("Content-Type"), StartsWith("multipart/form-data; boundary="));
  EXPECT_FALSE(reqs[0].headers.Has("Authorization"));
  EXPECT_EQ(reqs[0].headers.Get("Content-Length"), std::to_string(reqs[0].body.size()));

  auto ups = fake_.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  // The parts are looked at only after the fake reports that it could parse the body.
  ASSERT_EQ(ups[0].error, "");
  const auto& parts = ups[0].parts;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "purpose");
  EXPECT_EQ(parts[0].data, "rich_layout_recognition");
  EXPECT_FALSE(parts[0].has_filename);
  EXPECT_EQ(parts[1].name, "expires_after[anchor]");
  EXPECT_EQ(parts[1].data, "created_at");
  EXPECT_EQ(parts[2].name, "expires_after[seconds]");
  EXPECT_EQ(parts[2].data, "604800");
  EXPECT_EQ(parts[3].name, "file");
  EXPECT_TRUE(parts[3].has_filename);
  EXPECT_EQ(parts[3].filename, "report \"final\".pdf");
  // UploadFile ignores its media type argument, so "application/pdf" does not show up in the part.
  EXPECT_EQ(parts[3].content_type, "application/octet-stream");
  EXPECT_EQ(parts[3].data.size(), content.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole binary content.
  EXPECT_TRUE(parts[3].data == content);
  for (const auto& p : parts) {
    // The address comparison leaves out the file part; the plain fields must carry no Content-Type
    // of their own.
    if (&p != &parts[3]) {
      EXPECT_EQ(p.content_type, "");
    }
  }
}

TEST_F(ServiceTest, UploadFileNamesCannotAddPartHeaders) {
  struct Case {
    // sent is the file name as the fake reads it back from the part, with the backslash escapes
    // undone but the percent codes left in place.
    std::string name, sent;
  };
  // A CR is 0x0D, so it is sent as "%", "0", "D". Quotes and backslashes come back unchanged
  // because only their escaping is undone, and UTF-8 bytes lie above 0x7F, so they pass through
  // untouched.
  const Case cases[] = {
      {"evil\r\nContent-Type: text/html\r\n.txt", "evil%0D%0AContent-Type: text/html%0D%0A.txt"},
      {"a\nb\tc\x7f.pdf", "a%0Ab%09c%7F.pdf"},
      {std::string("nul\0.png", 8), "nul%00.png"},
      {"back\\slash \"q\".txt", "back\\slash \"q\".txt"},
      {"\xe6\x96\x87\xe4\xbb\xb6.txt", "\xe6\x96\x87\xe4\xbb\xb6.txt"},
  };
  Client c = New(base_, "k");
  for (const Case& tc : cases) {
    BytesReader r("bytes");
    ASSERT_TRUE(c.UploadFile(base::Context::Background(), tc.name, "text/plain", r, "user_data"));
    // Uploads() keeps the uploads of earlier rounds too, so the last entry belongs to this case.
    auto up = fake_.Uploads().back();
    ASSERT_EQ(up.error, "") << tc.sent;
    ASSERT_EQ(up.parts.size(), 4u) << tc.sent;
    EXPECT_EQ(up.parts[3].filename, tc.sent);
    // If the first case's line breaks got through, its text/html header could replace this type.
    EXPECT_EQ(up.parts[3].content_type, "application/octet-stream") << tc.sent;
    EXPECT_EQ(up.parts[3].data, "bytes") << tc.sent;
  }
}

// An empty purpose must drop the whole part, not send it with an empty value; the other three
// parts keep their order.
TEST_F(ServiceTest, UploadWithoutPurposeLeavesTheFieldOut) {
  Client c = New(base_, "k");
  BytesReader r("img");
  auto first = c.UploadFile(base::Context::Background(), "a.png", "image/png", r, "");
  ASSERT_TRUE(first) << first.error().Text();
  BytesReader r2("img2");
  auto second = c.UploadFile(base::Context::Background(), "b.png", "image/png", r2, "user_data");
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, "file_1");
  EXPECT_EQ(*second, "file_2");
  auto ups = fake_.Uploads();
  ASSERT_EQ(ups.size(), 2u);
  std::vector<std::string> names;
  for (const auto& p : ups[0].parts) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"expires_after[anchor]", "expires_after[seconds]", "file"}));
  EXPECT_EQ(ups[1].parts.at(0).data, "user_data");
}

// Feeds UploadFile one unusual answer after another. Missing, null and empty ids all end in the
// same error, while an id of another type or a body that is not a JSON object is a decoding error.
TEST_F(ServiceTest, UploadAnswers) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string want_error;  // "" = success with want_id
    int api_status = -1;     // expected APIError status, -1 = not an APIError
  };
  // With an empty body the message falls back to the status text, which begins with the code
  // itself; that is why 503 appears twice.
  const Case cases[] = {
      {"empty id", FakeReply::JSON(200, {{"id", ""}}), "files api returned empty id"},
      {"no id", FakeReply::JSON(201, json::object()), "files api returned empty id"},
      {"null id", FakeReply::JSON(200, {{"id", nullptr}}), "files api returned empty id"},
      {"id not a string", FakeReply::JSON(200, {{"id", 5}}), "decode files api answer"},
      {"not json", FakeReply::Plain(200, "text/plain", "ok"), "decode files api answer"},
      {"json array", FakeReply::JSON(200, json::array()), "decode files api answer"},
      {"service error", FakeReply::Error(413, "file too large"), "vantrel api: 413 file too large", 413},
      {"error without body", FakeReply::Plain(503, "text/plain", ""),
       "vantrel api: 503 503 Service Unavailable", 503},
  };
  Client c = New(base_, "k");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.QueueFiles(tc.reply);
    BytesReader r("x");
    auto id = c.UploadFile(base::Context::Background(), "x.txt", "text/plain", r, "user_data");
    ASSERT_FALSE(id) << *id;
    // Only the start is compared, because decoding errors go on with details such as the parser's
    // own message.
    EXPECT_THAT(id.error().Text(), StartsWith(tc.want_error));
    auto api = APIError::From(id.error());
    EXPECT_EQ(api ? api->Status : -1, tc.api_status);
  }
  // Any further members of the answer are ignored; only the id counts.
  fake_.QueueFiles(FakeReply::JSON(200, {{"id", "file_custom"}, {"extra", true}}));
  BytesReader r("x");
  auto ok = c.UploadFile(base::Context::Background(), "x.txt", "text/plain", r, "user_data");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "file_custom");
}

// UploadFile reads the content to its end before it builds the request, so a failing reader means
// that nothing is sent, not even the bytes already read.
TEST_F(ServiceTest, UploadReadErrorIsReturnedWithoutSending) {
  Client c = New(base_, "k");
  BytesReader r("part", base::Error("disk on fire"));
  auto id = c.UploadFile(base::Context::Background(), "x.txt", "text/plain", r, "");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "disk on fire");
  EXPECT_TRUE(fake_.Requests().empty());
}

// VerifyKey asks for the model list, sending the key as a bearer token and not in x-api-key as
// UploadFile does. Any 2xx answer accepts the key, as the 204 case shows.
TEST_F(ServiceTest, VerifyKey) {
  fake_.SetAPIKey("good key");
  struct Case {
    std::string name, key;
    std::optional<FakeReply> reply;
    int status;  // 0 = accepted
    std::string text;
  };
  const Case cases[] = {
      {"accepted", "good key", std::nullopt, 0, ""},
      {"rejected", "bad", std::nullopt, 401, "vantrel api: 401 invalid x-api-key"},
      {"no balance", "good key", FakeReply::Error(402, "insufficient balance"), 402,
       "vantrel api: 402 insufficient balance"},
      {"rate limited", "good key", FakeReply::Plain(429, "text/plain", ""), 429,
       "vantrel api: 429 429 Too Many Requests"},
      {"service failure", "good key", FakeReply::Plain(500, "text/html", "<h1>oops</h1>"), 500,
       "vantrel api: 500 <h1>oops</h1>"},
      {"other 2xx", "good key", FakeReply::Plain(204, "", ""), 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Cases without a queued reply leave the verdict to the fake, which compares the key with the
    // one set above.
    if (tc.reply) fake_.QueueModels(*tc.reply);
    auto r = New(base_ + "//", tc.key).VerifyKey(base::Context::Background());
    auto reqs = fake_.Requests("GET", "/models");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().headers.Get("Authorization"), "Bearer " + tc.key);
    EXPECT_FALSE(reqs.back().headers.Has("x-api-key"));
    EXPECT_EQ(reqs.back().body, "");
    if (tc.status == 0) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.text);
    auto api = APIError::From(r.error());
    ASSERT_TRUE(api);
    EXPECT_EQ(api->Status, tc.status);
  }
}

// Failures without an HTTP answer must keep their own error kind and not turn into an APIError.
// The reply is held back for 5000 ms against a limit of 150 ms, so the deadline passes first.
TEST_F(ServiceTest, VerifyKeyTransportFailures) {
  fake_.QueueModels(FakeReply::JSON(200, {{"data", json::array()}}).After(5000));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 150ms);
  auto slow = New(base_, "test-key").VerifyKey(ctx);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(base::ErrorKind::kDeadlineExceeded)) << slow.error().Text();
  EXPECT_FALSE(APIError::From(slow.error()));

  auto refused = New("http://127.0.0.1:" + std::to_string(testsupport::FreePort()), "k")
                     .VerifyKey(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::kNetwork);
}

}  // namespace
}  // namespace vantrel
