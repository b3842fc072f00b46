/*
 * Drives the session service client end to end against a service the fixture starts, and checks
 * both what the client returns and what went over the wire. Each case logs in to get tokens,
 * builds a Sync from them, and then reads the requests that svc recorded or the token pairs that
 * OnTokens saved. Faults are injected or requests held before the call under test, so refresh,
 * closing and error mapping can be observed at a chosen moment. The cases run on the fake service,
 * and those written with TEST_P are run for a second backend too.
 */
#include "core/chatsvr/sync/sessionsvr/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testsupport/fake_sync.h"
#include "testsupport/sync_backend.h"
#include "testsupport/temp_dir.h"

namespace sessionsvr {
namespace {

using json = nlohmann::json;
using testsupport::FakeSync;
using testsupport::SyncBackend;
using testsupport::SyncFault;
const base::Context bg = base::Context::Background();

class SyncTest : public ::testing::Test {
 protected:
  // The prefix ends in a slash on purpose: together with the slashes that Paired appends, it shows
  // that the client normalises its base URL.
  void SetUp() override { svc.Start("/sync/"); }
  // A client logged in as device dev; OnTokens records every save.
  std::unique_ptr<Sync> Paired(const std::string& dev = "dev-a", Options opt = {}) {
    // One extra slash goes to Login and two to the constructor below; LoginAndActionsOnTheWire
    // then expects BaseURL to equal the plain svc.base_url().
    auto login = Login(bg, svc.base_url() + "/", svc.password(), "Mac", "darwin", dev, "en-US");
    EXPECT_TRUE(login) << login.error().Text();
    auto s = std::make_unique<Sync>(svc.base_url() + "//", login->AccessToken, login->RefreshToken,
                                    login->AccessExpiresAt, login->DeviceID, "en-US", opt);
    // The callback runs on whichever thread does the refresh, so the list is locked. It captures
    // the fixture, which must therefore outlive the client. It is attached after the login, so
    // saved holds refreshed tokens and not the first pair.
    s->OnTokens = [this](const std::string& a, const std::string& r, int64_t) {
      std::lock_guard lk(savedMu);
      saved.emplace_back(a, r);
    };
    return s;
  }
  // Members are destroyed in reverse order, so svcProcess goes before dir, which holds the data
  // path that SyncServiceTest hands to the backend.
  testsupport::TempDir dir;
  testsupport::SyncProcess svcProcess;
  FakeSync svc;
  std::mutex savedMu;
  std::vector<std::pair<std::string, std::string>> saved;
};

// The cases that hold for the real service as well.
class SyncServiceTest : public SyncTest, public testing::WithParamInterface<SyncBackend> {
 protected:
  void SetUp() override {
    testsupport::StartSyncBackend(GetParam(), svc, svcProcess, TESSIV_SYNC_BINARY, dir.path().string() + "/sync",
                                  "/sync/");
  }
};

TEST_P(SyncServiceTest, LoginAndActionsOnTheWire) {
  // The empty language at the end is what makes the X-Language check below meaningful: the client
  // must fall back to zh-CN.
  auto login = Login(bg, svc.base_url(), svc.password(), "Mac", "darwin", "dev-a", "");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->DeviceID, "dev-a");
  EXPECT_FALSE(login->ServerID.empty());
  EXPECT_GT(login->AccessExpiresAt, 0);
  auto lr = svc.Requests("auth.login").back();
  EXPECT_EQ(lr.path, "/sync/v1/auth.login");
  // There is no access token before a login, so the header has to be absent or empty.
  EXPECT_EQ(lr.headers.Get("Authorization"), "");
  EXPECT_EQ(lr.headers.Get("X-Language"), "zh-CN");
  EXPECT_EQ(lr.JSON(), (json{{"password", svc.password()}, {"name", "Mac"}, {"platform", "darwin"}, {"deviceId", "dev-a"}}));

