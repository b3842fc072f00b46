// Credentials of the sync service: the account password (kept only as a
// salted scrypt hash), bearer tokens (random, kept only as their SHA-256)
// and the limiter of login attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace syncsvr {

// scrypt cost; the stored hash records the values it was made with, so they
// can change without invalidating stored passwords.
struct ScryptParams {
  uint64_t N = 1u << 15;  // 32 MiB of memory with r = 8
  uint64_t r = 8;
  uint64_t p = 1;
};

// "scrypt$<N>$<r>$<p>$<salt hex>$<hash hex>" with a fresh 16-byte salt.
base::Result<std::string> HashPassword(std::string_view password, const ScryptParams& params = {});
// Whether password matches a stored hash (compared in constant time). A
// malformed stored hash never matches.
bool VerifyPassword(std::string_view password, const std::string& stored);

// A fresh bearer token: 32 random bytes, base64url without padding.
std::string NewToken();
// Lowercase hex SHA-256 of data (tokens are stored and looked up by it).
std::string SHA256Hex(std::string_view data);
// Bytes as lowercase hex.
std::string ToHex(const unsigned char* p, size_t n);
// n random bytes as lowercase hex.
std::string RandomHex(size_t n);

// Login attempts per client address and for the whole service, as token
// buckets: each address may try `burst` times and then once every
// `interval`; the whole service `globalBurst` times and then once every
// `globalInterval`. An attempt takes its token from both buckets before the
// password is checked, so parallel attempts cannot outrun the count (at most
// the bursts are in flight); a successful login gives its token back, so
// devices behind one address never lock each other out. Thread-safe.
class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    int burst = 5;
    Clock::duration interval = std::chrono::seconds(12);
    int globalBurst = 30;
    Clock::duration globalInterval = std::chrono::seconds(1);
    // Addresses tracked at once. An address whose bucket is full again is
    // forgotten as others arrive; past this many the longest untouched one
    // goes (the service's bucket still holds).
    size_t maxAddresses = 65536;
  };
  LoginLimiter() : LoginLimiter(Options{}) {}
  explicit LoginLimiter(Options opt) : opt_(opt) {}

  // Takes one attempt of addr. False, with nothing taken, when addr or the
  // service must wait; *retryAfter is then the wait in whole seconds (at
  // least 1).
  bool Take(const std::string& addr, int* retryAfter, Clock::time_point now = Clock::now());
  // Gives back an attempt taken by Take: the password was right, or was
  // never checked.
  void Refund(const std::string& addr, Clock::time_point now = Clock::now());
  // Addresses tracked right now.
  size_t Tracked() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at{};
  };
  // Refills b up to now; the wait until it holds one token (0 when it does).
  static double Refill(Bucket& b, int burst, Clock::duration interval, Clock::time_point now);
  Bucket& AddrBucket(const std::string& addr, Clock::time_point now);
  Bucket& GlobalBucket(Clock::time_point now);

  struct Entry {
    Bucket bucket;
    std::list<std::string>::iterator pos;  // in order_
  };
  const Options opt_;
  mutable std::mutex mu_;
  // Guarded by mu_: the buckets, and their addresses from the longest
  // untouched to the last touched, so forgetting never scans the table.
  std::unordered_map<std::string, Entry> perAddr_;
  std::list<std::string> order_;
  Bucket global_{};
  bool globalInit_ = false;
};

}  // namespace syncsvr
