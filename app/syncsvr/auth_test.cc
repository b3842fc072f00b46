#include "syncsvr/auth.h"

#include <gtest/gtest.h>

#include <set>

namespace syncsvr {
namespace {

TEST(Password, HashVerifiesOnlyItsPassword) {
  const ScryptParams cheap{1u << 10, 8, 1};
  auto h1 = HashPassword("secret pw", cheap);
  auto h2 = HashPassword("secret pw", cheap);
  ASSERT_TRUE(h1 && h2);
  EXPECT_NE(*h1, *h2) << "salted";
  EXPECT_EQ(h1->rfind("scrypt$1024$8$1$", 0), 0u);
  EXPECT_EQ(h1->find("secret"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("secret pw", *h1));
  EXPECT_FALSE(VerifyPassword("secret pX", *h1));
  EXPECT_FALSE(VerifyPassword("", *h1));
  // Damaged or hostile stored values never match (and never allocate huge costs).
  for (std::string bad : {std::string(""), std::string("scrypt$1024$8$1$zz$00"),
                          std::string("scrypt$99999999999$8$1$00$00"), std::string("plain"),
                          h1->substr(0, h1->size() - 2)}) {
    EXPECT_FALSE(VerifyPassword("secret pw", bad)) << bad;
  }
}

TEST(Tokens, RandomAndHashed) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto t = NewToken();
    EXPECT_EQ(t.size(), 43u);
    EXPECT_TRUE(seen.insert(t).second);
  }
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LoginLimiter, FailuresEmptyTheBuckets) {
  LoginLimiter::Options o;
  o.burst = 3;
  o.interval = std::chrono::seconds(10);
  o.globalBurst = 5;
  o.globalInterval = std::chrono::seconds(1);
  LoginLimiter l(o);
  auto t0 = LoginLimiter::Clock::now();
  int retry = 0;
  // Successful logins give their attempt back.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(l.Take("a", &retry, t0));
    l.Refund("a", t0);
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.Take("a", &retry, t0)) << i;  // failed ones keep it
  EXPECT_FALSE(l.Take("a", &retry, t0));
  EXPECT_EQ(retry, 10);
  // A refused attempt takes nothing from the service's bucket: another
  // address has its own bucket, until the global one runs dry.
  EXPECT_TRUE(l.Take("b", &retry, t0));
  EXPECT_TRUE(l.Take("b", &retry, t0));
  EXPECT_FALSE(l.Take("c", &retry, t0));
  EXPECT_EQ(retry, 1);
  // One interval later "a" may try once more.
  auto t1 = t0 + std::chrono::seconds(10);
  EXPECT_TRUE(l.Take("a", &retry, t1));
  EXPECT_FALSE(l.Take("a", &retry, t1));
}

// The table of addresses stays small without being scanned: an address
// whose bucket is full again is forgotten as others arrive, and the table
// never holds more than maxAddresses.
TEST(LoginLimiter, AddressTableIsBounded) {
  LoginLimiter::Options o;
  o.burst = 2;
  o.interval = std::chrono::seconds(1);
  o.globalBurst = 1 << 30;
  o.maxAddresses = 100;
  LoginLimiter l(o);
  auto t = LoginLimiter::Clock::now();
  int retry = 0;
  for (int i = 0; i < 5000; ++i) {
    t += std::chrono::seconds(3);  // every earlier address is full again
    ASSERT_TRUE(l.Take("a" + std::to_string(i), &retry, t));
  }
  EXPECT_LE(l.Tracked(), 2u);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(l.Take("b" + std::to_string(i), &retry, t));  // all at once
  EXPECT_EQ(l.Tracked(), 100u);
}

}  // namespace
}  // namespace syncsvr