  auto s = Paired();
  EXPECT_EQ(s->BaseURL(), svc.base_url());
  const size_t before = s->ListDevices(bg).value_or(DevicesResult{}).devices.size();  // the relay has one too
  svc.AddDevice("Phone", "ios");
  auto d = s->ListDevices(bg);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->currentDeviceId, "dev-a");
  EXPECT_EQ(d->devices.size(), before + 1);
  auto r = svc.Requests("devices.list").back();
  EXPECT_EQ(r.body, "");  // no request object, no body
  EXPECT_EQ(r.headers.Get("Content-Type"), "");
  EXPECT_EQ(r.headers.Get("Authorization"), "Bearer " + s->currentAccess());
  EXPECT_EQ(r.headers.Get("X-Trace-Id").size(), 26u);
  // Clearing the language on a live client must bring back the same default as an empty one at
  // login, not send an empty header.
  s->SetLanguage("");
  ASSERT_TRUE(s->AccountInfo(bg));
  EXPECT_EQ(svc.Requests("account.info").back().headers.Get("X-Language"), "zh-CN");

  // A refused login has to arrive as a RemoteError with the service's own code, so that callers
  // can tell a wrong password from a transport failure.
  auto wrong = LoginOfficial(bg, svc.base_url(), "+8613800000000", "bad", "Mac", "darwin", "dev-b", "");
  ASSERT_FALSE(wrong);
  auto re = RemoteError::From(wrong.error());
  ASSERT_TRUE(re);
  EXPECT_EQ(re->Code, "InvalidPassword");
}

TEST_F(SyncTest, TokenExpiredRefreshesOnceAndRepeatsWithTheSameTrace) {
  auto s = Paired();
  const std::string oldRefresh = svc.RefreshTokenOf("dev-a");
  // The fault is used up by one call. The first devices.list is refused, the client refreshes, and
  // the repeat succeeds, which gives the two recorded calls and one refresh checked below.
  svc.Inject("devices.list", SyncFault::Error("TokenExpired"));
  ASSERT_TRUE(s->ListDevices(bg));
  EXPECT_EQ(svc.Count("auth.refresh"), 1);
  auto calls = svc.Requests("devices.list");
  ASSERT_EQ(calls.size(), 2u);
  // An equal trace id ties both attempts to one caller action, while a different Authorization
  // proves that the repeat used the new access token.
  EXPECT_EQ(calls[0].headers.Get("X-Trace-Id"), calls[1].headers.Get("X-Trace-Id"));
  EXPECT_NE(calls[0].headers.Get("Authorization"), calls[1].headers.Get("Authorization"));
  EXPECT_EQ(svc.Requests("auth.refresh")[0].JSON()["refreshToken"], oldRefresh);
  // The refresh identifies itself by the token in its body; the expired access token must not go
  // along.
  EXPECT_EQ(svc.Requests("auth.refresh")[0].headers.Get("Authorization"), "");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].first, s->currentAccess());
  EXPECT_EQ(saved[0].second, svc.RefreshTokenOf("dev-a"));

  // A second refusal in a row goes back to the caller.
  svc.Inject("devices.list", SyncFault::Error("Unauthorized"), 2);
  auto again = s->ListDevices(bg);
  ASSERT_FALSE(again);
  EXPECT_EQ(RemoteError::From(again.error())->Code, "Unauthorized");
  EXPECT_EQ(svc.Count("auth.refresh"), 2);

  // The same refusal with status 401 is final at once.
  svc.Inject("devices.list", SyncFault::Error("TokenExpired", "", 401));
  auto direct = s->ListDevices(bg);
  ASSERT_FALSE(direct);
  EXPECT_EQ(RemoteError::From(direct.error())->Status, 401);
  EXPECT_EQ(svc.Count("auth.refresh"), 2);
}

