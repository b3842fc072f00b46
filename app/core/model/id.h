// Time stamps and identifiers of every record.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace model {

// The alphabet of identifiers (Crockford base 32: no I, L, O or U).
inline constexpr char kIDAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr size_t kIDLength = 26;

// The current time as Unix milliseconds (plus the shift set for tests).
int64_t NowMS();

// Test hook: moves NowMS by shiftMS for the whole process while it lives
// (tests run the time rules with a clock far from today's). Not nested.
class ScopedClockShift {
 public:
  explicit ScopedClockShift(int64_t shiftMS);
  ~ScopedClockShift();
  ScopedClockShift(const ScopedClockShift&) = delete;
  ScopedClockShift& operator=(const ScopedClockShift&) = delete;
};

// A fresh 26-character identifier (a ULID): the low 48 bits of NowMS() then
// 80 random bits from the cryptographic random source, written as one 128-bit
// number in base 32, most significant digit first. Ids made in a later
// millisecond sort after earlier ones as text. Thread-safe.
std::string NewID();

// The identifier for the given time and random bytes (NewID's encoding).
std::string EncodeID(int64_t ms, const std::array<uint8_t, 10>& random);

}  // namespace model
