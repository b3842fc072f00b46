#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/chatsvr/sync/sync_fixture.h"
#include "core/model/id.h"
#include "testsupport/fake_sync.h"
#include "testsupport/sync_backend.h"

namespace chatsvr {
namespace {

using nlohmann::json;
using testsupport::FakeSync;
using testsupport::SyncBackend;
using testsupport::SyncFault;
const base::Context bg = base::Context::Background();

class DeleteBatchTest : public SyncFixture, public testing::WithParamInterface<SyncBackend> {
 protected:
  void SetUp() override {
    StartSyncService(GetParam());
    AppFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(PairApp());
    // The first connection of the event stream starts a full pass, which
    // flushes a waiting batch too: the cases begin after it.
    WaitStreamAndIdle();
  }
  // A session this device made and the service holds.
  std::string SyncedSession() {
    const std::string id = json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
    EXPECT_TRUE(app_->link().Client()->CreateSession(bg, id, "t"));
    EXPECT_TRUE(app_->db().SetSessionSynced(id, app_->db().KV("server_id").value_or("")));
    return id;
  }
  std::vector<std::string> SentIDs(int call) {
    auto r = svc.Requests("sessions.deleteAll");
    return r.at(call).JSON()["sessionIds"].get<std::vector<std::string>>();
  }
  bool DeletedOnService(const std::string& id) {
    json s = svc.Session(id);
    return s.is_object() && s.value("deletedAt", int64_t{0}) > 0;
  }
  // Polls done for up to 5 s; whether it came true.
  bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
};

// Offline: every session goes at once, the batch record keeps all ids until
// the service is back and confirms them; sessions of other devices too.
TEST_P(DeleteBatchTest, DeleteAllWhileOfflineReachesTheServiceLater) {
  const std::string a = SyncedSession(), b = SyncedSession();
  const std::string local = json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
  ASSERT_TRUE(app_->db().SetSessionOwner(b, "other-device"));
  svc.Inject("sessions.deleteAll", SyncFault::Reset(), -1);
  auto r = DoAuth("DELETE", "/api/sessions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"deleted", 3}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_TRUE(app_->db().Sessions()->empty());
  ASSERT_TRUE(WaitFor([&] { return svc.Count("sessions.deleteAll") >= 1 && app_->health().Reason() != ""; }));
  EXPECT_EQ(app_->health().Reason(), "network");
  std::vector<std::string> recorded = app_->journal().BatchIDs();
  std::sort(recorded.begin(), recorded.end());
  std::vector<std::string> want = {a, b, local};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(recorded, want);
  EXPECT_FALSE(DeletedOnService(a));

  svc.ClearFaults();
  app_->replicator().flushPendingDeleteBatch(bg);
  EXPECT_TRUE(DeletedOnService(a));
  EXPECT_TRUE(DeletedOnService(b));
  EXPECT_TRUE(app_->journal().BatchIDs().empty());
  EXPECT_FALSE(app_->db().KV("pending_delete_batch").has_value() &&
               !app_->db().KV("pending_delete_batch")->empty());
  EXPECT_EQ(app_->health().Reason(), "");
  // Another device's list shows them deleted.
  const std::string other = svc.AddDevice("phone");
  json list = svc.Act(other, "sessions.list", json::object());
  for (const json& s : list["data"]["sessions"]) {
    EXPECT_GT(s.value("deletedAt", int64_t{0}), 0) << s.dump();
  }
}

TEST_P(DeleteBatchTest, BatchesGoInChunksAndKeepIDsAddedMeanwhile) {
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back("S" + std::to_string(i));
  ASSERT_TRUE(app_->journal().AddToBatch(many));
  ASSERT_TRUE(app_->journal().AddToBatch({"S5", "", "late"}));  // repeats and blanks dropped
  EXPECT_EQ(app_->journal().BatchIDs().size(), 1201u);

  svc.Hold("sessions.deleteAll");
  std::thread push([&] { app_->replicator().flushPendingDeleteBatch(bg); });
  ASSERT_TRUE(svc.WaitHeld("sessions.deleteAll"));
  ASSERT_TRUE(app_->journal().AddToBatch({"added-during-push"}));
  svc.Release("sessions.deleteAll");
  push.join();
  ASSERT_EQ(svc.Count("sessions.deleteAll"), 3);
  EXPECT_EQ(SentIDs(0).size(), 500u);
  EXPECT_EQ(SentIDs(1).size(), 500u);
  EXPECT_EQ(SentIDs(2).size(), 201u);
  EXPECT_EQ(SentIDs(2).back(), "late");
  EXPECT_EQ(app_->journal().BatchIDs(), std::vector<std::string>{"added-during-push"});

  app_->replicator().flushPendingDeleteBatch(bg);
  EXPECT_EQ(SentIDs(3), std::vector<std::string>{"added-during-push"});
  EXPECT_TRUE(app_->journal().BatchIDs().empty());
}

TEST_P(DeleteBatchTest, RefusedBatchFallsBackToSingleDeletes) {
  const std::string known = SyncedSession();
  ASSERT_TRUE(app_->journal().AddToBatch({known, "never-synced"}));
  svc.Inject("sessions.deleteAll", SyncFault::Error("SessionNotFound", "session not found"));
  app_->replicator().flushPendingDeleteBatch(bg);
  EXPECT_EQ(svc.Count("sessions.delete"), 2);
  EXPECT_TRUE(DeletedOnService(known));
  EXPECT_TRUE(app_->journal().BatchIDs().empty());

  // Another refusal keeps the record and reports it.
  ASSERT_TRUE(app_->journal().AddToBatch({"x"}));
  svc.Inject("sessions.deleteAll", SyncFault::Error("Unknown", "database down"));
  app_->replicator().flushPendingDeleteBatch(bg);
  EXPECT_EQ(app_->journal().BatchIDs(), std::vector<std::string>{"x"});
  EXPECT_EQ(app_->health().Reason(), "server");
  app_->replicator().flushPendingDeleteBatch(bg);
  EXPECT_TRUE(app_->journal().BatchIDs().empty());
  EXPECT_EQ(app_->health().Reason(), "");
}

// A kill after the delete record was written and before the local delete:
// the next start finishes the local delete (and keeps the record for the push).
TEST_P(DeleteBatchTest, DeleteCutOffBeforeTheLocalDeleteIsFinishedAtStart) {
  const std::string single = SyncedSession(), batched = SyncedSession(), third = SyncedSession();
  StopApp();
  GTEST_FLAG_SET(death_test_style, "fast");
  Tuning killAt = FastTuning();
  killAt.after_delete_record = [](const std::string&) { std::raise(SIGKILL); };
  Config cfg;
  cfg.DataDir = dir_.path().string() + "/data";
  cfg.Port = testsupport::FreePort();
  EXPECT_EXIT(
      {
        auto app = App::New(cfg, killAt);
        if (app) (void)(*app)->sessions().Delete(single);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EXIT(
      {
        auto app = App::New(cfg, killAt);
        if (app) (void)(*app)->sessions().DeleteAll();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  {
    auto st = store::OpenStore(cfg.DataDir);
    ASSERT_TRUE(st);
    EXPECT_TRUE((*st)->Session(single));  // the kill left it here
    EXPECT_EQ((*st)->KV("pending_delete:" + single).value_or(""), "1");
    (void)(*st)->Close();
  }
  StartApp();
  EXPECT_FALSE(app_->db().Session(single));
  EXPECT_FALSE(app_->db().Session(batched));
  EXPECT_FALSE(app_->db().Session(third));  // named by the batch record too
}

// The same rules with the clock 2^31 + 2^32 ms ahead from pairing on (the
// application's and the service's): the delete times the service keeps are
// read back whole, so a time held anywhere as a 32-bit number fails on
// every day.
class DeleteBatchFutureClockTest : public DeleteBatchTest {
 protected:
  model::ScopedClockShift moved_{(int64_t{1} << 31) + (int64_t{1} << 32)};
};

TEST_P(DeleteBatchFutureClockTest, DeleteTimesPastThirtyTwoBits) {
  const std::string single = SyncedSession(), batched = SyncedSession();
  const int64_t before = model::NowMS();
  ASSERT_EQ(DoAuth("DELETE", "/api/sessions/" + single).status, 200);
  ASSERT_TRUE(WaitFor([&] { return DeletedOnService(single); }));
  ASSERT_EQ(DoAuth("DELETE", "/api/sessions").status, 200);
  ASSERT_TRUE(WaitFor([&] { return DeletedOnService(batched); }));
  const int64_t after = model::NowMS();
  for (const std::string& id : {single, batched}) {
    const int64_t at = svc.Session(id).value("deletedAt", int64_t{0});
    EXPECT_GE(at, before) << id;
    EXPECT_LE(at, after) << id;
  }
  EXPECT_TRUE(app_->journal().BatchIDs().empty());
}

// The fake service only: it runs in this process and reads the moved clock;
// tessiv-sync runs as a process of its own, and its time rules are checked
// with a moved clock by its own tests.
INSTANTIATE_TEST_SUITE_P(, DeleteBatchFutureClockTest, testing::Values(SyncBackend::kFake),
                         testsupport::SyncBackendName);

INSTANTIATE_TEST_SUITE_P(, DeleteBatchTest, testing::Values(SyncBackend::kFake, SyncBackend::kService),
                         testsupport::SyncBackendName);

}  // namespace
}  // namespace chatsvr
