/*
 * Drives pairing, the account views and disconnect through the app's HTTP routes, then checks the
 * answer, the stored server_ keys, the live client and the state of local sessions. Two services
 * take part: svc, which the fixture provides, and a separate fake for the official login; some
 * tests start another fake to switch to. A few cases run on either backend, the rest on the fake
 * alone. The concurrency tests stop a pull, a refresh or a login halfway, change the pairing, let
 * the work go on and check that the newer pairing wins. Pairing starts background work of its own,
 * so tests that count calls or compare tokens settle first.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/chatsvr/sync/sync_fixture.h"
#include "core/chatsvr/sync/work_queue.h"
#include "testsupport/fake_sync.h"
#include "testsupport/sync_backend.h"

namespace chatsvr {
namespace {

using nlohmann::json;
using testsupport::FakeSync;
using testsupport::SyncBackend;
using testsupport::SyncFault;

class PairingTest : public SyncFixture {
 protected:
  // StartService is virtual and called from here rather than from a constructor, so the
  // parameterised class can choose the backend. The official fake must be up before the app's own
  // set-up, because Prepare puts its base_url() into the seeded database.
  void SetUp() override {
    StartService();
    official.Start();
    official.AddAccount("+8613800000000", "pw");
    AppFixture::SetUp();
  }
  void Prepare(const std::string& dataDir) override {
    // The added slash is deliberate: officialLogin must trim it from the URL it answers with,
    // while bootstrap shows the setting as it was seeded.
    SeedKV(dataDir, {{"dev_official_sync_url", official.base_url() + "/"}});
  }
  // The 800 ms limit lets the "hangs" case, whose answer is delayed by 5000 ms, end in a timeout
  // early.
  static Tuning SyncTuning() {
    Tuning t = FastTuning();
    t.sync_call_timeout = std::chrono::milliseconds(800);
    return t;
  }
  // Parsing is told not to throw, so a body that is not JSON gives a discarded value and fails the
  // caller's comparison instead of ending the test with an exception.
  std::pair<int, json> Post(const std::string& path, const json& body = json::object()) {
    auto r = DoAuth("POST", path, {{"Content-Type", "application/json"}}, body.dump());
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  std::pair<int, json> Get(const std::string& path, const char* method = "GET") {
    auto r = DoAuth(method, path);
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  // A read that yields no value becomes "?", so it cannot pass a check for a cleared key (""). It
  // would pass a bare "not empty" check.
  std::string KV(const std::string& k) { return app_->db().KV(k).value_or("?"); }
  // Waits until this app's event stream is the one open stream and no
  // replication work is left.
  void Settle() { WaitStreamAndIdle(); }
  virtual void StartService() { StartSyncService(SyncBackend::kFake, "/svc"); }

  FakeSync official;
};

// The cases that hold for the fake and the real service alike. The others
// set what only the fake can (token lifetimes, answers of its own) or do
// not reach a service at all.
class ServicePairingTest : public PairingTest, public testing::WithParamInterface<SyncBackend> {
 protected:
  void StartService() override { StartSyncService(GetParam(), "/svc"); }
};

TEST_P(ServicePairingTest, SelfHostedPairingAccountViewsAndDisconnect) {
  // Unpaired: the views refuse.
  EXPECT_EQ(Get("/api/server/devices").first, 409);
  EXPECT_EQ(Get("/api/server/account").second["error"]["code"], "NOT_PAIRED");

  // The blanks and the final slash test the normalising: ParseServiceURL trims the blanks,
  // handleServerLogin drops the slash, and svc.base_url() comes back unchanged. No name is sent,
  // so the device preference supplies "test-device".
  auto [st, paired] = Post("/api/server/login", {{"url", " " + svc.base_url() + "/ "}, {"password", svc.password()}});
  ASSERT_EQ(st, 200) << paired;
  EXPECT_EQ(paired, (json{{"paired", true}, {"url", svc.base_url()}, {"deviceId", app_->deviceID()}, {"kind", "selfHosted"}}));
  auto login = svc.Requests("auth.login").back().JSON();
  EXPECT_EQ(login["name"], "test-device");
#ifdef __linux__
  EXPECT_EQ(login["platform"], "linux");
#elif defined(__APPLE__)
  EXPECT_EQ(login["platform"], "darwin");
#endif
  EXPECT_EQ(login["deviceId"], app_->deviceID());
  EXPECT_EQ(KV("server_url"), svc.base_url());
  EXPECT_EQ(KV("server_kind"), "selfHosted");
  // The real service chooses its own id, so the test can only demand that there is one and that it
  // is not the base URL, which pairServer would use for a service without an id.
  if (svc.relaying()) {
    EXPECT_FALSE(KV("server_id").empty());
    EXPECT_NE(KV("server_id"), svc.base_url());
  } else {
    EXPECT_EQ(KV("server_id"), "fake-" + svc.base_url().substr(17, 5));
  }
  EXPECT_FALSE(KV("server_refresh_token").empty());
  auto settings = Get("/api/settings").second;
  EXPECT_EQ(settings["server"]["paired"], true);
  // The access token must appear nowhere in the settings answer, so the whole dump is searched. An
  // empty token would be found at position 0 and fail the check too.
  EXPECT_EQ(settings.dump().find(KV("server_access_token")), std::string::npos);
  EXPECT_EQ(Get("/api/bootstrap").second["server"]["kind"], "selfHosted");

  // (The relay to the real service has a device of its own.)
  const size_t before = Get("/api/server/devices").second["devices"].size();
  const std::string phone = svc.AddDevice("Phone", "ios");
  auto devices = Get("/api/server/devices").second;
  ASSERT_EQ(devices["devices"].size(), before + 1) << devices;
  EXPECT_EQ(devices["currentDeviceId"], app_->deviceID());
  int current = 0;
  // Adds 1 only for an entry that is both marked current and this device; a mark on another device
  // adds nothing.
  for (const json& d : devices["devices"]) current += d.value("current", false) && d["deviceId"] == app_->deviceID();
  EXPECT_EQ(current, 1) << devices;
  auto account = Get("/api/server/account").second;
  ASSERT_FALSE(account["items"].empty()) << account;
  if (!svc.relaying()) {
    EXPECT_EQ(account["items"][1]["action"]["text"], "Upgrade");
  }
  EXPECT_EQ(Get("/api/server/devices/" + phone, "DELETE").second, json({{"ok", true}}));
  EXPECT_EQ(Get("/api/server/devices").second["devices"].size(), before);
  // Revoking the same device twice shows how a refusal by the service travels: its own error code
  // is kept and the status is 400.
  auto gone = Get("/api/server/devices/" + phone, "DELETE");
  EXPECT_EQ(gone.first, 400);
  EXPECT_EQ(gone.second["error"]["code"], "DeviceNotFound");
  // The escaped blank is trimmed to an empty id, which handleRevokeDevice refuses before it calls
  // the service.
  EXPECT_EQ(Get("/api/server/devices/%20", "DELETE").second["error"]["code"], "BAD_REQUEST");

  // Subscribed only now, so that broadcasts from the pairing above stay out of the count.
  auto q = app_->events().Subscribe();
  auto [dst, off] = Post("/api/server/disconnect");
  EXPECT_EQ(dst, 200);
  EXPECT_EQ(off, json({{"paired", false}}));
  EXPECT_EQ(Count(q, "sessions_changed"), 1);
  EXPECT_EQ(app_->link().Client(), nullptr);
  for (const char* k : {"server_url", "server_access_token", "server_refresh_token", "server_device_id", "server_kind"}) {
    EXPECT_EQ(KV(k), "") << k;
  }
  // The last address and the service id outlive the disconnect, unlike the keys above. A later
  // login can thus be recognised as the same service and leave synced sessions alone.
  EXPECT_EQ(KV("last_server_url"), svc.base_url());
  EXPECT_FALSE(KV("server_id").empty());
  EXPECT_EQ(Post("/api/server/disconnect").first, 200);  // also without a client
}

TEST_F(PairingTest, OfficialLogin) {
  // The phone is trimmed and given its country prefix before it is sent: " 13800000000 " arrives
  // as "+8613800000000", the account added in SetUp.
  auto [st, body] = Post("/api/server/officialLogin", {{"phone", " 13800000000 "}, {"password", "pw"}, {"name", "Laptop"}});
  ASSERT_EQ(st, 200) << body;
  EXPECT_EQ(body["kind"], "official");
  EXPECT_EQ(body["url"], official.base_url());
  EXPECT_EQ(official.Requests("auth.login").back().JSON()["phone"], "+8613800000000");
  EXPECT_EQ(official.Requests("auth.login").back().JSON()["name"], "Laptop");
  EXPECT_EQ(Get("/api/bootstrap").second["officialBaseUrl"], official.base_url() + "/");
  EXPECT_EQ(Get("/api/server/account").first, 200);

  // The login is refused before pairServer is reached, so the existing client is not retired and
  // the stored pairing stays.
  auto wrong = Post("/api/server/officialLogin", {{"phone", "13800000000"}, {"password", "bad"}});
  EXPECT_EQ(wrong.first, 400);
  EXPECT_EQ(wrong.second["error"]["code"], "InvalidPassword");
  EXPECT_EQ(KV("server_kind"), "official");  // a failed login changes nothing
  EXPECT_EQ(Post("/api/server/officialLogin", {{"phone", " "}, {"password", "x"}}).second["error"]["code"],
            "BAD_REQUEST");
  EXPECT_EQ(Post("/api/server/officialLogin", {{"phone", "13800000000"}, {"password", ""}}).second["error"]["message"],
            "phone and password are required");
}

TEST_F(PairingTest, BadAddressesAndAnswersStoreNothing) {
  StopApp();
  StartApp(SyncTuning());
  const std::string url = svc.base_url();
  struct Case {
    const char* name;
    std::string url;
    std::optional<SyncFault> fault;
    std::string code;
  } cases[] = {
      {"ftp", "ftp://127.0.0.1/x", {}, "BAD_URL"},
      {"no host", "https:///x", {}, "BAD_URL"},
      {"not a URL", "sync server", {}, "BAD_URL"},
      {"password in URL", "http://user:pw@127.0.0.1:1/", {}, "BAD_URL"},
      {"wrong password", url, SyncFault::Error("InvalidPassword", "wrong"), "InvalidPassword"},
      {"html 502", url, SyncFault::Raw(502, "text/html", "<html><h1>502 Bad Gateway</h1></html>"), "HttpError"},
      {"200 not an envelope", url, SyncFault::Raw(200, "text/html", "<html>portal</html>"), "REMOTE_ERROR"},
      {"answer over the limit", url,
       SyncFault::Raw(200, "application/json", std::string(sessionsvr::kAuthBodyLimit + 1, ' ')), "HttpError"},
      {"cut off", url, SyncFault::Cut(), "REMOTE_ERROR"},
      {"hangs", url, SyncFault::Delay(5000), "REMOTE_ERROR"},
      {"unreachable", FakeSync::RefusingURL(), {}, "REMOTE_ERROR"},
  };
  for (auto& c : cases) {
    // Cases without a fault fail before svc is asked: the address is refused, or nothing accepts
    // the connection.
    if (c.fault) svc.Inject("auth.login", *c.fault);
    auto [st, body] = Post("/api/server/login", {{"url", c.url}, {"password", "secret"}});
    EXPECT_EQ(st, 400) << c.name;
    EXPECT_EQ(body["error"]["code"], c.code) << c.name << ": " << body;
    // Error texts may stem from the remote answer, so their length must stay bounded whatever the
    // service sends.
    EXPECT_LE(body["error"]["message"].get<std::string>().size(), 400u) << c.name;
    EXPECT_EQ(KV("server_url"), "") << c.name;
    EXPECT_EQ(app_->link().Client(), nullptr) << c.name;
  }
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
}

TEST_P(ServicePairingTest, PairingAgainWithTheSameOrAnotherService) {
  auto pair = [&](FakeSync& s, const std::string& suffix = "") {
    auto [st, body] = Post("/api/server/login", {{"url", s.base_url() + suffix}, {"password", s.password()}});
    ASSERT_EQ(st, 200) << body;
  };
  pair(svc);
  auto sess = app_->sessions().Create("kept");
  ASSERT_TRUE(sess);
  ASSERT_TRUE(app_->db().SetSessionSynced(sess->ID, KV("server_id")));
  ASSERT_EQ(Post("/api/server/disconnect").first, 200);
  EXPECT_EQ(app_->db().Session(sess->ID)->SyncState, "local");  // disconnect detaches

  // Marked synced again by hand, since the disconnect has just detached it; otherwise the next
  // login would have nothing to keep or detach.
  ASSERT_TRUE(app_->db().SetSessionSynced(sess->ID, KV("server_id")));
  auto q = app_->events().Subscribe();
  // The slashes are trimmed before the comparison, so address and id match the last pairing: no
  // detach and no broadcast.
  pair(svc, "///");  // the same service, the URL with trailing slashes
  EXPECT_EQ(app_->db().Session(sess->ID)->SyncState, "synced");
  EXPECT_EQ(Count(q, "sessions_changed"), 0);

  FakeSync other;
  other.Start();
  // A different id makes pairServer detach the synced sessions to this device and broadcast once.
  pair(other);
  EXPECT_EQ(app_->db().Session(sess->ID)->SyncState, "local");
  EXPECT_EQ(app_->db().Session(sess->ID)->OwnerID, app_->deviceID());
  EXPECT_EQ(Count(q, "sessions_changed"), 1);
  EXPECT_EQ(KV("server_id"), "fake-" + other.base_url().substr(17, 5));

  // A service without an id is known by its URL.
  FakeSync anon;
  anon.SetServerID("");
  anon.Start();
  pair(anon, "/");
  EXPECT_EQ(KV("server_id"), anon.base_url());
}

TEST_F(PairingTest, TokensSurviveARefreshAndARestart) {
  svc.SetAccessLifetime(30);  // inside the 60 s margin: every call refreshes first
  ASSERT_EQ(Post("/api/server/login", {{"url", svc.base_url()}, {"password", "secret"}}).first, 200);
  // The event stream and the full pass that pairing starts make calls (and
  // refreshes) of their own: measured once the stream is open and the pass done.
  Settle();
  const std::string first = KV("server_refresh_token");
  int refreshes = svc.Count("auth.refresh");
  ASSERT_EQ(Get("/api/server/devices").first, 200);
  EXPECT_EQ(svc.Count("auth.refresh"), refreshes + 1);
  EXPECT_NE(KV("server_refresh_token"), first);
  // The service replaces the refresh token on each refresh, so the stored one must be the one it
  // now holds for this device.
  EXPECT_EQ(KV("server_refresh_token"), svc.RefreshTokenOf(app_->deviceID()));
  EXPECT_EQ(KV("server_access_token"), app_->link().Client()->currentAccess());

  StopApp();
  StartApp();
  ASSERT_NE(app_->link().Client(), nullptr);
  Settle();
  EXPECT_EQ(Get("/api/settings").second["server"]["url"], svc.base_url());
  // The rotated pair was saved: the refresh after the restart is accepted.
  refreshes = svc.Count("auth.refresh");
  ASSERT_EQ(Get("/api/server/devices").first, 200);
  EXPECT_EQ(svc.Count("auth.refresh"), refreshes + 1);
}

// The health value survives a restart; pairing clears it.
TEST_F(PairingTest, HealthSurvivesRestartAndPairingClearsIt) {
  app_->health().Set("server", "HttpError: x");
  StopApp();
  StartApp();
  EXPECT_EQ(app_->health().Reason(), "server");
  // pairServer resets the health value in memory and, as the key below shows, in the database.
  ASSERT_EQ(Post("/api/server/login", {{"url", svc.base_url()}, {"password", "secret"}}).first, 200);
  EXPECT_EQ(app_->health().Reason(), "");
  EXPECT_EQ(KV("sync_blocked"), "");
}

TEST_F(PairingTest, APullUnderWayWritesNothingOfTheOldServiceOnceThePairingChanges) {
  // A pull of the first service stops after its current-client check, with
  // the service's copy in hand, until the pairing with another service has
  // finished (nothing waited for the pull) or waits for the pull's lock.
  std::mutex m;
  std::condition_variable cv;
  std::string target;
  bool inWindow = false, go = false;
  Tuning t = SyncTestTuning();
  t.pull_window = [&](const std::string& sid) {
    std::unique_lock lk(m);
    // target stays empty until the session is seeded, so the pulls of the first pairing pass
    // through without stopping.
    if (sid != target) return;
    inWindow = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return go; });
  };
  // retireSyncClient calls this only when a sync lock is taken, here by the stopped pull. Letting
  // the pull go on frees that lock; otherwise the pairing would wait until the pull's 20 s limit
  // ran out.
  t.pairing_lock_wait = [&](const std::string&) {
    std::lock_guard lk(m);
    go = true;
    cv.notify_all();
  };
  StopApp();
  StartApp(t);
  PairApp();
  Settle();
  const std::string sid = svc.Seed(1, 1, svc.AddDevice("Phone"))[0];
  {
    std::lock_guard lk(m);
    target = sid;
  }
  app_->replicator().schedulePull(sid);
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inWindow; }));
  }
  FakeSync other;
  other.Start();
  auto [st, body] = Post("/api/server/login", {{"url", other.base_url()}, {"password", other.password()}});
  {
    // Covers a pairing that never had to wait for the lock: the pull is then released only here,
    // after the switch, and would show any late write.
    std::lock_guard lk(m);
    go = true;
    cv.notify_all();
  }
  Idle();
  ASSERT_EQ(st, 200) << body;
  // The pull landed before the switch: the session was detached with the
  // others, and nothing of the first service carries the second one's id.
  auto s = app_->db().Session(sid);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->SyncState, "local");
  EXPECT_EQ(s->ServerID, "");
  EXPECT_EQ(s->OwnerID, app_->deviceID());
}

TEST_F(PairingTest, ARefreshUnderWayWhenPairingWithAnotherServiceKeepsTheNewTokens) {
  svc.SetAccessLifetime(30);  // inside the 60 s margin: every call refreshes first
  PairApp();
  Settle();
  svc.Hold("auth.refresh");
  std::thread views([&] { (void)Get("/api/server/devices"); });
  const bool held = svc.WaitHeld("auth.refresh");
  FakeSync other;
  other.Start();
  // The login is skipped if the refresh was never held, and the assertions wait until after the
  // join: leaving the test with a joinable thread would terminate the process.
  const int st = held ? Post("/api/server/login", {{"url", other.base_url()}, {"password", other.password()}}).first : 0;
  // Read while the old refresh is still held, so a late save of the first service's tokens shows
  // up as a difference below.
  const std::string access = KV("server_access_token"), refresh = KV("server_refresh_token");
  svc.Release("auth.refresh");
  views.join();
  ASSERT_TRUE(held);
  ASSERT_EQ(st, 200);
  // The first service answered the refresh; its tokens were not saved.
  EXPECT_EQ(refresh, other.RefreshTokenOf(app_->deviceID()));
  EXPECT_EQ(KV("server_refresh_token"), refresh);
  EXPECT_EQ(KV("server_access_token"), access);
  EXPECT_EQ(app_->link().Client()->currentAccess(), access);
}

// The login notes the link's generation before its network call. The disconnect changes the
// pairing meanwhile, so pairServer's Begin refuses the outdated start with 409 and stores nothing.
TEST_F(PairingTest, ADisconnectDuringALoginIsNotUndoneByIt) {
  PairApp();
  Settle();
  svc.Hold("auth.login");
  std::pair<int, json> login;
  std::thread t([&] { login = Post("/api/server/login", {{"url", svc.base_url()}, {"password", svc.password()}}); });
  const bool held = svc.WaitHeld("auth.login");
  const int off = held ? Post("/api/server/disconnect").first : 0;
  svc.Release("auth.login");
  t.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(off, 200);
  EXPECT_EQ(login.first, 409) << login.second;
  EXPECT_EQ(login.second["error"]["code"], "PAIRING_CHANGED");
  EXPECT_EQ(app_->link().Client(), nullptr);
  for (const char* k : {"server_url", "server_access_token", "server_refresh_token", "server_device_id", "server_kind"}) {
    EXPECT_EQ(KV(k), "") << k;
  }
  // A login after it pairs as usual.
  PairApp();
  EXPECT_NE(app_->link().Client(), nullptr);
}

TEST_F(PairingTest, PairingAgainPullsWhatTheLastPairingPulled) {
  PairApp();
  Settle();
  // A session of this device on the service, pulled; then detached by a
  // disconnect. Its copy on the service does not change meanwhile.
  const std::string sid = svc.Seed(1, 1, app_->deviceID())[0];
  app_->replicator().schedulePass();
  Idle();
  ASSERT_EQ(app_->db().Session(sid)->SyncState, "synced");
  ASSERT_EQ(Post("/api/server/disconnect").first, 200);
  ASSERT_EQ(app_->db().Session(sid)->SyncState, "local");
  // The old stream must be gone before pairing again, because Settle expects the app's new stream
  // to be the only open one.
  WaitFor([&] { return svc.OpenStreams() == 0; });
  PairApp();
  Settle();
  auto s = app_->db().Session(sid);
  // The copy on the service is unchanged, so this pull happens only because retireSyncClient
  // cleared the remembered updatedAt values.
  EXPECT_EQ(s->SyncState, "synced");
  EXPECT_EQ(s->ServerID, KV("server_id"));
}

// Each ServicePairingTest case runs twice, once per backend.
INSTANTIATE_TEST_SUITE_P(, ServicePairingTest, testing::Values(SyncBackend::kFake, SyncBackend::kService),
                         testsupport::SyncBackendName);

}  // namespace
}  // namespace chatsvr
