// How a push settles answers that the service holds differently: an
// "AnswerExists" refusal is settled by the service's copy, and the answers
// of a session another device took over end as local output. The turns and
// answers are stored directly and one pass settles them, on the
// replication components alone (ReplicationFixture), against the fake
// service and the real tessiv-sync behind its relay.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/replication_fixture.h"
#include "core/model/id.h"
#include "testsupport/fake_sync.h"
#include "testsupport/sync_backend.h"

namespace chatsvr {
namespace {

using nlohmann::json;
using testsupport::SyncBackend;

class SettleTest : public ReplicationFixture, public testing::WithParamInterface<SyncBackend> {
 protected:
  void SetUp() override {
    StartSyncService(GetParam());
    phone = svc.AddDevice("Phone");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Pair());
  }
  std::string State(const std::string& tid) {
    return db().AnswerState(tid).value_or(std::nullopt).value_or("none");
  }
  // A session synced and owned by this device, with one answered turn,
  // written in the order of a send and its generation: the session marked
  // synced with a create record, the turn stored and handed to the Outbox,
  // then the answer stored and handed to it; the pushes are done.
  std::pair<std::string, std::string> SyncedSession() {
    auto s = replica().sessions().Create("");
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    if (!s) return {};
    const std::string sid = s->ID;
    EXPECT_TRUE(replica().journal().RecordCreate(sid));
    EXPECT_TRUE(db().SetSessionSynced(sid, db().KV("server_id").value_or("")));
    model::Turn t;
    t.ID = model::NewID();
    t.SessionID = sid;
    t.ParentTurnID = model::kRootParentID;
    t.Q.Text = "first";
    t.CreatedAt = model::NowMS();
    EXPECT_TRUE(db().AddTurn(t));
    replica().replicator().TurnStored(*db().Session(sid), t);
    Idle();
    model::Answer a;
    a.Status = "done";
    a.CreatedAt = model::NowMS();
    a.Blocks.push_back({{"type", "text"}, {"text", "ok"}});
    EXPECT_EQ(db().PutAnswerBySession(t.ID, a).value_or(""), "pending");
    replica().replicator().AnswerStored(sid, t.ID, a);
    Idle();
    EXPECT_EQ(db().Session(sid)->SyncState, "synced");
    EXPECT_EQ(State(t.ID), "synced");
    return {sid, t.ID};
  }
  json Act(const std::string& device, const std::string& action, const json& req) {
    json r = svc.Act(device, action, req);
    EXPECT_TRUE(r.value("success", false)) << action << ": " << r;
    return r;
  }

