#include <nlohmann/json.hpp>

#include "core/chatsvr/core/app_fixture.h"

namespace chatsvr {
namespace {

using nlohmann::json;

TEST(TransferStateTest, RulesInOrder) {
  struct Case {
    TransferFacts f;
    std::string want;
  };
  TransferFacts synced{false, "", false, "synced", "srv", "srv", false};
  auto with = [&](auto change) {
    TransferFacts f = synced;
    change(f);
    return f;
  };
  Case cases[] = {
      {synced, "synced"},
      {with([](TransferFacts& f) { f.pending = true; }), "pending"},
      {with([](TransferFacts& f) { f.serverID = "other"; }), "local"},
      {with([](TransferFacts& f) { f.serverID = ""; f.pending = true; }), "pending"},
      {with([](TransferFacts& f) { f.syncState = "local"; f.pending = true; }), "local"},
      {with([](TransferFacts& f) { f.sending = true; f.syncState = "local"; }), "uploading"},
      {with([](TransferFacts& f) { f.blocked = "network"; f.sending = true; }), "blocked"},
      {with([](TransferFacts& f) { f.hasFragment = true; f.blocked = "auth"; }), "fragment"},
  };
  for (const Case& c : cases) EXPECT_EQ(transferState(c.f), c.want) << c.want;
}

using BootstrapTest = AppFixture;

TEST_F(BootstrapTest, SnapshotAndListAgree) {
  const std::string older = json::parse(DoAuth("POST", "/api/sessions", {}, R"({"title":"a"})").body)["id"];
  const std::string newer = json::parse(DoAuth("POST", "/api/sessions", {}, R"({"title":"b"})").body)["id"];
  store::Store& db = app_->db();
  ASSERT_TRUE(db.TouchSession(newer));
  model::Turn t;
  t.ID = "T1";
  t.SessionID = older;
  t.ParentTurnID = "0";
  t.CreatedAt = 1;
  ASSERT_TRUE(db.UpsertTurn(t));
  ASSERT_TRUE(db.PutLocalOutput("T1", older, {json{{"type", "text"}}}, "preempted"));
  ASSERT_TRUE(db.TouchSession(newer));

  auto b = DoAuth("GET", "/api/bootstrap");
  ASSERT_EQ(b.status, 200) << b.body;
  auto snap = json::parse(b.body);
  EXPECT_EQ(snap["device"]["id"], app_->deviceID());
  EXPECT_EQ(snap["device"]["name"], "test-device");
  EXPECT_FALSE(snap["settings"].contains("deviceId"));
  EXPECT_FALSE(snap["settings"].contains("server"));
  EXPECT_EQ(snap["settings"]["hasKey"], false);
  EXPECT_EQ(snap["server"]["paired"], false);
  EXPECT_EQ(snap["officialBaseUrl"], OfficialSyncURL());
  ASSERT_EQ(snap["sessions"].size(), 2u);
  const json& first = snap["sessions"][0];
  const json& second = snap["sessions"][1];
  EXPECT_EQ(first["id"], newer);  // most recently updated first
  EXPECT_EQ(first["transferState"], "local");
  EXPECT_EQ(first["hasOpenTurn"], false);
  EXPECT_EQ(second["id"], older);
  EXPECT_EQ(second["hasOpenTurn"], true);
  EXPECT_EQ(second["hasFragment"], true);
  EXPECT_EQ(second["transferState"], "fragment");
  EXPECT_EQ(second["readOnly"], false);
  EXPECT_FALSE(second.contains("blockedReason"));

  auto list = json::parse(DoAuth("GET", "/api/sessions").body);
  EXPECT_EQ(list, json({{"sessions", snap["sessions"]}}));
}

TEST_F(BootstrapTest, SyncedSessionsOfOtherServicesAndDevices) {
  const std::string sid = json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
  store::Store& db = app_->db();
  ASSERT_TRUE(db.SetKV("server_id", "srv-A"));
  ASSERT_TRUE(db.SetSessionSynced(sid, "srv-B"));
  ASSERT_TRUE(db.SetSessionOwner(sid, "OTHER"));
  auto v = json::parse(DoAuth("GET", "/api/sessions").body)["sessions"][0];
  EXPECT_EQ(v["transferState"], "local");  // belongs to another sync service
  EXPECT_EQ(v["readOnly"], true);
  ASSERT_TRUE(db.SetSessionSynced(sid, "srv-A"));
  EXPECT_EQ(json::parse(DoAuth("GET", "/api/sessions").body)["sessions"][0]["transferState"], "synced");
}

}  // namespace
}  // namespace chatsvr
