/*
 * Hashes and checks passwords, makes random tokens and digests with OpenSSL, and meters login
 * attempts. A password hash is one string that carries its own costs and salt, so checking parses
 * the string and repeats the derivation with those values. The limiter keeps one bucket for each
 * tracked address and one for the service, all behind one mutex. Buckets have no timer: they are
 * refilled from the elapsed time whenever they are touched. Take spends from both buckets or from
 * neither, and Refund returns one token to both.
 */
#include "syncsvr/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

#include "core/base/strings.h"

namespace syncsvr {

// Writes the high half of each byte first, so the byte 0x4b becomes "4b" and n bytes give 2n
// characters.
std::string ToHex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

namespace {

// Reverses ToHex and accepts lowercase digits only: "7f" gives 7 * 16 + 15 = 127. An odd length or
// another character returns false, and out may then hold the bytes read so far. An empty string
// succeeds with no bytes.
bool Unhex(std::string_view s, std::vector<unsigned char>* out) {
  if (s.size() % 2 != 0) return false;
  out->clear();
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    int a = val(s[i]), b = val(s[i + 1]);
    if (a < 0 || b < 0) return false;
    out->push_back(static_cast<unsigned char>(a * 16 + b));
  }
  return true;
}

// With the default costs the limit is 128 * 32768 * 8 * 1 bytes, which is 32 MiB, plus 1 MiB of
// room. The largest costs VerifyPassword lets through give 2^38, so the 64-bit product cannot
// overflow there. False also covers costs OpenSSL rejects, such as an N that is not a power of
// two.
bool Scrypt(std::string_view password, const std::vector<unsigned char>& salt, const ScryptParams& p,
            unsigned char* out, size_t outLen) {
  // Memory needed is 128 * N * r * p bytes; leave room above it.
  const uint64_t maxmem = 128 * p.N * p.r * p.p + (1u << 20);
  return EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), p.N, p.r, p.p, maxmem, out,
                        outLen) == 1;
}

// Keeps empty fields, so the result has one part more than there are separators. VerifyPassword
// relies on this when it asks for exactly six parts.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    parts.push_back(s.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) break;
    start = i + 1;
  }
  return parts;
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password, const ScryptParams& params) {
  std::vector<unsigned char> salt(16);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return base::Fail("random source failed");
  unsigned char key[32];
  if (!Scrypt(password, salt, params, key, sizeof key)) return base::Fail("scrypt failed");
  std::string out = "scrypt$" + std::to_string(params.N) + "$" + std::to_string(params.r) + "$" +
                    std::to_string(params.p) + "$" + ToHex(salt.data(), salt.size()) + "$" + ToHex(key, sizeof key);
  // OPENSSL_cleanse is used because a plain memset of a buffer that is not read again may be
  // optimized away.
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

bool VerifyPassword(std::string_view password, const std::string& stored) {
  auto parts = Split(stored, '$');
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  ScryptParams p;
  // stoull throws when a field has no number or one too large for its type; both count as a
  // malformed hash.
  try {
    p.N = std::stoull(parts[1]);
    p.r = std::stoull(parts[2]);
    p.p = std::stoull(parts[3]);
  } catch (...) {
    return false;
  }
  // Refuse absurd costs from a damaged file rather than allocating them.
  if (p.N < 2 || p.N > (1u << 22) || p.r == 0 || p.r > 32 || p.p == 0 || p.p > 16) return false;
  std::vector<unsigned char> salt, want;
  // The hash must be the 32 bytes HashPassword writes. Without the size check a shortened value
  // would be compared over fewer bytes, and an empty one would match everything.
  if (!Unhex(parts[4], &salt) || !Unhex(parts[5], &want) || want.size() != 32) return false;
  std::vector<unsigned char> got(want.size());
  if (!Scrypt(password, salt, p, got.data(), got.size())) return false;
  bool ok = CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
  OPENSSL_cleanse(got.data(), got.size());
  return ok;
}

// Collects bits in acc and emits a character for every six. The 256 bits give 42 full characters
// and leave 4 bits, which the last character pads with two zero bits: 43 in all. Bits already used
// are shifted out at the top of acc, which is harmless because at most 12 are pending.
std::string NewToken() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no safe token without randomness
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : b) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return ToHex(d, sizeof d);
}

