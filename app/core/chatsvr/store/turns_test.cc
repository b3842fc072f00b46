/*
 * Checks how the store keeps turns, their answers, the selected child per parent and the local
 * output of a turn. The tests write through st_ and read back through it. Int queries the tables
 * directly for row counts and columns that those reads do not return, and Raw plants rows or
 * values the store would not write itself. Two sessions are present throughout, so a query for one
 * can be shown not to pick up rows of the other.
 */
#include "core/chatsvr/store/store_fixture.h"
#include "core/model/id.h"

namespace store {
namespace {

using nlohmann::json;

class TurnsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Turns refer to their session by foreign key, so both sessions must exist before a test can
    // insert a turn.
    ASSERT_TRUE(st_->CreateSession(MakeSession("s1")));
    ASSERT_TRUE(st_->CreateSession(MakeSession("s2")));
  }
};

TEST_F(TurnsTest, UpsertKeepsPlacementAndReplacesTheQuestion) {
  model::Turn t = MakeTurn("t1", "s1", "0", 100, "first");
  t.Q.Attachments = {model::Attachment{"a1", "", "p.png", "image/png", 9, true, "file_x"}};
  t.Answer = MakeAnswer(101);  // not written by UpsertTurn
  ASSERT_TRUE(st_->UpsertTurn(t));
  auto got = st_->Turn("t1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->SessionID, "s1");
  EXPECT_EQ(got->ParentTurnID, "0");
  EXPECT_EQ(got->CreatedAt, 100);
  EXPECT_EQ(got->Q.Text, "first");
  ASSERT_EQ(got->Q.Attachments.size(), 1u);
  EXPECT_TRUE(got->Q.Attachments[0].IsImage);
  EXPECT_EQ(got->Q.Attachments[0].FileID, "");  // never stored
  EXPECT_FALSE(got->Answer.has_value());

  // Same id, but every other value differs. Only the question may change: session s1, parent "0"
  // and time 100 survive over s2, "other-parent" and 999. The question is replaced as a whole, so
  // the attachment of the first version goes too.
  model::Turn moved = MakeTurn("t1", "s2", "other-parent", 999, "edited");
  ASSERT_TRUE(st_->UpsertTurn(moved));
  got = st_->Turn("t1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SessionID, "s1");
  EXPECT_EQ(got->ParentTurnID, "0");
  EXPECT_EQ(got->CreatedAt, 100);
  EXPECT_EQ(got->Q.Text, "edited");
  EXPECT_TRUE(got->Q.Attachments.empty());
  EXPECT_EQ(Int("select count(*) from turns"), 1);

  // SQLite enforces foreign keys only when the connection turns them on, so this failure also
  // proves that the store's connection does.
  auto orphan = st_->UpsertTurn(MakeTurn("t9", "no-session", "0", 1));
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().Text().find("FOREIGN KEY constraint failed"), std::string::npos);

  auto missing = st_->Turn("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 404);
  EXPECT_EQ(missing.error().code(), "TURN_NOT_FOUND");
  EXPECT_EQ(missing.error().message(), "turn not found");
}

// Turn c goes in before its parent a, so a parent id need not name a stored turn.
TEST_F(TurnsTest, TurnsInCreationThenIDOrder) {
  // Inserted out of order; "b" and "a" share a creation time.
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("c", "s1", "a", 300)));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("b", "s1", "0", 200)));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("a", "s1", "0", 200)));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("z", "s1", "0", 100)));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("x", "s2", "0", 150)));
  // The answer holds a nested block with a null field. The comparison below covers the whole
  // answer, so such content has to survive encoding and decoding unchanged.
  model::Answer ans = MakeAnswer(250);
  ans.Blocks.push_back(json{{"type", "web_search_tool_result"},
                            {"tool_use_id", "t"},
                            {"content", json::array({{{"url", "u"}, {"page_age", nullptr}}})}});
  ASSERT_TRUE(st_->PutAnswer("a", "pending", ans));

  auto turns = st_->Turns("s1");
  ASSERT_TRUE(turns) << turns.error().Text();
  std::vector<std::string> ids;
  for (const auto& t : *turns) {
    ids.push_back(t.ID);
    EXPECT_EQ(t.SessionID, "s1");
  }
  // Times are z=100, a=200, b=200 and c=300, and the tie at 200 is settled by id. Turn x of s2 has
  // time 150 and would show up between z and a if sessions were mixed.
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "b", "c"}));
  ASSERT_TRUE((*turns)[1].Answer.has_value());
  EXPECT_EQ(*(*turns)[1].Answer, ans);
  EXPECT_FALSE((*turns)[2].Answer.has_value());
  EXPECT_EQ((*turns)[3].ParentTurnID, "a");

  // A session that was never created gives an empty list, not an error, unlike Turn with an
  // unknown id.
  EXPECT_TRUE(st_->Turns("empty-session").value().empty());
}