  std::string phone;
};

// A lost reply of an answer push meets "AnswerExists" on the retry; a
// take-over elsewhere may also have closed the turn differently.
TEST_P(SettleTest, AnswerExistsIsSettledByTheServicesCopy) {
  auto answer = [](const char* status, const char* text, int64_t at) {
    model::Answer a;
    a.Status = status;
    a.CreatedAt = at;
    if (*text) a.Blocks.push_back({{"type", "text"}, {"text", text}});
    return a;
  };
  struct Row {
    const char* name;
    model::Answer ours, theirs;
    const char* wantAnswer;  // text of the stored answer ("" = none)
    bool wantOutput;         // ours kept as local output
    bool wantFork;           // ours pushed as a new version of the turn
  };
  std::vector<Row> rows = {
      {"another answer won", answer("done", "ours", 1000), answer("done", "theirs", 2000), "theirs", true, false},
      {"a real answer goes on beside their aborted one", answer("done", "ours", 1000), answer("aborted", "", 2000), "",
       false, true},
      {"our empty aborted answer yields", answer("aborted", "", 1000), answer("done", "theirs", 2000), "theirs", false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [sid, first] = SyncedSession();
    model::Turn t;
    t.ID = model::NewID();
    t.SessionID = sid;
    t.ParentTurnID = first;
    t.Q.Text = "q";
    t.CreatedAt = model::NowMS();
    ASSERT_TRUE(db().AddTurn(t));
    ASSERT_TRUE(db().PutAnswer(t.ID, "pending", row.ours));
    // On the service the turn arrived, another device took the session,
    // answered it, and handed it back.
    Act(deviceID(), "sessions.turn.append", {{"sessionId", sid}, {"turn", model::ToJSON(t)}});
    Act(phone, "sessions.claim", {{"sessionId", sid}, {"force", true}});
    Act(phone, "sessions.turn.answer", {{"sessionId", sid}, {"turnId", t.ID}, {"answer", model::ToJSON(row.theirs)}});
    Act(deviceID(), "sessions.claim", {{"sessionId", sid}, {"force", true}});
    Pass();
    auto stored = db().Turn(t.ID);
    ASSERT_TRUE(stored && stored->Answer);
    const std::string text = stored->Answer->Blocks.empty() ? "" : stored->Answer->Blocks[0].value("text", "");
    EXPECT_EQ(text, row.wantAnswer);
    EXPECT_EQ(State(t.ID), "synced");
    auto out = db().LocalOutput(t.ID);
    EXPECT_EQ(out.found, row.wantOutput);
    if (row.wantOutput) {
      EXPECT_EQ(out.reason, "preempted");
      EXPECT_EQ(out.blocks[0]["text"], "ours");
    }
    // The fork: a sibling with the same question, our answer, on both sides
    // and shown in the turn's place.
    std::string fork;
    const auto all = db().Turns(sid).value();
    for (const model::Turn& o : all) {
      if (o.ID != t.ID && o.ParentTurnID == first) fork = o.ID;
    }
    EXPECT_EQ(!fork.empty(), row.wantFork);
    if (!fork.empty()) {
      auto f = db().Turn(fork);
      ASSERT_TRUE(f && f->Answer);
      EXPECT_EQ(f->Q.Text, "q");
      EXPECT_EQ(f->Answer->Blocks[0]["text"], "ours");
      EXPECT_EQ(State(fork), "synced");
      EXPECT_EQ(RemoteTurn(sid, fork)["answer"]["blocks"][0]["text"], "ours");
      EXPECT_EQ(db().Selections(sid).value()[first], fork);
    }
  }
}

// Answers this device could not push before another device took the
// session over end as local output beside the service's copy, so nothing
// stays pending for good and the shared history is the service's.
TEST_P(SettleTest, UnpushedAnswersInASessionTakenOverBecomeLocalOutput) {
  struct Row {
    const char* name;
    bool onService;        // the turn reached the service (and was closed there)
  };
  for (const Row& row : {Row{"the turn never reached the service", false},
                         Row{"the other device closed the turn", true}}) {
    SCOPED_TRACE(row.name);
    auto [sid, first] = SyncedSession();
    model::Turn t;
    t.ID = model::NewID();
    t.SessionID = sid;
    t.ParentTurnID = first;
    t.Q.Text = "sent just before the take-over";
    t.CreatedAt = model::NowMS();
    ASSERT_TRUE(db().AddTurn(t));
    model::Answer ours;
    ours.Status = "done";
    ours.CreatedAt = model::NowMS();
    ours.Blocks.push_back({{"type", "text"}, {"text", "ours"}});
    ASSERT_TRUE(db().PutAnswer(t.ID, "pending", ours));
    if (row.onService) {
      Act(deviceID(), "sessions.turn.append", {{"sessionId", sid}, {"turn", model::ToJSON(t)}});
    }
    Act(phone, "sessions.claim", {{"sessionId", sid}, {"force", true}});
    if (row.onService) {
      model::Answer aborted;
      aborted.Status = "aborted";
      aborted.CreatedAt = model::NowMS();
      Act(phone, "sessions.turn.answer", {{"sessionId", sid}, {"turnId", t.ID}, {"answer", model::ToJSON(aborted)}});
    }
    ASSERT_TRUE(db().SetSessionOwner(sid, phone));
    Pass();
    auto out = db().LocalOutput(t.ID);
    ASSERT_TRUE(out.found);
    EXPECT_EQ(out.blocks[0]["text"], "ours");
    auto stored = db().Turn(t.ID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Answer.has_value(), row.onService);
    if (row.onService) {
      EXPECT_EQ(stored->Answer->Status, "aborted");
    }
    EXPECT_FALSE(db().HasPending(sid).value());
    EXPECT_EQ(RemoteTurn(sid, t.ID).is_object(), row.onService);
  }
}

INSTANTIATE_TEST_SUITE_P(, SettleTest, testing::Values(SyncBackend::kFake, SyncBackend::kService),
                         testsupport::SyncBackendName);

}  // namespace
}  // namespace chatsvr
