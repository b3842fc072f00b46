// The push of an imported session while paired, against the sync service
// over real HTTP (the fake one, and the real one behind the fake's relay): a whole push, a push cut off part-way and finished
// by the next full pass, an ownership conflict; and an attachment sent with
// a question, which an import must not take from that question's session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/sync_fixture.h"
#include "core/chatsvr/sync/work_queue.h"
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

json Msg(std::string id, std::string role, json parent, json extra = json::object()) {
  json m = {{"id", id}, {"role", role}, {"parentId", parent}, {"createdAt", 1000}};
  m.update(extra);
  return m;
}

// A conversation of n answered questions in a chain, with a second reply
// to the first question and an unanswered question at the end: n + 2 turns,
// n + 1 answers.
json Conversation(int n) {
  json msgs = json::array();
  json parent = nullptr;
  for (int i = 0; i < n; ++i) {
    const std::string u = "u" + std::to_string(i), a = "a" + std::to_string(i);
    msgs.push_back(Msg(u, "user", parent, {{"content", "question " + std::to_string(i)}}));
    msgs.push_back(Msg(a, "assistant", u,
                       {{"blocks", {{{"type", "text"}, {"text", "answer " + std::to_string(i)}}}},
                        {"status", "done"}}));
    parent = a;
  }
  msgs.push_back(Msg("retry", "assistant", "u0", {{"status", "stopped"}}));
  msgs.push_back(Msg("open", "user", parent, {{"content", "never answered"}}));
  return {{"title", "Imported"}, {"messages", msgs}};
}

class ImportPushTest : public SyncFixture, public testing::WithParamInterface<SyncBackend> {
 protected:
  void SetUp() override {
    StartSyncService(GetParam());
    StartLLMAndPhone();
    StartApp(SyncTestTuning());
    ASSERT_NO_FATAL_FAILURE(PairApp());
    Idle();
  }
  void Prepare(const std::string& dataDir) override { SeedLLMSettings(dataDir); }

