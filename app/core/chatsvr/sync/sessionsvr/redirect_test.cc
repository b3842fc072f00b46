/*
 * Checks the redirect policy first on classifyHop alone, then through whole client calls against
 * two fake services. The fixture signs in at svc, and each test injects a redirect fault there
 * before making the call that meets it. What the services recorded afterwards shows which method,
 * body and headers went over each hop, and what never reached the second origin.
 */
#include "core/chatsvr/sync/sessionsvr/redirect.h"

#include <gtest/gtest.h>

#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "testsupport/fake_sync.h"

namespace sessionsvr {
namespace {

using testsupport::FakeSync;
using testsupport::SyncFault;

// The rows cover both ways in which ports can agree: written out, or implied by the scheme, as
// with port 80 against none. For http to https on one host, 8080 to 8080 stays on the origin while
// 8080 to 9443 leaves it.
TEST(RedirectTest, HopClassification) {
  struct {
    const char* from;
    const char* to;
    Hop hop;
  } cases[] = {
      {"http://a.example/v1/x", "http://a.example/other", Hop::kSameOrigin},
      {"http://a.example/v1/x", "http://A.example:80/other", Hop::kSameOrigin},
      {"http://a.example/v1/x", "https://a.example/v1/x", Hop::kSameOrigin},  // upgrade
      {"http://a.example:8080/v1/x", "https://a.example:8080/v1/x", Hop::kSameOrigin},
      {"http://a.example:8080/v1/x", "https://a.example:9443/v1/x", Hop::kCrossOrigin},
      {"https://a.example/v1/x", "http://a.example/v1/x", Hop::kRefused},  // downgrade
      {"https://a.example/v1/x", "https://b.example/v1/x", Hop::kCrossOrigin},
      {"http://a.example:1/v1/x", "http://a.example:2/v1/x", Hop::kCrossOrigin},
      {"http://a.example/v1/x", "ftp://a.example/v1/x", Hop::kRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyHop(c.from, c.to), c.hop) << c.from << " -> " << c.to;
}

// svc is the client's home and other stands for a foreign origin. Both must be started before
// Login, which needs the address of svc. sync is declared last and so is destroyed before the
// services it talks to.
class RedirectFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc.Start();
    other.Start();
    auto login = Login(base::Context::Background(), svc.base_url(), "secret", "Mac", "darwin", "dev-a", "en-US");
    ASSERT_TRUE(login) << login.error().Text();
    sync = std::make_unique<Sync>(svc.base_url(), login->AccessToken, login->RefreshToken,
                                  login->AccessExpiresAt, login->DeviceID, "en-US");
  }
  FakeSync svc, other;
  std::unique_ptr<Sync> sync;
};

TEST_F(RedirectFollowTest, SameOriginHopsKeepMethodBodyAndHeaders) {
  // HTTP clients commonly turn a POST into a GET on 301, 302 or 303, so these are tested along
  // with 307 and 308, which keep the method.
  for (int status : {301, 302, 303, 307, 308}) {
    // Two hops make three requests: the original and one for each redirect.
    svc.Inject("sessions.create", SyncFault::Redirect(status, 2));
    const std::string id = "s" + std::to_string(status);
    auto s = sync->CreateSession(base::Context::Background(), id, "T");
    ASSERT_TRUE(s) << status << ": " << s.error().Text();
    auto reqs = svc.Requests();
    // The last three requests: the first answer's, hop 1 and hop 0.
    ASSERT_GE(reqs.size(), 3u);
    // The service's record also holds the login and the earlier rounds, so only its tail belongs
    // to this call.
    for (size_t i = reqs.size() - 3; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method, "POST") << status;
      EXPECT_EQ(reqs[i].JSON()["id"], id) << status;
      EXPECT_TRUE(reqs[i].headers.Get("Authorization").starts_with("Bearer ")) << status;
      EXPECT_EQ(reqs[i].headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(reqs[i].headers.Get("X-Language"), "en-US");
      // Equal ids in all three show that a hop carries the trace id on instead of drawing a new
      // one.
      EXPECT_EQ(reqs[i].headers.Get("X-Trace-Id"), reqs.back().headers.Get("X-Trace-Id"));
    }
  }
}

TEST_F(RedirectFollowTest, CrossOriginDropsAuthorizationAndRefusesAuthCalls) {
  svc.Inject("devices.list", SyncFault::Redirect(307, 1, other.origin()));
  // The other service refuses the call without a token ("Unauthorized"), so
  // the client refreshes at home and repeats it there.
  (void)sync->ListDevices(base::Context::Background());
  auto seen = other.Requests("devices.list");
  // Exactly one request arrives: the fault covers one call, so the repeat after the refresh is
  // answered at home.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "");
  EXPECT_EQ(seen[0].headers.Get("X-Language"), "en-US");
  // Looks at everything the other service received, not just the device call, so a token leaking
  // through any other request would show.
  for (const auto& r : other.Requests()) EXPECT_EQ(r.headers.Get("Authorization"), "");

  svc.Inject("auth.login", SyncFault::Redirect(307, 1, other.origin()));
  auto login = Login(base::Context::Background(), svc.base_url(), "secret", "Mac", "darwin", "dev-a", "");
  ASSERT_FALSE(login);
  EXPECT_NE(login.error().Text().find("refused"), std::string::npos);
  EXPECT_EQ(other.Count("auth.login"), 0);  // the password stayed home

  // A refresh counts as an auth call too, so it fails at the hop even with status 308, and the
  // other service sees nothing.
  svc.Inject("auth.refresh", SyncFault::Redirect(308, 1, other.origin()));
  EXPECT_FALSE(sync->Refresh(base::Context::Background()));
  EXPECT_EQ(other.Count("auth.refresh"), 0);
}

TEST_F(RedirectFollowTest, TenRequestsAtMost) {
  // Nine redirects plus the original request use up kMaxRequests exactly; the tenth redirect below
  // is the first one too many.
  svc.Inject("account.info", SyncFault::Redirect(302, 9));  // 10 requests in all
  EXPECT_TRUE(sync->AccountInfo(base::Context::Background()));
  svc.Inject("account.info", SyncFault::Redirect(302, 10));  // would need an 11th
  auto r = sync->AccountInfo(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stopped after 10 redirects");
}

}  // namespace
}  // namespace sessionsvr
