#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/chatsvr/sync/replication_fixture.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"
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

class DeleteBatchTest : public ReplicationFixture, public testing::WithParamInterface<SyncBackend> {
 protected:
  void SetUp() override {
    StartSyncService(GetParam());
    ASSERT_NO_FATAL_FAILURE(Start(Tuning{}));
    // The first connection of the event stream starts a full pass, which
    // flushes a waiting batch too: the cases begin after it (Pair waits).
    ASSERT_NO_FATAL_FAILURE(Pair());
  }
  // A new empty session made here.
  std::string NewSession() {
    auto s = replica_->sessions().Create("");
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? s->ID : "";
  }
  // A session this device made and the service holds.
  std::string SyncedSession() {
    const std::string id = NewSession();
    EXPECT_TRUE(replica_->link().Client()->CreateSession(bg, id, "t"));
    EXPECT_TRUE(replica_->db().SetSessionSynced(id, replica_->db().KV("server_id").value_or("")));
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
  const std::string local = NewSession();
  ASSERT_TRUE(replica_->db().SetSessionOwner(b, "other-device"));
  svc.Inject("sessions.deleteAll", SyncFault::Reset(), -1);
  auto r = replica_->sessions().DeleteAll();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(json({{"deleted", r->Deleted}, {"skipped", r->Skipped}, {"failed", r->Failed}}),
            json({{"deleted", 3}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_TRUE(replica_->db().Sessions()->empty());
  ASSERT_TRUE(WaitFor([&] { return svc.Count("sessions.deleteAll") >= 1 && replica_->health().Reason() != ""; }));
  EXPECT_EQ(replica_->health().Reason(), "network");
  std::vector<std::string> recorded = replica_->journal().BatchIDs();
  std::sort(recorded.begin(), recorded.end());
  std::vector<std::string> want = {a, b, local};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(recorded, want);
  EXPECT_FALSE(DeletedOnService(a));

  svc.ClearFaults();
  replica_->replicator().flushPendingDeleteBatch(bg);
  EXPECT_TRUE(DeletedOnService(a));
  EXPECT_TRUE(DeletedOnService(b));
  EXPECT_TRUE(replica_->journal().BatchIDs().empty());
  EXPECT_FALSE(replica_->db().KV("pending_delete_batch").has_value() &&
               !replica_->db().KV("pending_delete_batch")->empty());
  EXPECT_EQ(replica_->health().Reason(), "");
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
  ASSERT_TRUE(replica_->journal().AddToBatch(many));
  ASSERT_TRUE(replica_->journal().AddToBatch({"S5", "", "late"}));  // repeats and blanks dropped
  EXPECT_EQ(replica_->journal().BatchIDs().size(), 1201u);

  svc.Hold("sessions.deleteAll");
  std::thread push([&] { replica_->replicator().flushPendingDeleteBatch(bg); });
  ASSERT_TRUE(svc.WaitHeld("sessions.deleteAll"));
  ASSERT_TRUE(replica_->journal().AddToBatch({"added-during-push"}));
  svc.Release("sessions.deleteAll");
  push.join();
  ASSERT_EQ(svc.Count("sessions.deleteAll"), 3);
  EXPECT_EQ(SentIDs(0).size(), 500u);
  EXPECT_EQ(SentIDs(1).size(), 500u);
  EXPECT_EQ(SentIDs(2).size(), 201u);
  EXPECT_EQ(SentIDs(2).back(), "late");
  EXPECT_EQ(replica_->journal().BatchIDs(), std::vector<std::string>{"added-during-push"});

  replica_->replicator().flushPendingDeleteBatch(bg);
  EXPECT_EQ(SentIDs(3), std::vector<std::string>{"added-during-push"});
  EXPECT_TRUE(replica_->journal().BatchIDs().empty());
}

TEST_P(DeleteBatchTest, RefusedBatchFallsBackToSingleDeletes) {
  const std::string known = SyncedSession();
  ASSERT_TRUE(replica_->journal().AddToBatch({known, "never-synced"}));
  svc.Inject("sessions.deleteAll", SyncFault::Error("SessionNotFound", "session not found"));
  replica_->replicator().flushPendingDeleteBatch(bg);
  EXPECT_EQ(svc.Count("sessions.delete"), 2);
  EXPECT_TRUE(DeletedOnService(known));
  EXPECT_TRUE(replica_->journal().BatchIDs().empty());

  // Another refusal keeps the record and reports it.
  ASSERT_TRUE(replica_->journal().AddToBatch({"x"}));
  svc.Inject("sessions.deleteAll", SyncFault::Error("Unknown", "database down"));
  replica_->replicator().flushPendingDeleteBatch(bg);
  EXPECT_EQ(replica_->journal().BatchIDs(), std::vector<std::string>{"x"});
  EXPECT_EQ(replica_->health().Reason(), "server");
  replica_->replicator().flushPendingDeleteBatch(bg);
  EXPECT_TRUE(replica_->journal().BatchIDs().empty());
  EXPECT_EQ(replica_->health().Reason(), "");
}

// A kill after the delete record was written and before the local delete:
// the next start finishes the local delete (and keeps the record for the push).
// A start here is the components built anew on the same data folder.
TEST_P(DeleteBatchTest, DeleteCutOffBeforeTheLocalDeleteIsFinishedAtStart) {
  const std::string single = SyncedSession(), batched = SyncedSession(), third = SyncedSession();
  Stop();
  GTEST_FLAG_SET(death_test_style, "fast");
  Tuning killAt;
  killAt.after_delete_record = [](const std::string&) { std::raise(SIGKILL); };
  const std::string data = dataDir();
  EXPECT_EXIT(
      {
        auto parts = Replica::Open(data, killAt);
        if (parts) (void)(*parts)->sessions().Delete(single);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EXIT(
      {
        auto parts = Replica::Open(data, killAt);
        if (parts) (void)(*parts)->sessions().DeleteAll();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  {
    auto st = store::OpenStore(data);
    ASSERT_TRUE(st);
    EXPECT_TRUE((*st)->Session(single));  // the kill left it here
    EXPECT_EQ((*st)->KV("pending_delete:" + single).value_or(""), "1");
    (void)(*st)->Close();
  }
  ASSERT_NO_FATAL_FAILURE(Start(Tuning{}));
  EXPECT_FALSE(replica_->db().Session(single));
  EXPECT_FALSE(replica_->db().Session(batched));
  EXPECT_FALSE(replica_->db().Session(third));  // named by the batch record too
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
  auto one = replica_->sessions().Delete(single);
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  ASSERT_TRUE(WaitFor([&] { return DeletedOnService(single); }));
  auto all = replica_->sessions().DeleteAll();
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_TRUE(WaitFor([&] { return DeletedOnService(batched); }));
  const int64_t after = model::NowMS();
  for (const std::string& id : {single, batched}) {
    const int64_t at = svc.Session(id).value("deletedAt", int64_t{0});
    EXPECT_GE(at, before) << id;
    EXPECT_LE(at, after) << id;
  }
  // The flush clears the record when the service's answer is back, which
  // may be just after the service stored the delete.
  EXPECT_TRUE(WaitFor([&] { return replica_->journal().BatchIDs().empty(); }));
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