std::string RandomHex(size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) std::abort();
  return ToHex(b.data(), n);
}

// With an interval of 12 s, an empty bucket touched after 6 s holds 0.5 tokens and the wait is (1
// - 0.5) * 12 = 6 s. Callers may read the clock before they get the lock, so now can lie before
// b.at; elapsed time is then taken as zero and b.at stays, so no time is credited twice.
double LoginLimiter::Refill(Bucket& b, int burst, Clock::duration interval, Clock::time_point now) {
  const double per = std::chrono::duration<double>(interval).count();
  double elapsed = std::chrono::duration<double>(now - b.at).count();
  b.tokens = std::min<double>(burst, b.tokens + std::max(0.0, elapsed) / per);
  b.at = std::max(b.at, now);
  return b.tokens >= 1 ? 0 : (1 - b.tokens) * per;
}

// Call with mu_ held; the reference is good only until the entry is forgotten. A known address
// moves to the end of order_, and splice keeps its stored iterator valid.
LoginLimiter::Bucket& LoginLimiter::AddrBucket(const std::string& addr, Clock::time_point now) {
  if (auto it = perAddr_.find(addr); it != perAddr_.end()) {
    order_.splice(order_.end(), order_, it->second.pos);
    return it->second.bucket;
  }
  // Forget, from the longest untouched, the addresses whose bucket is full
  // again (a bucket touched that long ago refilled whatever it held), and
  // the oldest while the table is at its size.
  while (!order_.empty()) {
    auto oldest = perAddr_.find(order_.front());
    // With the defaults, a bucket untouched for 5 * 12 = 60 s is full whatever it held, so
    // forgetting it loses nothing: the address would start again with a full bucket.
    const bool full = now - oldest->second.bucket.at >= opt_.interval * opt_.burst;
    if (!full && perAddr_.size() < opt_.maxAddresses) break;
    perAddr_.erase(oldest);
    order_.pop_front();
  }
  order_.push_back(addr);
  auto& e = perAddr_[addr];
  e.bucket = Bucket{static_cast<double>(opt_.burst), now};
  e.pos = std::prev(order_.end());
  return e.bucket;
}

size_t LoginLimiter::Tracked() const {
  std::lock_guard lk(mu_);
  return perAddr_.size();
}

// Filled on first use because the starting time comes from the caller, who may pass a time of its
// own as the tests do.
LoginLimiter::Bucket& LoginLimiter::GlobalBucket(Clock::time_point now) {
  if (!globalInit_) {
    global_ = Bucket{static_cast<double>(opt_.globalBurst), now};
    globalInit_ = true;
  }
  return global_;
}

// Both buckets are refilled before either is charged, so a refusal costs nothing in the other one.
// The reported wait is the longer of the two, rounded up: waits of 10 s and 0 s give 10, and 0.2 s
// gives 1. On success *retryAfter is left as it was.
bool LoginLimiter::Take(const std::string& addr, int* retryAfter, Clock::time_point now) {
  std::lock_guard lk(mu_);
  Bucket& ab = AddrBucket(addr, now);
  Bucket& gb = GlobalBucket(now);
  double a = Refill(ab, opt_.burst, opt_.interval, now);
  double g = Refill(gb, opt_.globalBurst, opt_.globalInterval, now);
  if (a == 0 && g == 0) {
    ab.tokens -= 1;
    gb.tokens -= 1;
    return true;
  }
  *retryAfter = std::max(1, static_cast<int>(std::ceil(std::max(a, g))));
  return false;
}

// Refills before adding, then caps at the burst, so a refund can never lift a bucket above full.
// If the address was forgotten in the meantime it gets a new full bucket and the refund changes
// nothing there.
void LoginLimiter::Refund(const std::string& addr, Clock::time_point now) {
  std::lock_guard lk(mu_);
  Bucket& ab = AddrBucket(addr, now);
  Refill(ab, opt_.burst, opt_.interval, now);
  ab.tokens = std::min<double>(opt_.burst, ab.tokens + 1);
  Bucket& gb = GlobalBucket(now);
  Refill(gb, opt_.globalBurst, opt_.globalInterval, now);
  gb.tokens = std::min<double>(opt_.globalBurst, gb.tokens + 1);
}

}  // namespace syncsvr
