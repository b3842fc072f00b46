/*
 * Drives session rename and delete through the HTTP API of a whole app and checks the results in
 * its database and on disk. Answers come from a fake model service, whose URL is seeded into the
 * data folder before the app runs. Each test makes its sessions over HTTP, and where a foreign
 * session is needed it rewrites the owner straight in the store. The cases cover refusals,
 * deletion during a running generation, and deletion of everything at once.
 */
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/chatsvr/core/app_fixture.h"
#include "testsupport/fake_llm.h"

namespace chatsvr {
namespace {

using nlohmann::json;
using testsupport::FakeReply;
using testsupport::SSEScript;

class RenameDeleteTest : public AppFixture {
 protected:
  // The fake starts first because Prepare writes base_url_ into the store; in the other order it
  // could seed an empty URL.
  void SetUp() override {
    base_url_ = llm_.Start();
    AppFixture::SetUp();
  }
  void Prepare(const std::string& dataDir) override {
    SeedKV(dataDir, {{"api_key", "test-key"}, {"base_url", base_url_}});
  }
  std::string NewSession(const std::string& title = "") {
    // The status is not checked here: a JSON reply without an id throws on the conversion to a
    // string, which fails the test.
    return json::parse(DoAuth("POST", "/api/sessions", {}, json{{"title", title}}.dump()).body)["id"];
  }
  // Makes the session synced and owned by another device.
  void OwnElsewhere(const std::string& sid) {
    // A failing ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(app_->db().SetSessionSynced(sid, "srv"));
    ASSERT_TRUE(app_->db().SetSessionOwner(sid, "other-device"));
  }
  testsupport::FakeLLM llm_;
  std::string base_url_;
};

TEST_F(RenameDeleteTest, RenameAndDeleteRefusals) {
  const std::string mine = NewSession("old");
  const std::string theirs = NewSession("theirs");
  OwnElsewhere(theirs);
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* code;
  };
  // Both 400 rows target this device's own session, so neither a 404 nor a 409 can hide the body
  // check: "{" is cut-off JSON, and 7 is a title of the wrong type.
  const Case cases[] = {
      {"PATCH", "/api/sessions/NOPE", R"({"title":"x"})", 404, "SESSION_NOT_FOUND"},
      {"DELETE", "/api/sessions/NOPE", "", 404, "SESSION_NOT_FOUND"},
      {"PATCH", "/api/sessions/" + mine, "{", 400, "BAD_REQUEST"},
      {"PATCH", "/api/sessions/" + mine, R"({"title":7})", 400, "BAD_REQUEST"},
      {"PATCH", "/api/sessions/" + theirs, R"({"title":"x"})", 409, "READ_ONLY"},
      {"DELETE", "/api/sessions/" + theirs, "", 409, "READ_ONLY"},
  };
  for (const Case& c : cases) {
    auto r = DoAuth(c.method, c.target, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(json::parse(r.body)["error"]["code"], c.code) << r.body;
  }
  // The refused PATCH carried "x", so the old title shows that nothing was written, and the row
  // itself outlived the refused DELETE.
  EXPECT_EQ(app_->db().Session(theirs)->Title, "theirs");

  // The title is stored as given: not trimmed, empty allowed.
  for (const std::string title : {"  spaced  ", ""}) {
    auto r = DoAuth("PATCH", "/api/sessions/" + mine, {}, json{{"title", title}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // Both rounds use the same session, so the second also shows that a title can be cleared
    // again.
    EXPECT_EQ(app_->db().Session(mine)->Title, title);
  }
}

TEST_F(RenameDeleteTest, DeleteRemovesRowsFilesAndARunningGeneration) {
  const std::string sid = NewSession();
  // Each part opens with "--B", matching the boundary in the request header, and "--B--" ends the
  // body. The sessionId part ties the five-byte file to the session.
  std::string form =
      "--B\r\nContent-Disposition: form-data; name=\"sessionId\"\r\n\r\n" + sid + "\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nhello\r\n--B--\r\n";
  auto up = DoAuth("POST", "/api/attachments", {{"Content-Type", "multipart/form-data; boundary=B"}}, form);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string aid = json::parse(up.body)["id"];

  // A generation that hangs until it is cancelled.
  llm_.QueueMessages(FakeReply::Stream(
      SSEScript().MessageStart().BlockStart(0, {{"type", "text"}, {"text", ""}}).TextDelta(0, "par"),
      FakeReply::End::kHang));
  auto sent = DoAuth("POST", "/api/sessions/" + sid + "/turns", {},
                     json{{"text", "q"}, {"attachmentIds", {aid}}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The delete must meet a stream that is really open; without this wait it could come before the
  // upstream request, and cancellation would go untested.
  ASSERT_TRUE(llm_.WaitForRequests("POST", "/anthropic/v1/messages", 1));
  auto stored = app_->db().Attachment(aid);
  ASSERT_TRUE(stored.has_value());
  // Copied now because the row that holds the path is gone after the delete.
  const std::string path = stored->Path;
  ASSERT_TRUE(std::filesystem::exists(path));

  auto del = DoAuth("DELETE", "/api/sessions/" + sid);
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(json::parse(del.body), json({{"ok", true}}));
  EXPECT_EQ(DoAuth("GET", "/api/sessions/" + sid).status, 404);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(app_->db().Attachment(aid).has_value());
  EXPECT_TRUE(llm_.WaitIdle());  // the upstream stream was cancelled

  // The app goes on: a new session can be answered.
  const std::string next = NewSession();
  EXPECT_EQ(DoAuth("POST", "/api/sessions/" + next + "/turns", {}, R"({"text":"again"})").status, 200);
}

TEST_F(RenameDeleteTest, DeleteAllCountsEverySession) {
  NewSession("a");
  NewSession("b");
  OwnElsewhere(NewSession("theirs"));  // removed too
  auto r = DoAuth("DELETE", "/api/sessions");
  ASSERT_EQ(r.status, 200) << r.body;
  // Three are a, b and theirs: a single DELETE answers 409 for another device's session, but this
  // call removes and counts it.
  EXPECT_EQ(json::parse(r.body), json({{"deleted", 3}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_TRUE(app_->db().Sessions()->empty());
  // With nothing left the call still answers, with a count of 0.
  EXPECT_EQ(json::parse(DoAuth("DELETE", "/api/sessions").body)["deleted"], 0);
}

}  // namespace
}  // namespace chatsvr