  json Import(const json& doc) {
    auto r = DoAuth("POST", "/api/sessions/import", {{"Content-Type", "application/json"}},
                    doc.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Every local answer of the session has sync state want, and the service
  // holds every answered local turn (and, with open, every unanswered one)
  // once, with the same answer presence.
  void ExpectMirrored(const std::string& sid, const std::string& want, bool open = true) {
    auto turns = app_->db().Turns(sid);
    ASSERT_TRUE(turns);
    json remote = svc.Session(sid);
    ASSERT_TRUE(remote.is_object());
    std::map<std::string, bool> there;
    for (const json& t : remote["turns"]) {
      EXPECT_FALSE(there.contains(t["id"])) << "turn " << t["id"] << " twice on the service";
      there[t["id"]] = t.contains("answer") && !t["answer"].is_null();
    }
    size_t expected = 0;
    for (const model::Turn& t : *turns) {
      if (!open && !t.Answer) continue;
      ++expected;
      ASSERT_TRUE(there.contains(t.ID)) << "turn " << t.Q.Text << " missing on the service";
      EXPECT_EQ(there[t.ID], t.Answer.has_value()) << t.Q.Text;
      if (t.Answer) {
        EXPECT_EQ(app_->db().AnswerState(t.ID).value_or(std::nullopt).value_or(""), want)
            << t.Q.Text;
      }
    }
    if (open) {
      EXPECT_EQ(there.size(), expected);
    }
  }
};

TEST_P(ImportPushTest, PairedImportPushesSessionTurnsAndAnswers) {
  auto feed = app_->events().Subscribe();
  json out = Import(Conversation(3));
  EXPECT_EQ(out["synced"], true);
  EXPECT_FALSE(out.contains("warning")) << out;
  EXPECT_EQ(out["session"]["syncState"], "synced");
  const std::string sid = out["session"]["id"];
  auto s = app_->db().Session(sid);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SyncState, "synced");
  EXPECT_EQ(s->ServerID, app_->db().KV("server_id").value());
  EXPECT_EQ(svc.Session(sid)["session"]["ownerDeviceId"], app_->deviceID());
  ExpectMirrored(sid, "synced");
  EXPECT_EQ(svc.Count("sessions.turn.append"), 5);
  EXPECT_EQ(svc.Count("sessions.turn.answer"), 4);
  EXPECT_FALSE(*app_->db().HasPending(sid));

  // A pass afterwards finds nothing left to push.
  app_->replicator().syncAll(base::Context::Background());
  Idle();
  EXPECT_EQ(svc.Count("sessions.turn.append"), 5);
  EXPECT_EQ(svc.Count("sessions.turn.answer"), 4);
}

// Each row cuts the push at one request; the import answers with a warning,
// leaves the session synced with the rest pending, and one full pass
// completes it without sending anything twice.
TEST_P(ImportPushTest, ACutPushIsFinishedByTheNextPass) {
  struct Row {
    const char* name;
    const char* action;
    int nth;  // 1-based call of action that fails
    SyncFault fault;
  };
  const std::vector<Row> rows = {
      {"connection reset on the 4th append", "sessions.turn.append", 4, SyncFault::Reset()},
      {"reply of the 3rd append lost", "sessions.turn.append", 3, SyncFault::LostReply()},
      {"reply of the 2nd answer lost", "sessions.turn.answer", 2, SyncFault::LostReply()},
      {"service error on the 1st answer", "sessions.turn.answer", 1,
       SyncFault::Error("Internal", "boom", 500)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.nth > 1) svc.Inject(row.action, SyncFault::Delay(0), row.nth - 1);
    svc.Inject(row.action, row.fault);
    json out = Import(Conversation(6));
    svc.ClearFaults();
    EXPECT_EQ(out["synced"], false);
    EXPECT_FALSE(out.value("warning", "").empty()) << out;
    const std::string sid = out["session"]["id"];
    // The service has the session: it is synced here, the rest waits.
    EXPECT_EQ(out["session"]["syncState"], "synced");
    EXPECT_EQ(app_->db().Session(sid)->SyncState, "synced");
    EXPECT_TRUE(*app_->db().HasPending(sid));

    app_->replicator().syncAll(base::Context::Background());
    Idle();
    // The pending push carries answered turns and the question that was
    // never answered.
    ExpectMirrored(sid, "synced");
    EXPECT_FALSE(*app_->db().HasPending(sid));
  }
}

TEST_P(ImportPushTest, AnOwnershipConflictLeavesTheSessionLocalAndUnpushed) {
  // The service answers the create with a session of another device.
  const json taken = {{"success", true},
                      {"data",
                       {{"session",
                         {{"id", "x"}, {"title", "t"}, {"ownerDeviceId", phone},
                          {"createdAt", 1}, {"updatedAt", 1}}}}}};
  svc.Inject("sessions.create", SyncFault::Raw(200, "application/json", taken.dump()));
  json out = Import(Conversation(2));
  EXPECT_EQ(out["synced"], false);
  EXPECT_NE(out.value("warning", "").find("owned by another device"), std::string::npos) << out;
  EXPECT_EQ(out["session"]["syncState"], "local");
  const std::string sid = out["session"]["id"];
  auto turns = app_->db().Turns(sid);
  ASSERT_TRUE(turns);
  EXPECT_EQ(turns->size(), 4u);  // the import itself stays whole
  for (const model::Turn& t : *turns) {
    if (t.Answer) {
      EXPECT_EQ(*app_->db().AnswerState(t.ID).value(), "local");
    }
  }
  app_->replicator().syncAll(base::Context::Background());
  Idle();
  EXPECT_EQ(svc.Count("sessions.turn.append"), 0);
  EXPECT_EQ(svc.Count("sessions.turn.answer"), 0);
  EXPECT_EQ(app_->db().Session(sid)->SyncState, "local");
}

// An attachment uploaded without a session and then sent with a question
// belongs to that question's session; an import naming it gets a record of
// its own and leaves the question's attachment where it is.
TEST_P(ImportPushTest, AnAttachmentSentWithAQuestionIsNotAdoptedByAnImport) {
  const std::string boundary = "b0undary";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\nnotes\r\n--" + boundary + "--\r\n";
  auto up = DoAuth("POST", "/api/attachments",
                   {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, form);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string att = json::parse(up.body)["id"];
  EXPECT_EQ(app_->db().Attachment(att)->SessionID, "");

  const std::string sid = json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
  auto sent = DoAuth("POST", "/api/sessions/" + sid + "/turns", {},
                     json{{"text", "read this"}, {"attachmentIds", {att}}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(app_->db().Attachment(att)->SessionID, sid);

  json doc = {{"messages",
               {Msg("u", "user", nullptr,
                    {{"content", "q"}, {"files", {{{"id", att}, {"name", "n.txt"}}}}})}}};
  json out = Import(doc);
  const std::string imported = out["session"]["id"];
  auto turns = app_->db().Turns(imported);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 1u);
  ASSERT_EQ(turns->at(0).Q.Attachments.size(), 1u);
  EXPECT_NE(turns->at(0).Q.Attachments[0].ID, att);
  EXPECT_EQ(app_->db().Attachment(att)->SessionID, sid);
}

INSTANTIATE_TEST_SUITE_P(, ImportPushTest, testing::Values(SyncBackend::kFake, SyncBackend::kService),
                         testsupport::SyncBackendName);

}  // namespace
}  // namespace chatsvr