// A row that does not decode withholds the whole list, naming the turn.
TEST_F(TurnsTest, UndecodableRowsFailWithNamedErrors) {
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("good", "s1", "0", 1)));
  struct Case {
    const char* name;
    const char* qJSON;        // for turn "bad"
    // With nullptr no answer row is inserted, so the failure comes from the question. The cases
    // that set it use a valid question, so that decoding gets as far as the answer.
    const char* aJSON;        // answer of "bad", or nullptr
    const char* turnsPrefix;  // error of Turns
    const char* turnPrefix;   // error of Turn("bad"): the decoder's own
  };
  const Case cases[] = {
      {"question not JSON", "not json", nullptr, "decode q bad: invalid JSON: ", "invalid JSON: "},
      {"question of wrong shape", R"({"text":7})", nullptr,
       "decode q bad: q.text: want string, got number", "q.text: want string"},
      {"answer not JSON", R"({"text":"ok"})", "{",
       "decode answer bad: invalid JSON: ", "invalid JSON: "},
      {"answer with a bad block", R"({"text":"ok"})", R"({"status":"done","blocks":[1]})",
       "decode answer bad: answer.blocks[0]: want object, got number", "answer.blocks[0]"},
  };
  for (const auto& c : cases) {
    // Answers refer to turns by foreign key, so the answer of the previous case is deleted before
    // its turn.
    Raw("delete from answers where turn_id='bad'");
    Raw("delete from turns where id='bad'");
    Raw("insert into turns(id,session_id,parent_turn_id,q_json,created_at) "
        "values('bad','s1','0',?,2)",
        {c.qJSON});
    if (c.aJSON) {
      Raw("insert into answers(turn_id,a_json,sync_state,created_at) values('bad',?,'local',3)",
          {c.aJSON});
    }
    auto turns = st_->Turns("s1");
    ASSERT_FALSE(turns) << c.name;
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with";
    // otherwise it returns npos.
    EXPECT_EQ(turns.error().Text().rfind(c.turnsPrefix, 0), 0u)
        << c.name << ": " << turns.error().Text();
    auto turn = st_->Turn("bad");
    ASSERT_FALSE(turn) << c.name;
    EXPECT_EQ(turn.error().Text().rfind(c.turnPrefix, 0), 0u)
        << c.name << ": " << turn.error().Text();
  }
  // Other sessions are not affected.
  EXPECT_TRUE(st_->Turns("s2"));
}

TEST_F(TurnsTest, PutAnswerKeepsOneRowAndTheFirstCreationTime) {
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("t1", "s1", "0", 1)));
  // The call succeeds and holds nullopt: a turn without an answer is not an error.
  EXPECT_EQ(st_->AnswerState("t1").value(), std::nullopt);

  ASSERT_TRUE(st_->PutAnswer("t1", "pending", MakeAnswer(1000, "one")));
  model::Answer second = MakeAnswer(2000, "two");
  second.Status = "aborted";
  ASSERT_TRUE(st_->PutAnswer("t1", "synced", second));

  EXPECT_EQ(Int("select count(*) from answers where turn_id='t1'"), 1);
  // The second answer was made with 2000, yet the column stays at 1000, while state and content
  // come from the later call.
  EXPECT_EQ(Int("select created_at from answers where turn_id='t1'"), 1000);
  EXPECT_EQ(st_->AnswerState("t1").value(), std::optional<std::string>("synced"));
  EXPECT_EQ(st_->Turn("t1")->Answer, second);

  ASSERT_TRUE(st_->SetAnswerSync("t1", "pending"));
  EXPECT_EQ(st_->AnswerState("t1").value(), std::optional<std::string>("pending"));
  // Setting the state of an answer that does not exist succeeds without effect, whereas PutAnswer
  // for an unknown turn fails.
  EXPECT_TRUE(st_->SetAnswerSync("no-answer", "synced"));

  auto orphan = st_->PutAnswer("no-turn", "local", MakeAnswer(1));
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().Text().find("FOREIGN KEY constraint failed"), std::string::npos);
}

