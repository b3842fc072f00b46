/*
 * Checks the session views end to end: requests go through the HTTP routes with DoAuth, while
 * turns, answers, selections and partial answers are put directly into the running app's store and
 * memory. That way the tests reach states the session routes alone cannot produce, such as a
 * session owned by another device or rows in an unusual JSON form. The detail is tested both for
 * its content and against Detail with ToJSON, the slower form that DetailJSON has to reproduce.
 */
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

  // Without turns the arrays are still present but empty, while localOutput is left out
  // altogether.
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
  // An ASSERT inside this lambda leaves only the lambda, so the test itself goes on after a failed
  // insert.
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
  // The extra member stands for block content the model has no field for; it must survive storing
  // and reading back.
  a.Blocks = {json{{"type", "text"}, {"text", "hi"}, {"extra", 1}}};
  ASSERT_TRUE(db.PutAnswer("T1", "local", a));
  // Local output is kept apart from the answer: T2 has some, yet below it still has no answer and
  // counts as open.
  ASSERT_TRUE(db.PutLocalOutput("T2", sid, {json{{"type", "text"}, {"text", "cut"}}}, "preempted"));

  auto d = json::parse(DoAuth("GET", "/api/sessions/" + sid).body);
  // With no selection stored, the later of the two siblings is shown. T2 has no answer, so
  // hasOpenTurn is true.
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
  // T2 is still unanswered, but hasOpenTurn looks only at the visible path, which is now just T1.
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
  // TB exists, but in session b. Selecting it through a must give the same 404 as an id that does
  // not exist.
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
  // Select checks that the turn exists and belongs to the session before it writes, so none of the
  // refused requests may leave a selection in a.
  EXPECT_TRUE(app_->db().Selections(a)->empty());
}

TEST_F(SessionViewsTest, SyncedSessionOfAnotherDeviceIsReadOnly) {
  const std::string sid = json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
  ASSERT_TRUE(app_->db().SetSessionSynced(sid, "srv"));
  // Being synced is not enough: Create made this device the owner, so the session stays writable
  // until the owner changes as well.
  EXPECT_EQ(json::parse(DoAuth("GET", "/api/sessions/" + sid).body)["readOnly"], false);
  ASSERT_TRUE(app_->db().SetSessionOwner(sid, "OTHER-DEVICE"));
  EXPECT_EQ(json::parse(DoAuth("GET", "/api/sessions/" + sid).body)["readOnly"], true);
}

// The detail is written from the stored text; whatever shape that text has,
// the answer is the document form of the decoded session, and a row that
// does not decode fails the request as reading the turns does.
TEST_F(SessionViewsTest, WrittenDetailEqualsTheDocumentForm) {
  const std::string sid = json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
  // Raw SQL is used because UpsertTurn and PutAnswer take model values, which could not carry the
  // odd spacing and member order wanted here.
  xdb::Db& raw = app_->db().db();
  struct Row {
    const char* id;
    const char* parent;
    int64_t at;
    const char* q;
    const char* a;  // nullptr: no answer row
  };
  // T1 leads to T2 and T2 to T3; T4 is a second child of T1, so it appears among the turns but not
  // in the path.
  const Row rows[] = {
      {"T1", "0", 1, R"({"createdAt":1,"text":"plain \"quoted\" 中文"})",
       R"({"blocks":[{"text":"hi","type":"text"}],"createdAt":2,"status":"done"})"},
      // Written by another program: white space, members the encoder adds,
      // leaves out or orders otherwise.
      {"T2", "T1", 2, R"({ "text": "spaced", "createdAt": 3, "attachments": [] })",
       R"({"status":"aborted","blocks":[null,{"type":"text"}],"createdAt":4.0,"thinking":false,"x":1})"},
      {"T3", "T2", 3, R"({"createdAt":5,"text":"open"})", nullptr},
      {"T4", "T1", 4, R"({"attachments":[{"id":"A","mime":"image/png","name":"a.png","size":3,"isImage":true}],"createdAt":6,"text":"other branch"})",
       R"({"blocks":[],"createdAt":7,"status":"done","usage":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})"},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(raw.Exec("insert into turns(id,session_id,parent_turn_id,q_json,created_at) "
                         "values(?,?,?,?,?)",
                         {r.id, sid, r.parent, r.q, r.at}));
    if (r.a != nullptr) {
      ASSERT_TRUE(raw.Exec("insert into answers(turn_id,a_json,sync_state,created_at) "
                           "values(?,?,'local',1)",
                           {r.id, r.a}));
    }
  }
  // T4 is newer than its sibling T2, so the path through T2 and T3 is requested explicitly.
  ASSERT_TRUE(app_->db().SetSelection(sid, "T1", "T2"));
  ASSERT_TRUE(app_->db().PutLocalOutput("T3", sid, {json{{"type", "text"}}}, "preempted"));
  // T3 has no answer row, so both forms must fill in this partial answer. Once it is cleared
  // below, T3 has to lose its answer in both.
  app_->partials().Set("T3", {json{{"type", "text"}, {"text", "so far"}}}, "m", false, false);

  // Evaluated anew at each call, since the partial answer changes between the comparisons. The
  // newline matches the one that ends the response body.
  auto want = [&] { return model::DumpJSON(ToJSON(app_->sessions().Detail(sid).value())) + "\n"; };
  auto got = DoAuth("GET", "/api/sessions/" + sid);
  ASSERT_EQ(got.status, 200);
  // Compared as parsed values, so differences in spacing or member order do not count here; exact
  // bytes are checked further down.
  EXPECT_EQ(json::parse(got.body), json::parse(want()));
  EXPECT_EQ(json::parse(got.body)["path"], json({"T1", "T2", "T3"}));
  app_->partials().Clear("T3");
  EXPECT_EQ(json::parse(DoAuth("GET", "/api/sessions/" + sid).body), json::parse(want()));

  // Canonical rows only: the same bytes as the document form.
  const std::string other = json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
  model::Turn t;
  t.ID = "C1";
  t.SessionID = other;
  t.ParentTurnID = "0";
  // Newline, tab and a bare control character need escaping, so stored text copied as it stands
  // must be escaped just as the document form does it.
  t.Q.Text = "q\n\t\x01";
  t.CreatedAt = 9;
  ASSERT_TRUE(app_->db().UpsertTurn(t));
  model::Answer a;
  a.Status = "done";
  a.Blocks = {json{{"type", "text"}, {"text", "a"}, {"n", 1.25}}};
  a.Usage = model::Usage{1, 2, 3, 4, 0};
  a.CreatedAt = 10;
  ASSERT_TRUE(app_->db().PutAnswer("C1", "local", a));
  EXPECT_EQ(DoAuth("GET", "/api/sessions/" + other).body,
            model::DumpJSON(ToJSON(app_->sessions().Detail(other).value())) + "\n");

  // The first value is valid JSON with a number where text belongs, the second is not JSON at all.
  // The messages must match exactly, so the "decode q" wording in DetailJSON has to stay in step
  // with the error that reading the turns gives.
  for (const char* bad : {R"({"createdAt":1,"text":5})", "not json"}) {
    ASSERT_TRUE(raw.Exec("update turns set q_json=? where id='T2'", {bad}));
    auto r = DoAuth("GET", "/api/sessions/" + sid);
    EXPECT_EQ(r.status, 500) << bad;
    EXPECT_EQ(json::parse(r.body)["error"]["message"],
              app_->sessions().Detail(sid).error().Text()) << bad;
  }
}

}  // namespace
}  // namespace chatsvr
