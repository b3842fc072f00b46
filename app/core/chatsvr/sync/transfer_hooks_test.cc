// Where replication moves attachment bytes and finishes deletes, against
// the fake sync service over real HTTP and a real store: the turn push and
// the pending push upload a question's files before its turn, a pull fetches
// the files of what it wrote, a full pass completes deletes cut off before
// their local part and pushes a waiting delete-all batch, and an import's
// push carries its files and its unanswered questions.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/chatsvr/sync/sync_fixture.h"
#include "core/chatsvr/sync/work_queue.h"
#include "core/model/id.h"
#include "testsupport/fake_llm.h"
#include "testsupport/fake_sync.h"

namespace chatsvr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeReply;
using testsupport::FakeSync;
using testsupport::SyncFault;

class TransferHooksTest : public SyncFixture {
 protected:
  void SetUp() override {
    StartSyncService(testsupport::SyncBackend::kFake);
    StartLLMAndPhone();
    StartApp(SyncTestTuning());
    ASSERT_NO_FATAL_FAILURE(PairApp());
    WaitStreamAndIdle();
  }
  void Prepare(const std::string& dataDir) override { SeedLLMSettings(dataDir); }
  void Pass() {
    app_->replicator().syncAll(base::Context::Background());
    Idle();
  }
  // A new attachment of this device (belonging to no session yet).
  std::string Upload(const std::string& name, const std::string& bytes) {
    const std::string form =
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
        "\"\r\nContent-Type: image/png\r\n\r\n" + bytes + "\r\n--B--\r\n";
    auto r = DoAuth("POST", "/api/attachments", {{"Content-Type", "multipart/form-data; boundary=B"}}, form);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["id"];
  }
  // Sends a question with attachments and waits until it is answered and
  // every push it started has run.
  std::string Ask(const std::string& sid, const std::string& text, const std::vector<std::string>& atts) {
    auto feed = app_->events().Subscribe();
    auto r = DoAuth("POST", "/api/sessions/" + sid + "/turns", {},
                    json{{"text", text}, {"attachmentIds", atts}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string tid = json::parse(r.body).value("id", "");
    hub::Frame f;
    auto end = base::Clock::now() + 10s;
    bool done = false;
    while (!done && feed->Pop(&f, base::Context::Background(), end) == base::PopStatus::kItem) {
      json e = json::parse(*f);
      done = e["turnId"] == tid && e["type"] == "turn_finished";
    }
    EXPECT_TRUE(done) << "turn " << tid << " did not finish";
    Idle();
    return tid;
  }
  // Position in the service's request log of the upload confirmation of
  // attachment id, and of the append of turn tid (-1 when absent).
  std::pair<int, int> Order(const std::string& id, const std::string& tid) {
    int up = -1, app = -1, i = 0;
    for (const auto& r : svc.Requests()) {
      json j = r.JSON();
      if (r.action == "attachments.finishUpload" && j.value("id", "") == id) up = i;
      if (r.action == "sessions.turn.append" && j["turn"].value("id", "") == tid) app = i;
      ++i;
    }
    return {up, app};
  }
  // An action of the other device.
  void Act(const std::string& action, const json& req) {
    json r = svc.Act(phone, action, req);
    EXPECT_TRUE(r.value("success", false)) << action << ": " << r;
  }
};

// The turn push uploads the question's file before the turn; when the
// upload fails the turn is held back, and the pending push of the next pass
// uploads the file and then sends the turn.
TEST_F(TransferHooksTest, TurnPushesUploadFilesBeforeTheTurn) {
  const std::string sid = NewSession();
  const std::string first = Upload("a.png", "PNG-A");
  const std::string t1 = Ask(sid, "look", {first});
  EXPECT_EQ(svc.AttachmentBytes(first), "PNG-A");
  auto [up1, app1] = Order(first, t1);
  ASSERT_GE(up1, 0);
  EXPECT_LT(up1, app1);
  EXPECT_EQ(RemoteTurn(sid, t1)["q"]["attachments"][0]["id"], first);

  const std::string second = Upload("b.png", "PNG-B");
  svc.Inject("blob.put", SyncFault::Raw(500, "text/plain", "storage down"));
  const std::string t2 = Ask(sid, "and this", {second});
  EXPECT_FALSE(svc.AttachmentBytes(second));
  EXPECT_TRUE(RemoteTurn(sid, t2).is_null()) << "turn sent before its file";
  EXPECT_NE(app_->health().Reason(), "");

  Pass();
  EXPECT_EQ(svc.AttachmentBytes(second), "PNG-B");
  auto [up2, app2] = Order(second, t2);
  ASSERT_GE(up2, 0);
  EXPECT_LT(up2, app2);
  json remote = RemoteTurn(sid, t2);
  ASSERT_TRUE(remote.is_object());
  EXPECT_TRUE(remote.contains("answer") && !remote["answer"].is_null());
  EXPECT_EQ(svc.Count("attachments.getUploadUrl"), 3);  // the failed one, then once each
}

// A session another device wrote: the pull stores the turn at once and the
// file's bytes arrive in the background, with the pulled session.
TEST_F(TransferHooksTest, APullFetchesTheFilesOfWhatItWrote) {
  const std::string sid = model::NewID(), tid = model::NewID(), att = model::NewID();
  svc.PutAttachmentBytes(att, "photo.png", "image/png", "PHOTO");
  Act("sessions.create", {{"id", sid}, {"title", "from the phone"}});
  json turn = {{"id", tid},
               {"parentTurnId", "0"},
               {"q",
                {{"text", "see"},
                 {"createdAt", 1},
                 {"attachments", {{{"id", att}, {"name", "photo.png"}, {"mime", "image/png"}, {"size", 5}, {"isImage", true}}}}}},
               {"createdAt", 1}};
  Act("sessions.turn.append", {{"sessionId", sid}, {"turn", turn}});
  Pass();
  ASSERT_TRUE(app_->db().Turn(tid));
  ASSERT_TRUE(app_->downloads().WaitIdle(10s));
  auto rec = app_->db().Attachment(att);
  ASSERT_TRUE(rec) << "the pull fetched nothing";
  EXPECT_EQ(rec->SessionID, sid);
  EXPECT_TRUE(std::filesystem::is_regular_file(rec->Path));
  EXPECT_EQ(svc.Count("attachments.getDownloadUrl"), 1);
  EXPECT_EQ(app_->health().Reason(), "");
}

// A delete cut off between its record and the local delete (single and
// batch) is finished by the next pass, and the pass pushes the batch.
TEST_F(TransferHooksTest, APassFinishesCutOffDeletesAndPushesTheBatch) {
  const std::string one = NewSession(), two = NewSession(), three = NewSession();
  for (const std::string& id : {one, two, three}) {
    ASSERT_TRUE(app_->link().Client()->CreateSession(base::Context::Background(), id, "t"));
    ASSERT_TRUE(app_->db().SetSessionSynced(id, app_->db().KV("server_id").value_or("")));
  }
  ASSERT_TRUE(app_->db().SetKV("pending_delete:" + one, "1"));
  ASSERT_TRUE(app_->journal().AddToBatch({two}));
  auto feed = app_->events().Subscribe();
  Pass();
  EXPECT_FALSE(app_->db().Session(one));
  EXPECT_FALSE(app_->db().Session(two));
  EXPECT_TRUE(app_->db().Session(three));
  EXPECT_GT(svc.Session(one).value("deletedAt", int64_t{0}), 0);
  EXPECT_GT(svc.Session(two).value("deletedAt", int64_t{0}), 0);
  EXPECT_EQ(svc.Session(three).value("deletedAt", int64_t{0}), 0);
  EXPECT_TRUE(app_->journal().BatchIDs().empty());
  EXPECT_EQ(app_->db().KV("pending_delete:" + one).value_or(""), "");
  int deletedEvents = 0;
  hub::Frame f;
  while (feed->Pop(&f, base::Context::Background(), base::Clock::now()) == base::PopStatus::kItem) {
    deletedEvents += json::parse(*f)["type"] == "session_deleted";
  }
  EXPECT_EQ(deletedEvents, 2);
}

json Msg(std::string id, std::string role, json parent, json extra = json::object()) {
  json m = {{"id", id}, {"role", role}, {"parentId", parent}, {"createdAt", 1000}};
  m.update(extra);
  return m;
}

// An import while paired uploads each question's files before the turn that
// names them, answered or not, and a cut push is finished by the next pass,
// also when only the unanswered question was left (the last turn pushed).
TEST_F(TransferHooksTest, AnImportPushCarriesItsFilesAndOpenQuestions) {
  const std::string answered = Upload("q1.png", "ONE"), open = Upload("q2.png", "TWO");
  json doc = {{"title", "imported"},
              {"messages",
               {Msg("u1", "user", nullptr, {{"content", "first"}, {"files", {{{"id", answered}, {"name", "q1.png"}, {"isImage", true}}}}}),
                Msg("a1", "assistant", "u1", {{"status", "done"}, {"blocks", {{{"type", "text"}, {"text", "A"}}}}}),
                Msg("a1b", "assistant", "u1", {{"status", "done"}}),
                Msg("u2", "user", "a1b", {{"content", "second"}, {"files", {{{"id", open}, {"name", "q2.png"}, {"isImage", true}}}}})}}};
  struct Row {
    const char* name;
    std::function<void()> fault;
    bool synced;
  };
  const std::vector<Row> rows = {
      {"whole push", [] {}, true},
      {"cut at the open question", [&] {
         svc.Inject("sessions.turn.append", SyncFault::Delay(0), 2);
         svc.Inject("sessions.turn.append", SyncFault::Reset());
       }, false},
      {"cut at the first upload", [&] { svc.Inject("blob.put", SyncFault::Reset()); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.fault();
    auto r = DoAuth("POST", "/api/sessions/import", {{"Content-Type", "application/json"}}, doc.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    svc.ClearFaults();
    json out = json::parse(r.body);
    EXPECT_EQ(out["synced"], row.synced) << out;
    const std::string sid = out["session"]["id"];
    if (!row.synced) Pass();
    auto turns = app_->db().Turns(sid);
    ASSERT_TRUE(turns);
    ASSERT_EQ(turns->size(), 3u);
    for (const model::Turn& t : *turns) {
      json remote = RemoteTurn(sid, t.ID);
      ASSERT_TRUE(remote.is_object()) << t.Q.Text << " missing on the service";
      EXPECT_EQ(remote.contains("answer") && !remote["answer"].is_null(), t.Answer.has_value());
      ASSERT_EQ(t.Q.Attachments.size(), 1u);
      const std::string id = t.Q.Attachments[0].ID;
      EXPECT_TRUE(svc.AttachmentBytes(id)) << t.Q.Text;
      auto [up, app] = Order(id, t.ID);
      EXPECT_LT(up, app) << t.Q.Text;
    }
    EXPECT_FALSE(*app_->db().HasPending(sid));
  }
}

}  // namespace
}  // namespace chatsvr
