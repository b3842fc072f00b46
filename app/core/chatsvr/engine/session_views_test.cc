#include <nlohmann/json.hpp>

#include "core/chatsvr/core/app_fixture.h"

namespace chatsvr {
namespace {

using SessionViewsTest = AppFixture;
using nlohmann::json;

TEST_F(SessionViewsTest, DetailOfEmptyAndBranchedSessions) {
  auto created = DoAuth("POST", "/api/sessions", {}, "{}");
  ASSERT_EQ(created.status, 200);
  const std::string sid = json::parse(created.body)["id"];

  auto empty = DoAuth("GET", "/api/sessions/" + sid);
  ASSERT_EQ(empty.status, 200);
  auto e = json::parse(empty.body);
  EXPECT_EQ(e["turns"], json::array());
  EXPECT_EQ(e["path"], json::array());
  EXPECT_EQ(e["hasOpenTurn"], false);
  EXPECT_EQ(e["readOnly"], false);
  EXPECT_FALSE(e.contains("localOutput"));
  EXPECT_EQ(e["session"]["id"], sid);

  // Two versions of the first question; the second one is unanswered.
  store::Store& db = app_->db();
  auto turn = [&](const char* id, int64_t at) {
    model::Turn t;
    t.ID = id;
    t.SessionID = sid;
    t.ParentTurnID = "0";
    t.Q.Text = id;
    t.CreatedAt = at;
    ASSERT_TRUE(db.UpsertTurn(t));
  };
  turn("T1", 10);
  turn("T2", 20);
  model::Answer a;
  a.Status = "done";
  a.CreatedAt = 11;
  a.Blocks = {json{{"type", "text"}, {"text", "hi"}, {"extra", 1}}};
  ASSERT_TRUE(db.PutAnswer("T1", "local", a));
  ASSERT_TRUE(db.PutLocalOutput("T2", sid, {json{{"type", "text"}, {"text", "cut"}}}, "preempted"));

  auto d = json::parse(DoAuth("GET", "/api/sessions/" + sid).body);
  EXPECT_EQ(d["path"], json({"T2"}));
  EXPECT_EQ(d["hasOpenTurn"], true);
  EXPECT_EQ(d["turns"].size(), 2u);
  EXPECT_FALSE(d["turns"][1].contains("answer"));
  EXPECT_EQ(d["turns"][0]["answer"]["blocks"][0]["extra"], 1);
  EXPECT_EQ(d["localOutput"]["T2"][0]["text"], "cut");

  auto sel = DoAuth("POST", "/api/sessions/" + sid + "/select", {}, R"({"turnId":"T1"})");
  EXPECT_EQ(sel.status, 200);
  EXPECT_EQ(sel.body, "{\"ok\":true}\n");
  auto d2 = json::parse(DoAuth("GET", "/api/sessions/" + sid).body);
  EXPECT_EQ(d2["path"], json({"T1"}));
  EXPECT_EQ(d2["hasOpenTurn"], false);
}

TEST_F(SessionViewsTest, ErrorsLeaveNothingBehind) {
  const std::string a = json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
  const std::string b = json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
  model::Turn t;
  t.ID = "TB";
  t.SessionID = b;
  t.ParentTurnID = "0";
  t.CreatedAt = 1;
  ASSERT_TRUE(app_->db().UpsertTurn(t));

  struct Case {
    std::string method, target, body;
    int status;
    std::string code;
  };
  Case cases[] = {
      {"GET", "/api/sessions/NOPE", "", 404, "SESSION_NOT_FOUND"},
      {"POST", "/api/sessions/" + a + "/select", R"({"turnId":"TB"})", 404, "TURN_NOT_FOUND"},
      {"POST", "/api/sessions/" + a + "/select", R"({"turnId":"NOPE"})", 404, "TURN_NOT_FOUND"},
      {"POST", "/api/sessions/" + a + "/select", "{", 400, "BAD_REQUEST"},
  };
  for (const Case& c : cases) {
    auto r = DoAuth(c.method, c.target, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(json::parse(r.body)["error"]["code"], c.code) << c.target;
  }
  EXPECT_TRUE(app_->db().Selections(a)->empty());
}

TEST_F(SessionViewsTest, SyncedSessionOfAnotherDeviceIsReadOnly) {
  const std::string sid = json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
  ASSERT_TRUE(app_->db().SetSessionSynced(sid, "srv"));
  EXPECT_EQ(json::parse(DoAuth("GET", "/api/sessions/" + sid).body)["readOnly"], false);
  ASSERT_TRUE(app_->db().SetSessionOwner(sid, "OTHER-DEVICE"));
  EXPECT_EQ(json::parse(DoAuth("GET", "/api/sessions/" + sid).body)["readOnly"], true);
}

}  // namespace
}  // namespace chatsvr