TEST_F(SyncTest, ConcurrentCallsShareOneRefresh) {
  // Expiry unknown to the client: every call learns of it from the service.
  auto login = Login(bg, svc.base_url(), "secret", "Mac", "darwin", "dev-a", "");
  ASSERT_TRUE(login);
  // Expiry 0 stands for unknown, so the client can't refresh ahead of time and has to be told by a
  // refusal.
  Sync s(svc.base_url(), login->AccessToken, login->RefreshToken, 0, "dev-a", "");
  std::atomic<int> saves{0};
  s.OnTokens = [&](const std::string&, const std::string&, int64_t) { ++saves; };
  svc.ExpireAccessTokens();
  // Holding the answer keeps the refresh in flight until every thread has been refused. Without it
  // an early refresh could finish first, and late callers would simply use the new token without
  // testing the sharing.
  svc.Hold("auth.refresh");
  constexpr int kCalls = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kCalls; ++i) {
    ts.emplace_back([&] {
      if (s.ListDevices(bg)) ++ok;
    });
  }
  ASSERT_TRUE(svc.WaitHeld("auth.refresh"));
  // All 20 first attempts must have reached the service before the release. They then wait for, or
  // pick up, the one refresh and repeat their call.
  ASSERT_TRUE(svc.WaitForCalls("devices.list", kCalls));
  svc.Release("auth.refresh");
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kCalls);
  EXPECT_EQ(svc.Count("auth.refresh"), 1);
  // One save as well as one refresh: threads that only waited must not report the tokens again.
  EXPECT_EQ(saves.load(), 1);
  EXPECT_EQ(s.currentAccess().substr(0, 3), "at-");

  // Known expiry in the past: the proactive path shares one refresh too.
  Sync p(svc.base_url(), "stale", svc.RefreshTokenOf("dev-a"), 1, "dev-a", "");
  svc.Hold("auth.refresh");
  std::vector<std::thread> ps;
  ok = 0;
  for (int i = 0; i < kCalls; ++i) {
    ps.emplace_back([&] {
      if (p.AccountInfo(bg)) ++ok;
    });
  }
  ASSERT_TRUE(svc.WaitHeld("auth.refresh"));
  svc.Release("auth.refresh");
  for (auto& t : ps) t.join();
  EXPECT_EQ(ok.load(), kCalls);
  EXPECT_EQ(svc.Count("auth.refresh"), 2);
}

TEST_F(SyncTest, RefreshRules) {
  auto s = Paired();
  const std::string refresh = svc.RefreshTokenOf("dev-a");
  // An answer without a refresh token keeps the stored one.
  svc.SetRefreshOmitsToken(true);
  // The saved pair must repeat the old refresh token. Saving an empty one would leave the device
  // unable to refresh after a restart.
  ASSERT_TRUE(s->Refresh(bg));
  EXPECT_TRUE(s->hasRefresh());
  EXPECT_EQ(saved.back().second, refresh);
  // expiresIn 0: the expiry is now, so the next call refreshes first.
  svc.SetRefreshOmitsToken(false);
  svc.SetAccessLifetime(0);
  ASSERT_TRUE(s->Refresh(bg));
  ASSERT_TRUE(s->ListDevices(bg));
  // Two explicit refreshes plus the one that ListDevices starts by itself, because a lifetime of 0
  // has already run out, make 3.
  EXPECT_EQ(svc.Count("auth.refresh"), 3);
  // A failed refresh leaves the tokens as they were.
  const std::string before = s->currentAccess();
  svc.Inject("auth.refresh", SyncFault::Raw(502, "text/html", "<html>bad gateway</html>"));
  auto f = s->Refresh(bg);
  ASSERT_FALSE(f);
  // The old pair has to survive a gateway error; dropping it would log the device out over a
  // passing fault.
  EXPECT_EQ(s->currentAccess(), before);
  // No refresh token at all.
  Sync bare(svc.base_url(), "x", "", 0, "dev-a", "");
  auto none = bare.Refresh(bg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Unauthorized: missing refresh token");
  // A token with unknown expiry is never refreshed ahead of time.
  svc.SetAccessLifetime(3600);
  auto fresh = Paired("dev-c");
  // The refresh token is made up, so the call can only succeed on the access token. The unchanged
  // counter shows that no refresh was even tried.
  Sync unknown(svc.base_url(), fresh->currentAccess(), "rt-x", 0, "dev-c", "");
  const int refreshes = svc.Count("auth.refresh");
  ASSERT_TRUE(unknown.ListDevices(bg));
  EXPECT_EQ(svc.Count("auth.refresh"), refreshes);
}

TEST_F(SyncTest, ARefreshAnsweredAfterCloseSavesNothing) {
  // The answer of a refresh in flight when the client is closed (pairing
  // with another service meanwhile saved that service's tokens) must not
  // reach OnTokens.
  auto s = Paired();
  const std::string before = svc.RefreshTokenOf("dev-a");
  svc.Hold("auth.refresh");
  base::Result<void> r;
  std::thread refresh([&] { r = s->Refresh(bg); });
  const bool held = svc.WaitHeld("auth.refresh");
  if (held) s->Close();
  // Release and join come before the held assertion because ASSERT_TRUE leaves the function at
  // once, and destroying a thread that is still joinable ends the whole process.
  svc.Release("auth.refresh");
  refresh.join();
  ASSERT_TRUE(held);
  EXPECT_NE(svc.RefreshTokenOf("dev-a"), before);  // the service did answer with new tokens
  EXPECT_TRUE(saved.empty());
  ASSERT_FALSE(r);
  // The caller must see a cancellation and not success, since the new tokens were thrown away.
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled)) << r.error().Text();
}

