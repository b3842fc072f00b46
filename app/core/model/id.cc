#include "core/model/id.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <random>

namespace model {

namespace {
std::atomic<int64_t> clockShiftMS{0};
}  // namespace

int64_t NowMS() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() +
         clockShiftMS.load(std::memory_order_relaxed);
}

ScopedClockShift::ScopedClockShift(int64_t shiftMS) { clockShiftMS.store(shiftMS); }
ScopedClockShift::~ScopedClockShift() { clockShiftMS.store(0); }

std::string EncodeID(int64_t ms, const std::array<uint8_t, 10>& random) {
  unsigned __int128 n = static_cast<uint64_t>(ms) & 0xFFFFFFFFFFFFull;
  for (uint8_t b : random) n = (n << 8) | b;
  // 26 digits of 5 bits hold 130 bits; the first digit carries the top 3.
  std::string out(kIDLength, '0');
  for (size_t i = kIDLength; i-- > 0;) {
    out[i] = kIDAlphabet[static_cast<unsigned>(n & 31)];
    n >>= 5;
  }
  return out;
}

std::string NewID() {
  std::array<uint8_t, 10> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    // The OpenSSL generator failed to seed; fall back to the kernel's source.
    std::random_device dev;
    for (auto& b : random) b = static_cast<uint8_t>(dev());
  }
  return EncodeID(NowMS(), random);
}

}  // namespace model
