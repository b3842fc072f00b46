/*
 * Checks how sessions are shown to the browser, first as a plain function of TransferFacts and
 * then through the HTTP routes of a running App. The route tests create sessions by request or
 * directly in app_->db(), change rows there while the App runs, and read the result back from
 * /api/sessions and /api/bootstrap. Both routes must give the same session list, down to the order
 * of keys and the escaping of titles.
 */
#include <map>

#include <nlohmann/json.hpp>

#include "core/chatsvr/core/app_fixture.h"
#include "core/model/records.h"

namespace chatsvr {
namespace {

using nlohmann::json;

// Most rows set two facts at once to show which one wins. Read from the last row upwards, a
// fragment beats a block, a block beats sending, sending beats the local state, and the local
// state beats pending.
TEST(TransferStateTest, RulesInOrder) {
  struct Case {
    TransferFacts f;
    std::string want;
  };
  TransferFacts synced{false, "", false, "synced", "srv", "srv", false};
  // Changes a copy, so each case differs from the synced baseline only in what its lambda sets.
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
  // The conversion to a string throws if the reply has no id, so a failed create ends the test
  // here.
  const std::string older = json::parse(DoAuth("POST", "/api/sessions", {}, R"({"title":"a"})").body)["id"];
  const std::string newer = json::parse(DoAuth("POST", "/api/sessions", {}, R"({"title":"b"})").body)["id"];
  store::Store& db = app_->db();
  ASSERT_TRUE(db.TouchSession(newer));
  // A turn with no answer makes the session count as open, and the local output stored for it
  // below makes it a fragment.
  model::Turn t;
  t.ID = "T1";
  t.SessionID = older;
  t.ParentTurnID = "0";
  t.CreatedAt = 1;
  ASSERT_TRUE(db.UpsertTurn(t));
  ASSERT_TRUE(db.PutLocalOutput("T1", older, {json{{"type", "text"}}}, "preempted"));
  // Touched again after the writes to the older session, so the newer one has the latest update
  // whatever those writes did to the other's time.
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
  // Compares parsed documents, so this checks content and session order; the exact bytes are
  // checked in the last test.
  EXPECT_EQ(list, json({{"sessions", snap["sessions"]}}));
}

TEST_F(BootstrapTest, SyncedSessionsOfOtherServicesAndDevices) {
  const std::string sid = json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
  store::Store& db = app_->db();
  // Written while the App is running, so the views must use the current row. The same session is
  // local while it names srv-B and synced once it names srv-A.
  ASSERT_TRUE(db.SetKV("server_id", "srv-A"));
  ASSERT_TRUE(db.SetSessionSynced(sid, "srv-B"));
  ASSERT_TRUE(db.SetSessionOwner(sid, "OTHER"));
  auto v = json::parse(DoAuth("GET", "/api/sessions").body)["sessions"][0];
  EXPECT_EQ(v["transferState"], "local");  // belongs to another sync service
  EXPECT_EQ(v["readOnly"], true);
  ASSERT_TRUE(db.SetSessionSynced(sid, "srv-A"));
  EXPECT_EQ(json::parse(DoAuth("GET", "/api/sessions").body)["sessions"][0]["transferState"], "synced");
}

// The list is written member by member without a document; it must be byte
// for byte the compact, key-sorted form of the same document, including
// escaped titles and the optional members.
TEST_F(BootstrapTest, ListIsTheCompactSortedDocument) {
  store::Store& db = app_->db();
  // Covers an empty title, characters that need escaping, UTF-8 sequences of two, three and four
  // bytes, and a byte that is not valid UTF-8.
  const std::string titles[] = {"", "plain", "quote \" back\\ nl\n tab\t ctl\x01\x1f",
                                "\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80", "bad \xff utf-8"};
  int n = 0;
  for (const std::string& title : titles) {
    model::Session s;
    s.ID = "S" + std::to_string(n);
    s.Title = title;
    // Odd numbers belong to another device, which is why S1 is read-only below.
    s.OwnerID = n % 2 ? "OTHER" : app_->deviceID();
    s.SyncState = "local";
    s.CreatedAt = 1000 + n;
    s.UpdatedAt = 2000 - n;
    ASSERT_TRUE(db.CreateSession(s));
    ++n;
  }
  ASSERT_TRUE(db.SetKV("server_id", "srv"));
  ASSERT_TRUE(db.SetSessionSynced("S1", "srv"));
  ASSERT_TRUE(db.SetSessionSynced("S2", "srv"));
  // The answer is the document's text and a newline.
  auto canonical = [](const std::string& body) {
    return model::DumpJSON(json::parse(body)) + "\n";
  };
  for (const char* path : {"/api/sessions", "/api/bootstrap"}) {
    auto r = DoAuth("GET", path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, canonical(r.body)) << path;
  }
  // A health entry adds the optional blocked members to the views, and the quotes in its text test
  // escaping there as well.
  app_->health().Set("auth", "token \"expired\"");
  const std::string body = DoAuth("GET", "/api/sessions").body;
  EXPECT_EQ(body, canonical(body));
  auto list = json::parse(body)["sessions"];
  ASSERT_EQ(list.size(), 5u);
  // Indexed by id so that the checks do not depend on the order of the list.
  std::map<std::string, json> byID;
  for (const json& v : list) byID[v["id"]] = v;
  EXPECT_EQ(byID["S0"]["blockedReason"], "auth");
  EXPECT_EQ(byID["S0"]["blockedDetail"], "token \"expired\"");
  EXPECT_EQ(byID["S1"]["readOnly"], true);
  EXPECT_EQ(byID["S2"]["title"], titles[2]);
}

}  // namespace
}  // namespace chatsvr