TEST_F(SyncTest, BadAnswers) {
  // The 500 ms limit makes the 3000 ms delay below run into the deadline while keeping the test
  // short.
  auto s = Paired("dev-a", Options{std::chrono::milliseconds(500)});
  struct Case {
    const char* name;
    SyncFault fault;
    base::ErrorKind kind;
    std::string code;  // RemoteError code when not empty
  } cases[] = {
      {"html 500", SyncFault::Raw(500, "text/html", "<html>oops</html>"), base::ErrorKind::kRemote, "HttpError"},
      {"200 not an envelope", SyncFault::Raw(200, "application/json", "[1,2]"), base::ErrorKind::kRemote,
       "HttpError"},
      {"200 html", SyncFault::Raw(200, "text/html", "<html/>"), base::ErrorKind::kRemote, "HttpError"},
      {"cut body", SyncFault::Cut(), base::ErrorKind::kNetwork, ""},
      {"reset", SyncFault::Reset(), base::ErrorKind::kNetwork, ""},
      {"hangs past the limit", SyncFault::Delay(3000), base::ErrorKind::kDeadlineExceeded, ""},
      {"service code", SyncFault::Error("StorageLimit", "full"), base::ErrorKind::kRemote, "StorageLimit"},
      // A million levels of nesting would overflow the stack of the code
      // that encodes the decoded value later.
      {"answer nested too deeply",
       SyncFault::Raw(200, "application/json",
                      "{\"success\":true,\"data\":{\"items\":" + std::string(1 << 20, '[') +
                          std::string(1 << 20, ']') + "}}"),
       base::ErrorKind::kRemote, "HttpError"},
      {"refusal nested too deeply",
       SyncFault::Raw(400, "application/json",
                      "{\"success\":false,\"errCode\":\"X\",\"data\":{\"a\":" + std::string(1 << 20, '[') +
                          std::string(1 << 20, ']') + "}}"),
       base::ErrorKind::kRemote, "HttpError"},
  };
  for (auto& c : cases) {
    // Each fault serves a single request. If the client quietly tried again, the second answer
    // would be good and the ASSERT_FALSE would fail, so this also checks that such errors aren't
    // retried.
    svc.Inject("account.info", c.fault);
    auto r = s->AccountInfo(bg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.kind)) << c.name << ": " << r.error().Text();
    if (!c.code.empty()) {
      EXPECT_EQ(RemoteError::From(r.error())->Code, c.code) << c.name;
    }
    // Error texts end up in logs and dialogs, so they must stay short even when the answer is over
    // two million bytes, as in the nested cases.
    EXPECT_LE(r.error().Text().size(), 400u) << c.name;
  }
  // A second client with the default options is used because an answer of 33554442 bytes, ten over
  // the limit, might not arrive within 500 ms.
  auto big = Paired("dev-b");
  svc.Inject("account.info", SyncFault::Raw(200, "application/json", std::string(kActionBodyLimit + 10, ' ')));
  auto tooLarge = big->AccountInfo(bg);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().Text(), "HttpError: response larger than 33554432 bytes");

  // Nothing accepts the connection here, so the failure must be reported as a network error and
  // not as a RemoteError.
  Sync refused(FakeSync::RefusingURL(), "a", "r", 0, "d", "");
  auto r = refused.ListDevices(bg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kNetwork)) << r.error().Text();
}

