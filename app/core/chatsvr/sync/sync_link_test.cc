// The link on a real store with no service behind it: the stored pairing
// across a restart, whether a new pairing leaves the stored service, which
// client is current, and one pairing change at a time.
#include "core/chatsvr/sync/sync_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/state/sync_health.h"
#include "core/chatsvr/store/store_fixture.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"

namespace chatsvr {
namespace {

class SyncLinkTest : public store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    prefs_ = std::make_unique<Preferences>(*st_, nullptr, "laptop");
    health_ = std::make_unique<SyncHealth>(*st_, hub_);
  }
  void TearDown() override {
    // Both were built on the store, so they go before the base class takes it down.
    health_.reset();
    prefs_.reset();
    StoreTest::TearDown();
  }
  // Links made in one test share the store, so a second one stands for the app after a restart: it
  // finds the stored pairing but has no client until Load.
  std::unique_ptr<SyncLink> NewLink() {
    return std::make_unique<SyncLink>(SyncLink::Deps{*st_, *prefs_, *health_, tuning_});
  }
  // The tokens carry the device id: Login("dev-1") gives "access-dev-1", which the restart test
  // looks for in the loaded client.
  static sessionsvr::LoginResult Login(const std::string& device) {
    sessionsvr::LoginResult l;
    l.AccessToken = "access-" + device;
    l.RefreshToken = "refresh-" + device;
    l.DeviceID = device;
    l.AccessExpiresAt = 4'102'444'800'000;  // past 2^32 seconds' worth of ms
    return l;
  }

  hub::Hub hub_;
  Tuning tuning_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<SyncHealth> health_;
};

TEST_F(SyncLinkTest, TheStoredPairingComesBackAfterARestartUntilForgotten) {
  // This link is gone at the end of the statement, so only the database carries the pairing on.
  NewLink()->Store("http://sync.test:81", "selfHosted", "svc-1", Login("dev-1"));
  auto link = NewLink();
  EXPECT_EQ(link->Client(), nullptr);
  link->Load();
  auto c = link->Client();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->BaseURL(), "http://sync.test:81");
  EXPECT_EQ(c->DeviceID(), "dev-1");
  EXPECT_EQ(c->currentAccess(), "access-dev-1");
  // Compared whole, so a token or another extra field in the view would fail here.
  EXPECT_EQ(link->View(), (nlohmann::json{{"paired", true},
                                          {"url", "http://sync.test:81"},
                                          {"deviceId", "dev-1"},
                                          {"kind", "selfHosted"}}));

  link->Forget();
  // A new link shows that the pairing left the store, not just the old link's memory.
  auto after = NewLink();
  after->Load();
  EXPECT_EQ(after->Client(), nullptr);
  EXPECT_EQ(after->View()["paired"], false);
  // The last address stays, so that pairing elsewhere is seen as a change.
  EXPECT_EQ(st_->KV("last_server_url").value_or(""), "http://sync.test:81");
}

TEST_F(SyncLinkTest, ChangesServiceByTheStoredIdOrElseTheLastAddress) {
  struct Row {
    const char* name;
    std::string storedID, lastURL, url, newID;
    bool changes;
  } rows[] = {
      {"nothing stored", "", "", "http://a", "x", false},
      {"same id at another address", "svc-1", "http://a", "http://b", "svc-1", false},
      {"another id at the same address", "svc-1", "http://a", "http://a", "svc-2", true},
      {"no id, same address but a slash", "", "http://a/", "http://a", "http://a", false},
      {"no id, another address", "", "http://a", "http://b", "http://b", true},
  };
  // Made before the rows are written, so this one link has to answer from what is stored at each
  // call.
  auto link = NewLink();
  for (const Row& r : rows) {
    ASSERT_TRUE(st_->SetKV("server_id", r.storedID));
    ASSERT_TRUE(st_->SetKV("last_server_url", r.lastURL));
    EXPECT_EQ(link->ChangesService(r.url, r.newID), r.changes) << r.name;
  }
}

TEST_F(SyncLinkTest, OnlyTheLinkedClientNotClosedIsCurrent) {
  auto link = NewLink();
  auto a = link->NewClient("http://a", "t", "r", 0, "d");
  auto b = link->NewClient("http://b", "t", "r", 0, "d");
  EXPECT_FALSE(link->Current(a.get())) << "made, not linked";
  link->Set(a);
  EXPECT_TRUE(link->Current(a.get()));
  EXPECT_FALSE(link->Current(nullptr));
  link->Set(b);
  EXPECT_FALSE(link->Current(a.get()));
  // Closing does not unlink: Client() still returns b while Current() turns false.
  b->Close();
  EXPECT_FALSE(link->Current(b.get())) << "closed, still linked";
  EXPECT_EQ(link->Client(), b);
}

TEST_F(SyncLinkTest, OnePairingChangeAtATimeAndALoginOvertakenIsRefused) {
  auto link = NewLink();
  const uint64_t before = link->Generation();
  // The generation still equals startedAt, so the change starts; it is counted at its start, not
  // at its end.
  auto first = link->Begin(before);
  ASSERT_TRUE(first);
  EXPECT_EQ(link->Generation(), before + 1);

  std::atomic<bool> secondStarted{false};
  std::thread second([&] {
    // Without startedAt this waits instead of being refused; c ends the second change when the
    // lambda returns.
    auto c = link->Begin();
    secondStarted = c.has_value();
  });
  // Gives the thread time to reach Begin; a slow start cannot make the check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(secondStarted) << "a second change ran while the first was under way";
  { auto end = std::move(*first); }
  // The block above moved the change into a local, whose destruction ended it and left first with
  // nothing to end; otherwise this join would hang.
  second.join();
  EXPECT_TRUE(secondStarted);

  // A login that read the generation before both changes changes nothing.
  auto stale = link->Begin(before);
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().Text().find("PAIRING_CHANGED"), std::string::npos) << stale.error().Text();
  // One for each of the two changes; the refused Begin adds none.
  EXPECT_EQ(link->Generation(), before + 2);
}

}  // namespace
}  // namespace chatsvr
