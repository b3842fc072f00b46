/*
 * Checks the import of a shared chat step by step: officialShareID takes the id out of a pasted
 * link, decodeOfficialShare unwraps the JSON envelope into a title and messages, and
 * buildOfficialShareImport makes the import document and its warnings. Each step gets literal
 * input, so no test relies on another's result. Most checks are tables of input and expected
 * output, and refusals are compared by status, code and message text.
 */
#include "core/chatsvr/import/share.h"

#include <gtest/gtest.h>

#include <limits>

#include "testsupport/fake_share.h"

namespace chatsvr {
namespace {

using nlohmann::json;
using testsupport::ShareMessage;

constexpr const char* kHost = "chat.example.com";

// The refusals differ by how far a link gets: blank text, no usable scheme and host, wrong host,
// wrong path, wrong id. The host must match letter for letter and without a port, even the default
// 443. A user part before "@" is ignored, so the accepted name placed there does not help a link
// whose real host is another.
TEST(OfficialShareIDTest, Links) {
  const std::string hostErr = std::string("只支持 ") + kHost + " 的分享链接";
  struct Case {
    std::string link;
    std::string id;  // "" when refused
    std::string code;
    std::string message;
  };
  // Escapes are decoded before the id is judged: "%61bc" gives "abc". Path segments after the id,
  // the query and the fragment are dropped, while an upper-case letter or a "-" inside the id
  // refuses the link.
  const std::vector<Case> cases = {
      {"https://chat.example.com/share/abc123", "abc123", "", ""},
      {"  https://chat.example.com/share/abc123/  ", "abc123", "", ""},
      {"https://chat.example.com/share/abc123/more/parts?x=1#frag", "abc123", "", ""},
      {"https://www.chat.example.com/share/abc", "abc", "", ""},
      {"http://chat.example.com/share/abc", "abc", "", ""},
      {"https://someone@chat.example.com/share/abc", "abc", "", ""},
      {"https://chat.example.com/share/%61bc", "abc", "", ""},
      {"", "", "OFFICIAL_SHARE_URL_REQUIRED", "请粘贴 Vantrel 分享链接"},
      {" \n", "", "OFFICIAL_SHARE_URL_REQUIRED", "请粘贴 Vantrel 分享链接"},
      {"chat.example.com/share/abc", "", "OFFICIAL_SHARE_URL_INVALID", "分享链接格式不正确"},
      {"https://chat.example.com\\share\\abc", "", "OFFICIAL_SHARE_URL_INVALID", "分享链接格式不正确"},
      {"https:///share/abc", "", "OFFICIAL_SHARE_URL_INVALID", "分享链接格式不正确"},
      {"https://chat.example.com:443/share/abc", "", "OFFICIAL_SHARE_URL_INVALID", hostErr},
      {"https://CHAT.example.com/share/abc", "", "OFFICIAL_SHARE_URL_INVALID", hostErr},
      {"https://m.chat.example.com/share/abc", "", "OFFICIAL_SHARE_URL_INVALID", hostErr},
      {"https://chat-example.com/share/abc", "", "OFFICIAL_SHARE_URL_INVALID", hostErr},
      {"https://chat.example.com@evil.test/share/abc", "", "OFFICIAL_SHARE_URL_INVALID", hostErr},
      {"https://chat.example.com/", "", "OFFICIAL_SHARE_URL_INVALID", "不是有效的 Vantrel 分享链接"},
      {"https://chat.example.com/s/abc", "", "OFFICIAL_SHARE_URL_INVALID", "不是有效的 Vantrel 分享链接"},
      {"https://chat.example.com/Share/abc", "", "OFFICIAL_SHARE_URL_INVALID", "不是有效的 Vantrel 分享链接"},
      {"https://chat.example.com/share//abc", "", "OFFICIAL_SHARE_URL_INVALID", "不是有效的 Vantrel 分享链接"},
      {"https://chat.example.com/share/aBc", "", "OFFICIAL_SHARE_URL_INVALID", "分享 ID 格式不正确"},
      {"https://chat.example.com/share/ab-c", "", "OFFICIAL_SHARE_URL_INVALID", "分享 ID 格式不正确"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = officialShareID(c.link, kHost);
    if (c.id.empty()) {
      // The streamed *got is evaluated only when the assertion fails, which is when a value is
      // present. The same holds for got.error() in the other branch.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().status(), 400);
      EXPECT_EQ(got.error().code(), c.code);
      EXPECT_EQ(got.error().message(), c.message);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.id);
    }
  }
}

// Values of no fitting type read as "" and 0 instead of failing, so callers need no type check
// first.
TEST(OfficialShareValuesTest, Readers) {
  // 2.6 is rounded to "3" as text but stays 2.6 as a number. The largest unsigned 64-bit integer
  // keeps all its digits as text; as a double it can only be the nearest value, to which the C++
  // literal rounds too.
  const std::vector<std::tuple<json, std::string, double>> cases = {
      {"text", "text", 0},
      {7, "7", 7},
      {-3, "-3", -3},
      {42.0, "42", 42},
      {2.6, "3", 2.6},
      {json::parse("18446744073709551615"), "18446744073709551615", 18446744073709551615.0},
      {true, "", 0},
      {nullptr, "", 0},
      {json::array({1}), "", 0},
      {json::object(), "", 0},
  };
  for (const auto& [v, s, f] : cases) {
    EXPECT_EQ(anyString(v), s) << v;
    EXPECT_EQ(anyFloat(v), f) << v;
  }
  // Not finite (the decoder refuses such numbers, but a value may be made).
  json inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(anyString(inf), "");
  EXPECT_EQ(anyFloat(inf), 0);
}

// Of seven entries five become messages: the bare string and the entry with a null id are skipped,
// while message 5 stays although it has no fragments.
TEST(OfficialShareBuildTest, Document) {
  // Fragment types are given in mixed case here and below ("request", "REQUEST", "THINK", "think")
  // and must be read alike. The second file has a numeric id and a size that is no number.
  json fragsQ1 = {{{"type", "request"}, {"content", "  How do tides work? Explain it to me like a child. "}},
                  {{"type", "FILE"}, {"files", {{{"file_id", "f1"}, {"name", "a.png"}, {"mime", "image/png"}, {"size", 12.9}},
                                                {{"file_id", 9}, {"name", "b.txt"}, {"mime", "text/plain"}, {"size", "x"}}}}}};
  // Gives two blocks out of four fragments: the SEARCH fragment and the empty RESPONSE leave
  // nothing behind, and an elapsed time of 0 is left out of the thinking block.
  json fragsA1 = {{{"type", "THINK"}, {"content", "hmm"}, {"elapsed_secs", 0}},
                  {{"type", "RESPONSE"}, {"content", "The moon."}},
                  {{"type", "SEARCH"}, {"content", "left out"}},
                  {{"type", "RESPONSE"}, {"content", ""}}};
  json fragsA2 = {{{"type", "think"}, {"content", "hmm"}, {"elapsed_secs", 2.5}},
                  {{"type", "TEMPLATE_RESPONSE"}, {"content", "canned"}}};
  // The second file has only an id, yet it still counts in the warning.
  json fragsQ2 = {{{"type", "REQUEST"}, {"content", "And waves?"}},
                  {{"type", "FILE"}, {"files", {{{"file_id", "f3"}, {"name", "c"}}, {{"file_id", "f4"}}}}}};
  // Messages 4 and 5 both answer message 3, which makes a branch with a choice to record; message
  // 1 has a single reply.
  json messages = {
      ShareMessage(1, "USER", nullptr, fragsQ1, 1700000000.1234),
      ShareMessage(2, "ASSISTANT", 1, fragsA1, 0),
      ShareMessage(3, "user", 2, fragsQ2, 1e300),
      ShareMessage(4, "assistant", 3, fragsA2),
      ShareMessage(5, "assistant", 3, json::array()),
      json("not an object"),
      ShareMessage(nullptr, "user", nullptr, fragsQ2),  // no id: skipped
  };
  messages[1]["thinking_enabled"] = true;
  messages[1]["search_enabled"] = "true";  // booleans only
  // The given title is a placeholder, recognised in any letter case, so the first question
  // supplies the title. 999 stands in as the current time for messages without a usable one.
  auto got = buildOfficialShareImport("shared conversation", messages, 999);
  ASSERT_TRUE(got) << got.error().Text();
  const auto& msgs = got->doc.Messages;
  ASSERT_EQ(msgs.size(), 5u);
  // Outer blanks go before the cut. Were the two leading spaces counted, the title would already
  // end at "Explain it".
  EXPECT_EQ(got->doc.Title, "How do tides work? Explain it to");  // 32 code points
  EXPECT_EQ(got->doc.CreatedAt, 0);

  EXPECT_EQ(msgs[0].ID, "1");
  EXPECT_EQ(msgs[0].Role, "user");
  EXPECT_FALSE(msgs[0].ParentID.has_value());
  // Seconds become whole milliseconds: 1700000000.1234 s is 1700000000123.4 ms, and the fraction
  // is dropped.
  EXPECT_EQ(msgs[0].CreatedAt, 1700000000123);
  EXPECT_FALSE(msgs[0].SelectedChildID.has_value());
  ASSERT_EQ(msgs[0].Files.size(), 2u);
  // 12.9 is cut to 12, not rounded as anyString would do.
  EXPECT_EQ(msgs[0].Files[0].Size, 12);
  EXPECT_TRUE(msgs[0].Files[0].IsImage);
  EXPECT_EQ(msgs[0].Files[1].ID, "9");
  EXPECT_EQ(msgs[0].Files[1].Size, 0);
  EXPECT_FALSE(msgs[0].Files[1].IsImage);

  EXPECT_EQ(msgs[1].ParentID, "1");
  EXPECT_EQ(msgs[1].CreatedAt, 999);  // inserted_at 0: now
  EXPECT_TRUE(msgs[1].Thinking);
  EXPECT_FALSE(msgs[1].Search);
  // The upper case may stay: importAnswerStatus compares without regard to case and makes it
  // "done".
  EXPECT_EQ(msgs[1].Status, "FINISHED");
  EXPECT_EQ(json(msgs[1].Blocks), json::parse(R"([{"type":"thinking","thinking":"hmm"},
                                                  {"type":"text","text":"The moon."}])"));
  EXPECT_EQ(msgs[2].CreatedAt, 999);  // 1e300 s is out of range: now
  EXPECT_EQ(msgs[2].Content, "And waves?");
  EXPECT_EQ(msgs[2].SelectedChildID, "5");  // the last reply of the document
  EXPECT_EQ(json(msgs[3].Blocks), json::parse(R"([{"type":"thinking","thinking":"hmm","elapsedSeconds":2.5},
                                                  {"type":"text","text":"canned","isTemplate":true}])"));
  // One warning for each question with files, not a sum: two questions with two files each give
  // two equal lines.
  EXPECT_EQ(got->warnings, (std::vector<std::string>{"2 个附件需要重新上传", "2 个附件需要重新上传"}));
}

// A real title wins after trimming. A blank or placeholder title gives way to the first question;
// if that is blank too, the placeholder is kept as it came, and a blank title becomes the fixed
// fallback. The Chinese question is cut after 32 code points, which are 96 bytes in UTF-8, so a
// cut by bytes would fail here.
TEST(OfficialShareBuildTest, Titles) {
  auto q = [](std::string text) {
    return ShareMessage("1", "user", nullptr, {{{"type", "REQUEST"}, {"content", text}}});
  };
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {" My trip ", json::array({q("hello")}), "My trip"},
      {"", json::array({q("  hello  ")}), "hello"},
      {"SHARED CONVERSATION", json::array({q("潮汐是怎么形成的？请像对孩子一样解释给我听，越简单越好，谢谢你的耐心和帮助")}),
       "潮汐是怎么形成的？请像对孩子一样解释给我听，越简单越好，谢谢你的"},
      {"", json::array({q("   ")}), "来自分享的对话"},
      {"Shared Conversation", json::array({q("")}), "Shared Conversation"},
  };
  for (const auto& [title, msgs, want] : cases) {
    auto got = buildOfficialShareImport(title, msgs, 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->doc.Title, want) << title;
  }
  // Two entries are no objects and the third has no id, so nothing is left to import.
  auto none = buildOfficialShareImport("t", json::array({1, "x", json::object()}), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status(), 404);
  EXPECT_EQ(none.error().code(), "OFFICIAL_SHARE_EMPTY");
  EXPECT_EQ(none.error().message(), "分享里没有可导入的消息");
}

// The envelope has two layers, each with its own code and message. A code other than 0 in either
// layer is a 404 with that layer's message, or a default text when it is empty; a wrong shape or
// type is a 502.
TEST(OfficialShareDecodeTest, Envelopes) {
  struct Case {
    std::string body;
    int status;  // 0: decoded
    std::string code;
    std::string message;
  };
  // A code must be an integer: "0" and 0.5 are format errors, not refusals. With biz_code 2 the
  // inner "gone" is reported, not the outer "m".
  const std::vector<Case> cases = {
      {R"({"code":0,"data":{"biz_code":0,"biz_data":{"title":"t","messages":[1]}}})", 0, "", ""},
      {R"({"code":0,"data":{"biz_code":1,"biz_msg":"","biz_data":null},"msg":""})", 404,
       "OFFICIAL_SHARE_NOT_FOUND", "分享不存在或已失效"},
      {R"({"code":3,"msg":"rate limited"})", 404, "OFFICIAL_SHARE_NOT_FOUND", "rate limited"},
      {R"({"code":0,"msg":"m","data":{"biz_code":2,"biz_msg":"gone"}})", 404,
       "OFFICIAL_SHARE_NOT_FOUND", "gone"},
      {R"({"code":"0"})", 502, "OFFICIAL_SHARE_INVALID", "Vantrel 分享内容格式无法识别"},
      {R"({"code":0.5})", 502, "OFFICIAL_SHARE_INVALID", "Vantrel 分享内容格式无法识别"},
      {R"({"code":0,"data":{"biz_code":0,"biz_data":{"messages":{}}}})", 502,
       "OFFICIAL_SHARE_INVALID", "Vantrel 分享内容格式无法识别"},
      {R"({"code":0,"data":[]})", 502, "OFFICIAL_SHARE_INVALID", "Vantrel 分享内容格式无法识别"},
      {R"([])", 502, "OFFICIAL_SHARE_INVALID", "Vantrel 分享内容格式无法识别"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decodeOfficialShare(json::parse(c.body));
    if (c.status == 0) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->title, "t");
      // The elements are not checked at this step: the number 1 passes, and
      // buildOfficialShareImport is the one to skip it.
      EXPECT_EQ(got->messages, json::array({1}));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status(), c.status);
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace chatsvr
