#include "core/model/id.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace model {
namespace {

constexpr std::array<uint8_t, 10> kZeros{};
constexpr std::array<uint8_t, 10> kOnes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(IDTest, EncodingVectors) {
  struct Case {
    int64_t ms;
    std::array<uint8_t, 10> random;
    const char* want;
  };
  const Case cases[] = {
      {0, kZeros, "00000000000000000000000000"},
      {(int64_t{1} << 48) - 1, kOnes, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      // Only the low 48 bits of the time are kept.
      {(int64_t{1} << 48) + 1, kZeros, "00000000010000000000000000"},
      // The random bytes fill exactly the last 16 digits.
      {0, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "0000000000G000000000000000"},
      {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x21}, "00000000000000000000000011"},
      {1, kOnes, "0000000001ZZZZZZZZZZZZZZZZ"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeID(c.ms, c.random), c.want) << c.ms;
  // The commonly published example time.
  EXPECT_EQ(EncodeID(1469918176385, kZeros).substr(0, 10), "01ARYZ6S41");
}

TEST(IDTest, NewIDsUseTheAlphabetAndAreDistinct) {
  const std::string_view alphabet = kIDAlphabet;
  EXPECT_EQ(alphabet.size(), 32u);
  std::set<std::string> seen;
  for (int i = 0; i < 2000; i++) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), kIDLength) << id;
    EXPECT_GE(id[0], '0');
    EXPECT_LE(id[0], '7');
    EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
    EXPECT_EQ(id.find_first_of("ILOUilou"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(IDTest, LaterMillisecondSortsAfter) {
  // Across one millisecond, the largest id sorts before the smallest.
  EXPECT_LT(EncodeID(1700000000000, kOnes), EncodeID(1700000000001, kZeros));

  std::string first = NewID();
  int64_t ms = NowMS();
  while (NowMS() <= ms) {
  }
  std::string second = NewID();
  EXPECT_LT(first, second);
}

TEST(IDTest, NewIDCarriesTheCurrentTime) {
  int64_t before = NowMS();
  std::string id = NewID();
  int64_t after = NowMS();
  EXPECT_GE(id.substr(0, 10), EncodeID(before, kZeros).substr(0, 10));
  EXPECT_LE(id.substr(0, 10), EncodeID(after, kZeros).substr(0, 10));
  // NowMS is Unix time in milliseconds, not seconds or microseconds.
  int64_t unixSeconds = static_cast<int64_t>(time(nullptr));
  EXPECT_NEAR(static_cast<double>(before / 1000), static_cast<double>(unixSeconds), 5.0);
}

}  // namespace
}  // namespace model