TEST_P(SyncServiceTest, SessionsAndTransfers) {
  auto s = Paired();
  auto created = s->CreateSession(bg, "S1", "Title");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->OwnerID, "dev-a");
  auto dup = s->CreateSession(bg, "S1", "Title");
  ASSERT_FALSE(dup);
  EXPECT_EQ(RemoteError::From(dup.error())->Code, "SessionExists");
  // The turn has a question and no answer, which is why the session is listed with HasOpenTurn set
  // further down.
  json turn = {{"id", "T1"}, {"parentTurnId", "0"}, {"q", {{"text", "hi"}}}, {"createdAt", 1}};
  json req = {{"sessionId", "S1"}, {"turn", turn}};
  ASSERT_TRUE(s->Do(bg, "sessions.turn.append", &req, nullptr));
  auto got = s->GetSession(bg, "S1");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Turns.size(), 1u);
  EXPECT_EQ(got->Turns[0].Q.Text, "hi");
  auto list = s->ListSessions(bg);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].HasOpenTurn);
  // The fallback is true so that a failed call fails the check as well, instead of passing for
  // "not there".
  EXPECT_FALSE(s->HasAttachment(bg, "A1").value_or(true));

  // Upload through the instruction, then download it again.
  auto up = s->prepare(bg, "attachments.getUploadUrl",
                       {{"id", "A1"}, {"sessionId", "S1"}, {"name", "a.txt"}, {"mime", "text/plain"}, {"size", 5},
                        {"md5", "5d41402abc4b2a76b9719d911017c592"},
                        {"sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}});
  ASSERT_TRUE(up) << up.error().Text();
  auto put = s->directRequest(bg, *up, "hello", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  // Finishing comes after the bytes are stored and must name the objectKey from the same
  // instruction, which links the stored object to attachment A1.
  json fin = {{"id", "A1"}, {"sessionId", "S1"}, {"objectKey", up->objectKey}, {"name", "a.txt"}, {"size", 5},
              {"sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}};
  ASSERT_TRUE(s->Do(bg, "attachments.finishUpload", &fin, nullptr));
  auto down = s->prepare(bg, "attachments.getDownloadUrl", {{"attachmentId", "A1"}});
  ASSERT_TRUE(down);
  auto get = s->directRequest(bg, *down, "", "");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->ReadAll(bg, 100).value_or(""), "hello");
  // A relative address is joined to the base with one slash, while an absolute one has to stay as
  // it is.
  EXPECT_EQ(s->resolveURL("upload/abc"), svc.base_url() + "/upload/abc");
  EXPECT_EQ(s->resolveURL("https://cdn.example/x"), "https://cdn.example/x");
  // The envelope reports success but carries no address. prepare must turn that into an error
  // here, before a request is sent to an empty URL.
  svc.Inject("attachments.getUploadUrl", SyncFault::Raw(200, "application/json", R"({"success":true,"data":{}})"));
  auto empty = s->prepare(bg, "attachments.getUploadUrl", {{"id", "A2"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "attachments.getUploadUrl returned empty URL");
}

// Every TEST_P case runs once per backend, with the backend's name in the test name. The TEST_F
// cases run once, on the fake.
INSTANTIATE_TEST_SUITE_P(, SyncServiceTest, testing::Values(SyncBackend::kFake, SyncBackend::kService),
                         testsupport::SyncBackendName);

}  // namespace
}  // namespace sessionsvr
