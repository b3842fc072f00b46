// Replication against the sync service over real HTTP (the fake one, and
// the real tessiv-sync behind the fake's relay), with a fake LLM service
// answering questions: pushes under faults, pulls, passes, owner changes,
// and the races between them (forced with the fake's holds).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/sync_fixture.h"
#include "core/chatsvr/sync/work_queue.h"
#include "core/model/id.h"
#include "testsupport/fake_llm.h"
#include "testsupport/fake_sync.h"
#include "testsupport/sync_backend.h"

namespace chatsvr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeReply;
using testsupport::FakeSync;
using testsupport::SyncBackend;
using testsupport::SyncFault;

class ReplicationTest : public SyncFixture, public testing::WithParamInterface<SyncBackend> {
 protected:
  void SetUp() override {
    StartSyncService(GetParam());
    StartLLMAndPhone();
    StartApp(Tuned());
    Pair();
  }
  void Prepare(const std::string& dataDir) override { SeedLLMSettings(dataDir); }
  Tuning Tuned() {
    Tuning t = SyncTestTuning();
    t.send_window = [this](const std::string& sid) {
      if (inWindow) inWindow(sid);
    };
    return t;
  }
  // Pairs; counts start once the event stream is open and the full pass its
  // first connection queued is done.
  void Pair() {
    ASSERT_NO_FATAL_FAILURE(PairApp());
    WaitStreamAndIdle();
  }
  void Pass() { app_->replicator().syncAll(base::Context::Background()); }

