#include "core/base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StringsTest, TrimSpaceRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n\v\fx \t\r\n\v\f", "x"},
      {"\u3000", ""},                                   // ideographic space
      {"\u00a0key\u00a0", "key"},                       // no-break space
      {"\ufeff\u2000\u200a\u2028\u2029\u202f\u205f\u1680x\u3000", "x"},
      {"a\u3000b", "a\u3000b"},                         // inner space stays
      {"\u200b", "\u200b"},                             // zero width space is not white space
      {"\u00e9", "\u00e9"},                             // é shares no bytes with a space
      {"x\xa0", "x\xa0"},                               // a stray byte is kept
      {"\xe3\x80", "\xe3\x80"},                         // a cut sequence is kept
      {"\u4e2d\u6587\u3000\n", "\u4e2d\u6587"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << c.in;
  }
}

}  // namespace
}  // namespace base