TEST_F(TurnsTest, HasPending) {
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("t1", "s1", "0", 1)));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("t2", "s1", "t1", 2)));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("u1", "s2", "0", 1)));
  ASSERT_TRUE(st_->PutAnswer("u1", "pending", MakeAnswer(1)));  // other session
  struct Step {
    const char* turn;
    const char* state;  // nullptr: no change
    bool want;
  };
  // The steps build on each other: each state replaces the turn's previous one, and t1 stays
  // synced from the second step on. Both "pending" and "local" count as pending, and syncing t2
  // again clears the result.
  const Step steps[] = {
      {nullptr, nullptr, false},  // no answers at all
      {"t1", "synced", false},   {"t2", "synced", false}, {"t2", "pending", true},
      {"t2", "local", true},     {"t2", "synced", false},
  };
  for (const auto& s : steps) {
    if (s.turn) {
      ASSERT_TRUE(st_->PutAnswer(s.turn, s.state, MakeAnswer(5)));
    }
    auto got = st_->HasPending("s1");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, s.want) << (s.turn ? s.turn : "-") << " " << (s.state ? s.state : "-");
  }
}

TEST_F(TurnsTest, SelectionsOneChildPerParent) {
  ASSERT_TRUE(st_->SetSelection("s1", "0", "a"));
  // A second choice under the same parent replaces the first, so "0" leads to b. The key includes
  // the session: s2 has its own entry for "0".
  ASSERT_TRUE(st_->SetSelection("s1", "0", "b"));
  ASSERT_TRUE(st_->SetSelection("s1", "b", "c"));
  ASSERT_TRUE(st_->SetSelection("s2", "0", "x"));
  EXPECT_EQ(st_->Selections("s1").value(),
            (std::map<std::string, std::string>{{"0", "b"}, {"b", "c"}}));
  EXPECT_EQ(st_->Selections("s2").value(), (std::map<std::string, std::string>{{"0", "x"}}));
  EXPECT_TRUE(st_->Selections("none").value().empty());
}

TEST_F(TurnsTest, LocalOutput) {
  auto none = st_->LocalOutput("t1");
  EXPECT_FALSE(none.found);
  EXPECT_TRUE(none.blocks.empty());

  std::vector<model::Block> blocks = {
      json{{"type", "thinking"}, {"thinking", "x"}, {"signature", "s"}, {"vendor_extra", {1, 2}}},
      json{{"type", "text"}, {"text", "partial"}}};
  // No turn t1 is inserted in this test, so local output can be stored without a turn row.
  ASSERT_TRUE(st_->PutLocalOutput("t1", "s1", blocks, "preempted"));
  auto got = st_->LocalOutput("t1");
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.blocks, blocks);
  EXPECT_EQ(got.reason, "preempted");
  int64_t created = Int("select created_at from local_output where turn_id='t1'");
  EXPECT_GT(created, 0);

  // Sets a time the clock cannot produce, so reading 7 after the next write proves that the row
  // kept its creation time.
  Raw("update local_output set created_at=7 where turn_id='t1'");
  ASSERT_TRUE(st_->PutLocalOutput("t1", "s1", {blocks[1]}, "other"));
  got = st_->LocalOutput("t1");
  EXPECT_EQ(got.blocks, std::vector<model::Block>{blocks[1]});
  EXPECT_EQ(got.reason, "other");
  EXPECT_EQ(Int("select created_at from local_output where turn_id='t1'"), 7);

  ASSERT_TRUE(st_->PutLocalOutput("t2", "s1", {}, "preempted"));
  ASSERT_TRUE(st_->PutLocalOutput("t3", "s2", blocks, "preempted"));
  // These inserts name no columns, so they depend on the table's column count and order. The first
  // value is broken JSON; the second parses but is an object where a list is expected.
  Raw("insert into local_output values('t4', 's1', '{broken', 'preempted', 1)");
  Raw("insert into local_output values('t5', 's1', '{\"not\":\"a list\"}', 'preempted', 1)");

  // Damaged rows read as found with no blocks.
  for (const char* id : {"t4", "t5"}) {
    auto damaged = st_->LocalOutput(id);
    EXPECT_TRUE(damaged.found) << id;
    EXPECT_TRUE(damaged.blocks.empty()) << id;
    EXPECT_EQ(damaged.reason, "preempted");
  }

  auto all = st_->LocalOutputs("s1");
  ASSERT_TRUE(all) << all.error().Text();
  // Unlike Turns, one damaged row does not withhold the rest: t4 and t5 are listed with no blocks.
  // t3 belongs to s2 and is left out.
  EXPECT_EQ(*all, (std::map<std::string, std::vector<model::Block>>{
                      {"t1", {blocks[1]}}, {"t2", {}}, {"t4", {}}, {"t5", {}}}));
  EXPECT_EQ(Int("select count(*) from local_output where turn_id='t2' and blocks_json='[]'"), 1);
}

}  // namespace
}  // namespace store