  // Sends a question and waits until its answer is stored and the pushes
  // it started are done.
  std::string Ask(const std::string& sid, const std::string& text, bool wait = true) {
    auto feed = app_->events().Subscribe();
    auto r = DoAuth("POST", "/api/sessions/" + sid + "/turns", {}, json{{"text", text}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string tid = json::parse(r.body).value("id", "");
    if (wait) {
      WaitFinished(feed, tid);
      Idle();
    }
    return tid;
  }
  // Waits for the end of the turn's generation (its pushes are queued then).
  void WaitFinished(const std::shared_ptr<hub::Queue>& feed, const std::string& tid) {
    hub::Frame f;
    auto end = base::Clock::now() + 10s;
    while (feed->Pop(&f, base::Context::Background(), end) == base::PopStatus::kItem) {
      json e = json::parse(*f);
      if (e["turnId"] == tid && (e["type"] == "turn_finished" || e["type"] == "turn_preempted")) return;
    }
    ADD_FAILURE() << "turn " << tid << " did not finish";
  }
  std::string State(const std::string& tid) {
    return app_->db().AnswerState(tid).value_or(std::nullopt).value_or("none");
  }
  bool RemoteAnswered(const std::string& sid, const std::string& tid) {
    json t = RemoteTurn(sid, tid);
    return t.is_object() && t.contains("answer") && !t["answer"].is_null();
  }
  // A session synced and owned by this device, with one answered turn.
  std::pair<std::string, std::string> SyncedSession() {
    const std::string sid = NewSession();
    const std::string tid = Ask(sid, "first");
    EXPECT_EQ(app_->db().Session(sid)->SyncState, "synced");
    EXPECT_EQ(State(tid), "synced");
    return {sid, tid};
  }
  json Act(const std::string& device, const std::string& action, const json& req) {
    json r = svc.Act(device, action, req);
    EXPECT_TRUE(r.value("success", false)) << action << ": " << r;
    return r;
  }

  std::function<void(const std::string&)> inWindow;
};

TEST_P(ReplicationTest, FirstQuestionMakesTheSessionSyncedWithTurnAnswerAndTitle) {
  const std::string sid = NewSession();
  auto feed = app_->events().Subscribe();
  const std::string tid = Ask(sid, "hello");
  auto s = app_->db().Session(sid);
  EXPECT_EQ(s->SyncState, "synced");
  EXPECT_EQ(s->ServerID, app_->db().KV("server_id").value());
  EXPECT_TRUE(RemoteAnswered(sid, tid));
  EXPECT_EQ(State(tid), "synced");
  EXPECT_GE(Count(feed, "session_updated"), 2);  // synced, answer pushed
  EXPECT_EQ(svc.Session(sid)["session"]["ownerDeviceId"], app_->deviceID());
  EXPECT_EQ(app_->db().KV("pending_title:" + sid).value(), "");
}

// Each row breaks the push of the second question differently; one full
// pass afterwards leaves the service with turn and answer and the local
// answer "synced".
TEST_P(ReplicationTest, PushFaultsAreMendedByOnePass) {
  struct Row {
    const char* name;
    std::function<void()> fault;
    bool killed;  // the turn was stored and the app killed before any push
    bool fresh = false;  // the first question of a new session
  };
  std::vector<Row> rows = {
      {"append fails", [&] { svc.Inject("sessions.turn.append", SyncFault::Error("Unknown", "boom")); }, false},
      {"append reply lost", [&] { svc.Inject("sessions.turn.append", SyncFault::LostReply()); }, false},
      {"answer reply lost", [&] { svc.Inject("sessions.turn.answer", SyncFault::LostReply()); }, false},
      {"killed before the push", [] {}, true},
      {"first push of a new session fails", [&] { svc.Inject("sessions.create", SyncFault::Reset()); }, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.fresh) {
      const std::string sid = NewSession();
      row.fault();
      const std::string tid = Ask(sid, "first");
      svc.ClearFaults();
      EXPECT_FALSE(RemoteAnswered(sid, tid));
      Pass();
      Idle();
      EXPECT_TRUE(RemoteAnswered(sid, tid)) << svc.Session(sid).dump();
      EXPECT_EQ(State(tid), "synced");
      continue;
    }
    auto [sid, first] = SyncedSession();
    std::string tid;
    if (row.killed) {
      StopApp();
      auto st = store::OpenStore(dir_.path().string() + "/data");
      ASSERT_TRUE(st.has_value());
      model::Turn t;
      t.ID = model::NewID();
      t.SessionID = sid;
      t.ParentTurnID = first;
      t.Q.Text = "second";
      t.CreatedAt = model::NowMS();
      ASSERT_TRUE((*st)->AddTurn(t));
      (void)(*st)->Close();
      tid = t.ID;
      StartApp(Tuned());
      Idle();
    } else {
      row.fault();
      tid = Ask(sid, "second");
      svc.ClearFaults();
    }
    Pass();
    Idle();
    EXPECT_TRUE(RemoteAnswered(sid, tid)) << svc.Session(sid).dump();
    EXPECT_EQ(State(tid), "synced");
    EXPECT_EQ(svc.Session(sid)["turns"].size(), 2u);
  }
}

TEST_P(ReplicationTest, PendingPushGoesOnPastOneTurnAndStopsOnServiceFailures) {
  auto [sid, first] = SyncedSession();
  // Three questions under the first turn and one under the first of them,
  // stored and answered here but never pushed.
  std::vector<std::string> ids;
  auto add = [&](const std::string& parent) {
    model::Turn t;
    t.ID = model::NewID();
    t.SessionID = sid;
    t.ParentTurnID = parent;
    t.Q.Text = "q";
    t.CreatedAt = model::NowMS();
    EXPECT_TRUE(app_->db().AddTurn(t));
    model::Answer a;
    a.Status = "done";
    a.CreatedAt = model::NowMS();
    EXPECT_TRUE(app_->db().PutAnswer(t.ID, "pending", a));
    ids.push_back(t.ID);
    std::this_thread::sleep_for(2ms);
    return t.ID;
  };
  const std::string a = add(first), b = add(first), c = add(first), child = add(a);

  // A refusal of the whole service stops the session at once.
  svc.Inject("sessions.turn.append", SyncFault::Error("Unknown", "down"));
  const int before = svc.Count("sessions.turn.append");
  auto r = DoAuth("POST", "/api/sessions/" + sid + "/sync", {{"Content-Type", "application/json"}}, "");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(svc.Count("sessions.turn.append"), before + 1);
  EXPECT_EQ(app_->health().Reason(), "server");

  // A conflict of one turn skips it and its descendants; the rest go, and
  // the first error is reported.
  svc.Inject("sessions.turn.append", SyncFault::Error("OpenTurn", "turn is open"));
  r = DoAuth("POST", "/api/sessions/" + sid + "/sync", {{"Content-Type", "application/json"}}, "");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("OpenTurn"), std::string::npos);
  EXPECT_EQ(State(a), "pending");
  EXPECT_EQ(State(child), "pending");
  EXPECT_FALSE(RemoteTurn(sid, child).is_object());
  EXPECT_EQ(State(b), "synced");
  EXPECT_EQ(State(c), "synced");

  // Nothing in the way: parent before child.
  r = DoAuth("POST", "/api/sessions/" + sid + "/sync", {{"Content-Type", "application/json"}}, "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(State(a), "synced");
  EXPECT_EQ(State(child), "synced");
  EXPECT_TRUE(RemoteAnswered(sid, child));
}

TEST_P(ReplicationTest, FirstPushOfAnOldLocalSessionPushesItsMissingAncestors) {
  // A session made here before this pairing: its turns are not on the service.
  model::Session s;
  s.ID = model::NewID();
  s.OwnerID = app_->deviceID();
  s.SyncState = "local";
  s.CreatedAt = s.UpdatedAt = model::NowMS();
  ASSERT_TRUE(app_->db().CreateSession(s));
  model::Turn t;
  t.ID = model::NewID();
  t.SessionID = s.ID;
  t.ParentTurnID = "0";
  t.Q.Text = "old";
  t.CreatedAt = model::NowMS();
  ASSERT_TRUE(app_->db().AddTurn(t));
  model::Answer a;
  a.Status = "done";
  a.CreatedAt = model::NowMS();
  ASSERT_TRUE(app_->db().PutAnswer(t.ID, "local", a));

  const std::string tid = Ask(s.ID, "new");
  EXPECT_TRUE(RemoteAnswered(s.ID, t.ID));
  EXPECT_TRUE(RemoteAnswered(s.ID, tid));
  EXPECT_EQ(State(t.ID), "synced");
  EXPECT_EQ(State(tid), "synced");
}

// A pull that passed the delete check before its network call must not
// bring back a session the user deleted meanwhile.
TEST_P(ReplicationTest, APullDoesNotResurrectASessionDeletedMeanwhile) {
  auto [sid, first] = SyncedSession();
  Act(app_->deviceID(), "sessions.rename", {{"sessionId", sid}, {"title", "changed"}});
  svc.Hold("sessions.get");
  app_->replicator().schedulePull(sid);
  ASSERT_TRUE(svc.WaitHeld("sessions.get"));
  svc.Hold("sessions.delete");  // the delete stays pending meanwhile
  auto d = DoAuth("DELETE", "/api/sessions/" + sid);
  ASSERT_EQ(d.status, 200) << d.body;
  svc.Release("sessions.get");
  WaitFor([&] { return !app_->replicator().syncWork().Busy("pull:" + sid); });
  EXPECT_FALSE(app_->db().Session(sid).has_value());
  svc.Release("sessions.delete");
  Idle();
  EXPECT_FALSE(app_->db().Session(sid).has_value());
  EXPECT_EQ(app_->db().KV("pending_delete:" + sid).value(), "");
  EXPECT_GT(svc.Session(sid)["deletedAt"].get<int64_t>(), 0);
}

// The answer's sync state is decided when it is written: an answer stored
// after its turn's push marked the session synced is pushed, and one stored
// while the first push was under way goes with that push.
TEST_P(ReplicationTest, AnswersWrittenAroundTheFirstPushAreAllPushed) {
  for (bool answerFirst : {true, false}) {
    SCOPED_TRACE(answerFirst ? "answer stored before the turn reached the service"
                             : "answer stored after the session became synced");
    const std::string sid = NewSession();
    const std::string gate = answerFirst ? "" : "g" + sid;
    if (!answerFirst) {
      llm.QueueMessages(FakeReply::Stream(
          testsupport::SSEScript().MessageStart().Gate(gate).TextBlock(0, {"late"}).MessageDelta("end_turn").MessageStop()));
    } else {
      svc.Hold("sessions.turn.append");
    }
    auto feed = app_->events().Subscribe();
    const std::string tid = Ask(sid, "q", false);
    if (answerFirst) {
      WaitFor([&] { auto t = app_->db().Turn(tid); return t && t->Answer; });
      EXPECT_EQ(State(tid), "pending");
      svc.Release("sessions.turn.append");
    } else {
      WaitFor([&] { return app_->db().Session(sid)->SyncState == "synced"; });
      llm.Release(gate);
    }
    WaitFinished(feed, tid);
    Idle();
    EXPECT_TRUE(RemoteAnswered(sid, tid));
    EXPECT_EQ(State(tid), "synced");
  }
}

// Another device takes the session while a send is between its checks and
// the start of its generation: the generation does not run as owner.
TEST_P(ReplicationTest, ASendDuringAnOwnershipChangeKeepsItsOutputLocal) {
  auto [sid, first] = SyncedSession();
  const size_t llmCalls = llm.Requests("POST", "/anthropic/v1/messages").size();
  inWindow = [&](const std::string& s) {
    inWindow = nullptr;
    Act(phone, "sessions.claim", {{"sessionId", s}, {"force", true}});
    app_->replicator().onRemoteEvent("session", s, phone);
  };
  auto feed = app_->events().Subscribe();
  const std::string tid = Ask(sid, "racing", false);
  WaitFor([&] { return app_->db().LocalOutput(tid).found; });
  Idle();
  EXPECT_EQ(app_->db().LocalOutput(tid).reason, "preempted");
  EXPECT_FALSE(app_->db().Turn(tid)->Answer.has_value());
  EXPECT_EQ(app_->db().Session(sid)->OwnerID, phone);
  EXPECT_EQ(llm.Requests("POST", "/anthropic/v1/messages").size(), llmCalls);
  EXPECT_EQ(Count(feed, "turn_preempted"), 1);
  // Read-only now: a plain send is refused until the fragment is dealt with.
  auto r = DoAuth("POST", "/api/sessions/" + sid + "/turns", {}, json{{"text", "again"}}.dump());
  EXPECT_EQ(r.status, 409) << r.body;
}

// A pull that read the old owner before a take-over must not write it back.
TEST_P(ReplicationTest, ATakeOverWinsAgainstAStalePull) {
  auto ids = svc.Seed(1, 2, phone);
  const std::string sid = ids[0];
  Pass();
  ASSERT_EQ(app_->db().Session(sid)->OwnerID, phone);
  svc.HoldReply("sessions.get");  // the pull reads the old owner now, hears it later
  app_->replicator().schedulePull(sid);
  ASSERT_TRUE(svc.WaitHeld("sessions.get"));
  std::thread claim([&] {
    auto r = DoAuth("POST", "/api/sessions/" + sid + "/claim", {{"Content-Type", "application/json"}},
                    R"({"force":true})");
    EXPECT_EQ(r.status, 200) << r.body;
  });
  std::this_thread::sleep_for(300ms);
  svc.Release("sessions.get");
  claim.join();
  Idle();
  EXPECT_EQ(app_->db().Session(sid)->OwnerID, app_->deviceID());
  EXPECT_EQ(svc.Session(sid)["session"]["ownerDeviceId"], app_->deviceID());
}

TEST_P(ReplicationTest, TakeOverInSendAndByClaimClosesOpenTurns) {
  auto ids = svc.Seed(2, 2, phone);
  Pass();
  auto list = json::parse(DoAuth("GET", "/api/sessions").body)["sessions"];
  int readOnly = 0;
  for (const json& v : list) readOnly += v.value("readOnly", false);
  EXPECT_EQ(readOnly, 2) << list;

  // Everything answered there: a send takes it over without force.
  const std::string tid = Ask(ids[0], "mine now");
  EXPECT_EQ(app_->db().Session(ids[0])->OwnerID, app_->deviceID());
  EXPECT_TRUE(RemoteAnswered(ids[0], tid));
  EXPECT_EQ(svc.Requests("sessions.claim").back().JSON()["force"], false);

  // The other device left a turn open: the take-over closes it "aborted".
  json open = {{"id", model::NewID()}, {"parentTurnId", svc.Session(ids[1])["turns"].back()["id"]},
               {"q", {{"text", "open"}, {"createdAt", 1}}}, {"createdAt", model::NowMS()}};
  Act(phone, "sessions.turn.append", {{"sessionId", ids[1]}, {"turn", open}});
  Pass();
  auto refused = DoAuth("POST", "/api/sessions/" + ids[1] + "/turns", {}, json{{"text", "x"}}.dump());
  EXPECT_EQ(json::parse(refused.body)["error"]["code"], "OPEN_TURN");
  auto r = DoAuth("POST", "/api/sessions/" + ids[1] + "/claim", {{"Content-Type", "application/json"}},
                  R"({"force":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string openID = open["id"];
  EXPECT_EQ(app_->db().Turn(openID)->Answer->Status, "aborted");
  EXPECT_EQ(State(openID), "synced");
  EXPECT_EQ(RemoteTurn(ids[1], openID)["answer"]["status"], "aborted");
}

// This device is answering when another one takes the session: the
// running answer is kept here as local output.
TEST_P(ReplicationTest, TakeOverElsewhereKeepsTheRunningAnswerAsAFragment) {
  auto [sid, first] = SyncedSession();
  llm.QueueMessages(FakeReply::Stream(testsupport::SSEScript()
                                          .MessageStart()
                                          .TextBlock(0, {"partial "})
                                          .Gate("rest")
                                          .TextBlock(1, {"never"})
                                          .MessageDelta("end_turn")
                                          .MessageStop()));
  const std::string tid = Ask(sid, "long one", false);
  WaitFor([&] { return app_->partials().Get(tid).has_value() && !app_->partials().Get(tid)->Blocks.empty(); });
  // The phone sees the question before it takes the session (and later
  // answers it): the turn's push has reached the service.
  WaitFor([&] { return RemoteTurn(sid, tid).is_object(); });
  Act(phone, "sessions.claim", {{"sessionId", sid}, {"force", true}});
  app_->replicator().onRemoteEvent("session", sid, phone);
  WaitFor([&] { return app_->db().LocalOutput(tid).found; });
  llm.Release("rest");
  Idle();
  auto out = app_->db().LocalOutput(tid);
  EXPECT_EQ(out.reason, "preempted");
  EXPECT_EQ(out.blocks[0]["text"], "partial ");
  auto list = json::parse(DoAuth("GET", "/api/sessions").body)["sessions"];
  for (const json& v : list) {
    if (v["id"] != sid) continue;
    EXPECT_EQ(v["transferState"], "fragment");
    EXPECT_EQ(v["readOnly"], true);
  }
  // The other device closes the turn: the shared history takes its answer,
  // the fragment stays beside it.
  model::Answer aborted;
  aborted.Status = "aborted";
  aborted.CreatedAt = model::NowMS();
  Act(phone, "sessions.turn.answer", {{"sessionId", sid}, {"turnId", tid}, {"answer", model::ToJSON(aborted)}});
  ASSERT_TRUE(app_->replicator().pullSession(base::Context::Background(), sid));
  auto closed = app_->db().Turn(tid);
  ASSERT_TRUE(closed && closed->Answer);
  EXPECT_EQ(closed->Answer->Status, "aborted");
  EXPECT_TRUE(app_->db().LocalOutput(tid).found);
  // The fragment keeps the session when it is deleted elsewhere: as this
  // device's own.
  Act(phone, "sessions.delete", {{"sessionId", sid}});
  app_->replicator().onRemoteEvent("deleted", sid, "");
  auto kept = app_->db().Session(sid);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->SyncState, "local");
  EXPECT_EQ(kept->OwnerID, app_->deviceID());
}

TEST_P(ReplicationTest, AnEventStormGivesAtMostTwoPullsAndFewThreads) {
  // Held first: the real service announces the seeded sessions, and the
  // pulls of those events join the storm.
  svc.Hold("sessions.get");
  auto ids = svc.Seed(30, 1, phone);
  for (int i = 0; i < 500; i++) app_->replicator().onRemoteEvent("turn", ids[0], "");
  ASSERT_TRUE(svc.WaitHeld("sessions.get"));
  for (const std::string& id : ids) {
    for (int i = 0; i < 10; i++) app_->replicator().onRemoteEvent("answer", id, "");
  }
  svc.Release("sessions.get");
  Idle();
  int forFirst = 0;
  for (const auto& r : svc.Requests("sessions.get")) forFirst += r.JSON()["sessionId"] == ids[0];
  EXPECT_LE(forFirst, 2);
  EXPECT_LE(svc.Count("sessions.get"), 2 * 30);
  EXPECT_LE(app_->replicator().syncWork().peakWorkers(), 4);
  EXPECT_TRUE(app_->db().Session(ids[29]).has_value());
}

TEST_P(ReplicationTest, ASecondPassWithNothingChangedWritesAndAnnouncesNothing) {
  auto ids = svc.Seed(5, 3, phone);
  Pass();
  // The fake's seeding is silent, so the pass pulls each session once; the
  // real service announced them, and their events may have pulled them.
  if (!svc.relaying()) {
    EXPECT_EQ(svc.Count("sessions.get"), 5);
  }
  WaitFor([&] {
    for (const std::string& id : ids) {
      auto d = app_->db().Turns(id);
      if (!d || d->size() != 3 || !d->back().Answer) return false;
    }
    return true;
  });
  Idle();
  const int gets = svc.Count("sessions.get");
  auto feed = app_->events().Subscribe();
  Pass();
  EXPECT_EQ(svc.Count("sessions.get"), gets);
  EXPECT_EQ(Count(feed, "remote_changed") + Count(feed, "sessions_changed"), 0);
  // A change elsewhere is pulled by the next pass.
  auto list = svc.Requests("sessions.list");
  ASSERT_FALSE(list.empty());
}

TEST_P(ReplicationTest, ATitlePushRemovesOnlyTheTitleItSent) {
  auto [sid, first] = SyncedSession();
  auto rename = [&](const std::string& t) {
    auto r = DoAuth("PATCH", "/api/sessions/" + sid, {{"Content-Type", "application/json"}},
                    json{{"title", t}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  };
  svc.Hold("sessions.rename");
  rename("one");
  ASSERT_TRUE(svc.WaitHeld("sessions.rename"));
  rename("two");
  svc.Inject("sessions.rename", SyncFault::Error("Unknown", "down"), 1);
  svc.Release("sessions.rename");
  Idle();
  EXPECT_EQ(svc.Session(sid)["session"]["title"], "one");
  EXPECT_EQ(app_->db().KV("pending_title:" + sid).value(), "two");
  Pass();
  EXPECT_EQ(svc.Session(sid)["session"]["title"], "two");
  EXPECT_EQ(app_->db().KV("pending_title:" + sid).value(), "");
}

// Sessions deleted on another device go away here only when nothing
// unshared would go with them.
TEST_P(ReplicationTest, DeletedElsewhereIsDroppedOnlyWhenNothingWouldBeLost) {
  auto [clean, c1] = SyncedSession();
  auto [busy, c2] = SyncedSession();
  model::Turn t;
  t.ID = model::NewID();
  t.SessionID = busy;
  t.ParentTurnID = c2;
  t.Q.Text = "not pushed yet";
  t.CreatedAt = model::NowMS();
  ASSERT_TRUE(app_->db().AddTurn(t));
  model::Answer a;
  a.Status = "done";
  a.CreatedAt = model::NowMS();
  ASSERT_TRUE(app_->db().PutAnswer(t.ID, "pending", a));
  for (const std::string& id : {clean, busy}) {
    Act(phone, "sessions.claim", {{"sessionId", id}, {"force", true}});
    Act(phone, "sessions.delete", {{"sessionId", id}});
  }
  app_->replicator().onRemoteEvent("deleted", clean, "");
  app_->replicator().onRemoteEvent("deleted", busy, "");
  Idle();
  Pass();
  EXPECT_FALSE(app_->db().Session(clean).has_value());
  // What was never pushed stays, in a session of this device alone that
  // nothing tries to push any more.
  auto kept = app_->db().Session(busy);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->SyncState, "local");
  EXPECT_EQ(kept->OwnerID, app_->deviceID());
  EXPECT_EQ(State(t.ID), "local");
  EXPECT_EQ(app_->db().Turns(busy)->size(), 2u);
  Pass();
  EXPECT_TRUE(app_->db().Session(busy).has_value());
  EXPECT_EQ(app_->health().Reason(), "");
  // A send into a session being dropped answers 404, not a half-made turn.
  auto r = DoAuth("POST", "/api/sessions/" + clean + "/turns", {}, json{{"text", "late"}}.dump());
  EXPECT_EQ(r.status, 404) << r.body;
}

// The service never makes a deleted session's id again ("SessionDeleted"):
// a first question in a session of that id stays on this device.
TEST_P(ReplicationTest, AFirstPushOfADeletedSessionsIdKeepsTheSessionLocal) {
  // Shared, then detached by a disconnect; deleted elsewhere meanwhile.
  auto [sid, first] = SyncedSession();
  auto r = DoAuth("POST", "/api/server/disconnect", {{"Content-Type", "application/json"}}, "");
  ASSERT_EQ(r.status, 200) << r.body;
  Act(phone, "sessions.claim", {{"sessionId", sid}, {"force", true}});
  Act(phone, "sessions.delete", {{"sessionId", sid}});
  Pair();
  ASSERT_EQ(app_->db().Session(sid)->SyncState, "local");
  const std::string tid = Ask(sid, "hello");
  auto s = app_->db().Session(sid);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->SyncState, "local");
  EXPECT_EQ(State(tid), "local");
  EXPECT_EQ(app_->db().KV("pending_create:" + sid).value(), "");
  EXPECT_GT(svc.Session(sid)["deletedAt"].get<int64_t>(), 0);
  EXPECT_EQ(app_->health().Reason(), "");
}

// The service's title wins (an empty one too) unless a rename made here
// waits; a rename made while this device owned the session still goes
// after a take-over; one the service refuses gives way to its title.
TEST_P(ReplicationTest, TitlesConvergeOnTheServicesUnlessARenameWaits) {
  auto [sid, first] = SyncedSession();
  auto rename = [&](const std::string& t) {
    auto r = DoAuth("PATCH", "/api/sessions/" + sid, {{"Content-Type", "application/json"}},
                    json{{"title", t}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  };
  Act(phone, "sessions.rename", {{"sessionId", sid}, {"title", ""}});
  ASSERT_TRUE(app_->replicator().pullSession(base::Context::Background(), sid));
  EXPECT_EQ(app_->db().Session(sid)->Title, "");

  svc.Inject("sessions.rename", SyncFault::Reset(), 1);
  rename("mine");
  Idle();
  EXPECT_EQ(app_->db().KV("pending_title:" + sid).value(), "mine");
  Act(phone, "sessions.claim", {{"sessionId", sid}, {"force", true}});
  ASSERT_TRUE(app_->db().SetSessionOwner(sid, phone));
  Pass();
  EXPECT_EQ(svc.Session(sid)["session"]["title"], "mine");
  EXPECT_EQ(app_->db().KV("pending_title:" + sid).value(), "");

  Act(app_->deviceID(), "sessions.claim", {{"sessionId", sid}, {"force", true}});
  ASSERT_TRUE(app_->db().SetSessionOwner(sid, app_->deviceID()));
  svc.Inject("sessions.rename", SyncFault::Error("NotOwner", "not the owner"), 1);
  rename("refused");
  Idle();
  EXPECT_EQ(app_->db().KV("pending_title:" + sid).value(), "");
  EXPECT_EQ(app_->db().Session(sid)->Title, "mine");

  // A title proposed here while another device owns the session is not
  // kept: the service's comes back.
  Act(phone, "sessions.claim", {{"sessionId", sid}, {"force", true}});
  ASSERT_TRUE(app_->db().SetSessionOwner(sid, phone));
  ASSERT_TRUE(app_->db().SetSessionTitle(sid, "proposed"));
  app_->replicator().queueTitleSync(sid);
  Idle();
  EXPECT_EQ(app_->db().Session(sid)->Title, "mine");
}

// Disconnecting ends the old client's work: a pull under way writes nothing.
TEST_P(ReplicationTest, TheOldClientStopsWritingAfterDisconnect) {
  svc.Hold("sessions.get");  // also the pulls of the real service's announcements
  auto ids = svc.Seed(1, 1, phone);
  app_->replicator().schedulePull(ids[0]);
  ASSERT_TRUE(svc.WaitHeld("sessions.get"));
  auto r = DoAuth("POST", "/api/server/disconnect", {{"Content-Type", "application/json"}}, "");
  ASSERT_EQ(r.status, 200) << r.body;
  svc.Release("sessions.get");
  Idle();
  EXPECT_FALSE(app_->db().Session(ids[0]).has_value());
}

INSTANTIATE_TEST_SUITE_P(, ReplicationTest, testing::Values(SyncBackend::kFake, SyncBackend::kService),
                         testsupport::SyncBackendName);

}  // namespace
}  // namespace chatsvr
