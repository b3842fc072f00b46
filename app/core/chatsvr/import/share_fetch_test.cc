/*
 * Exercises the share import endpoint over HTTP, with the app fetching from a fake share site.
 * Each test first loads the site with answers under share ids, then posts links that name the
 * official host and checks the reply, the stored session or the requests the site received. The
 * fake site's address reaches the app through the key-value row dev_share_base_url, which Importer
 * reads once in its constructor.
 */
#include <nlohmann/json.hpp>

#include "core/chatsvr/core/app_fixture.h"
#include "core/chatsvr/import/share.h"
#include "testsupport/fake_share.h"

namespace chatsvr {
namespace {

using nlohmann::json;
using testsupport::ShareEnvelope;
using testsupport::ShareMessage;
using testsupport::ShareReply;

class ShareImportTest : public AppFixture {
 protected:
  // The row has to exist before Importer is constructed. The added slash exercises the trimming in
  // ShareBase, without which the request path would begin with two slashes.
  void Prepare(const std::string& dataDir) override {
    SeedKV(dataDir, {{"dev_share_base_url", site_.Start() + "/"}});
  }
  // The 60 second limit is longer than the fetch's own 30, so a slow fetch shows up as the
  // server's error, not as a client timeout. EXPECT is used because ASSERT can't be in a function
  // that returns a value.
  testsupport::HttpResponse Import(const std::string& link) {
    auto c = Client();
    auto r = c.Do("POST", "/api/official/share/import",
                  {{"Authorization", "Bearer " + app_->token()}, {"Content-Type", "application/json"}},
                  json{{"url", link}}.dump(), std::chrono::seconds(60));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : testsupport::HttpResponse{};
  }
  // Uses the official host although the fetch goes to the fake site, since links are recognised by
  // that host alone.
  static std::string Link(const std::string& id) {
    return "https://" + OfficialChatHost() + "/share/" + id;
  }
  size_t SessionCount() { return app_->db().Sessions()->size(); }

  // Each test gets its own fixture object, so answers and recorded requests don't carry over.
  testsupport::FakeShare site_;
};

// One question with two sibling replies, so the import has a branch to choose. The capital roles
// test the lower-casing, and the file fragment causes the warning.
json Conversation() {
  return json::array({
      ShareMessage("m1", "USER", nullptr,
                   {{{"type", "REQUEST"}, {"content", "What is a tide?"}},
                    {{"type", "FILE"}, {"files", {{{"file_id", "f1"}, {"name", "map.png"}, {"mime", "image/png"}, {"size", 10}}}}}}),
      ShareMessage("m2", "ASSISTANT", "m1", {{{"type", "RESPONSE"}, {"content", "First try."}}}),
      ShareMessage("m3", "ASSISTANT", "m1", {{{"type", "RESPONSE"}, {"content", "Second try."}}}),
  });
}

TEST_F(ShareImportTest, ImportsASharedConversation) {
  site_.Put("abc123", ShareEnvelope("Shared Conversation", Conversation()));
  auto res = Import("see " + Link("abc123") + "/");
  ASSERT_EQ(res.status, 400) << res.body;  // the server takes the link as it is

  // The outer spaces are trimmed and the query is dropped, so only abc123 reaches the site.
  res = Import("  " + Link("abc123") + "?from=copy  ");
  ASSERT_EQ(res.status, 200) << res.body;
  json out = json::parse(res.body);
  EXPECT_EQ(out["synced"], false);
  EXPECT_EQ(out["warning"], "1 个附件需要重新上传");
  // The share carries the generic title, so the first question replaces it.
  EXPECT_EQ(out["session"]["title"], "What is a tide?");
  EXPECT_EQ(out["session"]["syncState"], "local");

  auto d = app_->sessions().Detail(out["session"]["id"]);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Turns.size(), 2u);
  ASSERT_EQ(d->Path.size(), 1u);
  // The two replies became two turns; the one on the path is looked up by id, so the test doesn't
  // depend on their order.
  const model::Turn& shown = d->Turns[0].ID == d->Path[0] ? d->Turns[0] : d->Turns[1];
  EXPECT_EQ(shown.Answer->Blocks.at(0)["text"], "Second try.");  // the last reply
  ASSERT_EQ(shown.Q.Attachments.size(), 1u);
  auto rec = app_->db().Attachment(shown.Q.Attachments[0].ID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Path, "");  // bytes not available
  EXPECT_TRUE(rec->IsImage);

