/*
 * Checks excerpts and their marks the way a browser would read them. Each snippet is converted to
 * UTF-16 and the marked pieces are cut out by offset, then compared with the expected words. The
 * second test covers Matches, where every typed term must be found.
 */
#include "core/search/snippet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace search {
namespace {

// UTF-8 -> UTF-16 for valid input, as a browser holds the snippet.
std::u16string U16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    // Unsigned, because a signed char would make bytes from 0x80 up negative and pass them as
    // ASCII.
    unsigned char b = s[i];
    char32_t cp;
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte: for n = 3 it is 0x0F.
    cp = n == 1 ? b : b & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    // Characters past U+FFFF take two units: U+1F600 becomes 0xD83D, 0xDE00.
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

TEST(MakeSnippet, MarksHitsInUtf16) {
  struct Case {
    std::string text, typed;
    int maxChars;
    std::string snippet;
    std::vector<std::string> marked;
  };
  std::string pad(200, 'x');
  // Spaces at 10, 20 and so on up to 190 give the excerpt word boundaries to cut at.
  for (int i = 10; i < 200; i += 10) pad[i] = ' ';
  const std::vector<Case> cases = {
      {"I had 😀 a Café au lait", "cafe", 120, "I had 😀 a Café au lait", {"Café"}},
      {"😀😀 公园 🎉 散步", "公园 散步", 120, "😀😀 公园 🎉 散步", {"公园", "散步"}},
      {"我去公园散步了", "园", 120, "我去公园散步了", {"园"}},
      {"我去公园散步了", "公园散步", 120, "我去公园散步了", {"公园散步"}},
      {"a  \n\t b  foo\n", "foo", 120, "a b foo", {"foo"}},
      {"synchronization works", "synchro", 120, "synchronization works", {"synchronization"}},
      {"call foo_bar(v2.3.1)", "foo_bar v2.3.1", 120, "call foo_bar(v2.3.1)",
       {"foo_bar", "v2.3.1"}},
      {"python and parser and Python", "parser python", 120, "python and parser and Python",
       {"python", "parser", "Python"}},
      {"bad \xff byte 😀 foo", "foo", 120, "bad \xEF\xBF\xBD byte 😀 foo", {"foo"}},
      {"nothing here at all", "absent", 7, "nothing…", {}},
      {"abcdefghij", "", 4, "abcd…", {}},
      // A hit deep in a long text: cut on both sides, starting at a word
      // boundary when one is near.
      {pad + " 🐱 the needle is here " + pad, "needle", 40,
       "…🐱 the needle is here xxxxxxxxxx…", {"needle"}},
      {std::string(300, 'a') + " tail end", "end", 20, "…tail end", {"end"}},
  };
  for (const Case& c : cases) {
    Snippet s = MakeSnippet(c.text, c.typed, c.maxChars);
    EXPECT_EQ(s.text, c.snippet) << c.typed;
    std::u16string u = U16(s.text);
    std::vector<std::u16string> got, want;
    for (auto [a, b] : s.marks) {
      // These stop the test before substr, which throws when the start lies past the end.
      ASSERT_LE(0, a);
      ASSERT_LT(a, b);
      ASSERT_LE(b, static_cast<int>(u.size())) << c.typed;
      got.push_back(u.substr(a, b - a));
    }
    for (const std::string& m : c.marked) want.push_back(U16(m));
    EXPECT_EQ(got, want) << c.typed;
  }
}

TEST(Matches, EveryTermSomewhere) {
  struct Case {
    std::string text, typed;
    bool want;
  };
  // "公司的园丁" holds both characters of "公园" but not side by side, so it must not match. The space
  // after "synchro " ends the word and turns prefix matching off.
  const std::vector<Case> cases = {
      {"我去公园散步了", "公园 散步", true},
      {"我去公园散步了", "\"散步 公园\"", false},
      {"公司的园丁", "公园", false},
      {"Café", "CAFÉ", true},
      {"synchronization", "synchro", true},
      {"synchronization", "synchro ", false},
      {"std::vector<int>", "std::vector", true},
      {"std vector", "std::vectors", false},
      {"anything", "", false},
      {"anything", "\"\" * -", false},
      {"\xe4\xb8\xad\xe4", "中", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Matches(c.text, c.typed), c.want) << c.text << " / " << c.typed;
}

}  // namespace
}  // namespace search