  auto reqs = site_.Requests();
  // Two imports but one request: the first link was refused before any fetch.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v0/share/content?share_id=abc123");
  const std::string origin = "https://" + OfficialChatHost();
  EXPECT_EQ(reqs[0].headers.Get("Referer"), origin + "/share/abc123");
  EXPECT_EQ(reqs[0].headers.Get("Origin"), origin);
  EXPECT_EQ(reqs[0].headers.Get("Accept"), "application/json, text/plain, */*");
  EXPECT_TRUE(reqs[0].headers.Get("User-Agent").starts_with("Mozilla/5.0"));
}

TEST_F(ShareImportTest, FollowsRedirectsOnlyOnTheSameSite) {
  site_.Put("target", ShareEnvelope("Moved", Conversation()));
  // The Location has no host, so it resolves to the fake site's own origin and is followed. The
  // title "Moved" can only come from the second answer.
  site_.PutRaw("moved", {302, "text/plain", "", {{"Location", "/api/v0/share/content?share_id=target"}}});
  auto res = Import(Link("moved"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::parse(res.body)["session"]["title"], "Moved");
}

TEST_F(ShareImportTest, Failures) {
  json deep = json::array();
  // Makes 301 nested arrays. If the depth limit let them through, the result would be
  // OFFICIAL_SHARE_EMPTY, as the list holds no message object.
  for (int i = 0; i < 300; ++i) deep = json::array({deep});
  // Another port is another origin, so the redirect isn't followed and its own status is reported.
  site_.PutRaw("offsite", {302, "text/plain", "", {{"Location", "http://127.0.0.1:9/api/v0/share/content?share_id=x"}}});
  site_.PutRaw("broken", {500, "text/plain", "oops", {}});
  // 9 MiB exceeds the 8 MiB read limit. The expected code is that of a failed parse, not of a
  // failed read.
  site_.PutRaw("huge", {200, "application/json",
                        R"({"code":0,"msg":")" + std::string(9 << 20, 'x') + R"("})", {}});
  site_.PutRaw("deep", {200, "application/json",
                        ShareEnvelope("t", json::array({deep})).dump(), {}});
  site_.PutRaw("html", {200, "text/html", "<html></html>", {}});
  // A low surrogate without a high one before it is no character, so parsing fails.
  site_.PutRaw("surrogate", {200, "application/json", R"({"code":0,"msg":"\udc00"})", {}});
  // Neither entry has a message_id, so both are skipped and nothing is left.
  site_.Put("empty", ShareEnvelope("t", json::array({json::object(), 1})));
  // A reply alone passes the share checks; the refusal comes later, from Import itself.
  site_.Put("noreply", ShareEnvelope("t", json::array({ShareMessage("a", "assistant", nullptr, json::array())})));
  struct Case {
    std::string link;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", 400, "OFFICIAL_SHARE_URL_REQUIRED", "请粘贴 Vantrel 分享链接"},
      {"https://elsewhere.test/share/abc", 400, "OFFICIAL_SHARE_URL_INVALID",
       "只支持 " + OfficialChatHost() + " 的分享链接"},
      {Link("unknown"), 404, "OFFICIAL_SHARE_NOT_FOUND", "分享不存在或已失效"},
      {Link("offsite"), 502, "OFFICIAL_SHARE_UNAVAILABLE", "Vantrel 分享链接返回 HTTP 302"},
      {Link("broken"), 502, "OFFICIAL_SHARE_UNAVAILABLE", "Vantrel 分享链接返回 HTTP 500"},
      {Link("huge"), 502, "OFFICIAL_SHARE_INVALID", "Vantrel 分享内容格式无法识别"},
      {Link("deep"), 502, "OFFICIAL_SHARE_INVALID", "Vantrel 分享内容格式无法识别"},
      {Link("html"), 502, "OFFICIAL_SHARE_INVALID", "Vantrel 分享内容格式无法识别"},
      {Link("surrogate"), 502, "OFFICIAL_SHARE_INVALID", "Vantrel 分享内容格式无法识别"},
      {Link("empty"), 404, "OFFICIAL_SHARE_EMPTY", "分享里没有可导入的消息"},
      {Link("noreply"), 400, "EMPTY_IMPORT", "archive contains no user messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto res = Import(c.link);
    EXPECT_EQ(res.status, c.status) << res.body;
    // With exceptions off, a body that isn't JSON fails the assertion below instead of throwing.
    json err = json::parse(res.body, nullptr, false);
    ASSERT_TRUE(err.is_object()) << res.body.substr(0, 300);
    EXPECT_EQ(err["error"]["code"], c.code);
    EXPECT_EQ(err["error"]["message"], c.message);
  }
  // No failed import may leave a session behind.
  EXPECT_EQ(SessionCount(), 0u);

  // Comes after the table, whose cases need the site running. With no server the request itself
  // fails, so the message carries no HTTP status.
  site_.Stop();
  auto res = Import(Link("abc"));
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(json::parse(res.body)["error"]["message"], "无法读取 Vantrel 分享链接");

  // Sent directly because the Import helper can only produce a well-formed body.
  res = DoAuth("POST", "/api/official/share/import", {{"Content-Type", "application/json"}}, "{");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::parse(res.body)["error"]["code"], "BAD_REQUEST");
}

}  // namespace
}  // namespace chatsvr
