#include "core/search/unicode.h"

#include <algorithm>

namespace search {

Decoded DecodeAt(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char b = p[i];
  if (b < 0x80) return {b, 1};
  int len;
  char32_t cp, min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return {Decoded::kInvalid, 1};
  }
  if (n - i < static_cast<size_t>(len)) return {Decoded::kInvalid, 1};
  for (int k = 1; k < len; ++k) {
    unsigned char c = p[i + k];
    if ((c & 0xC0) != 0x80) return {Decoded::kInvalid, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {Decoded::kInvalid, 1};
  }
  return {cp, len};
}

CharClass Classify(char32_t cp) {
  if (cp < 0x80) {
    bool alnum = (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return alnum ? CharClass::kWord : CharClass::kSeparator;
  }
  if (cp == Decoded::kInvalid) return CharClass::kSeparator;
  // Han is the bulk of the text in practice: answer it without the search.
  if (cp >= 0x4E00 && cp <= 0x9FFF) return CharClass::kCJK;
  const auto* begin = detail::kClassRanges;
  const auto* end = begin + detail::kClassRangeCount;
  auto it = std::upper_bound(begin, end, cp,
                             [](char32_t c, const detail::ClassRange& r) { return c < r.first; });
  if (it == begin) return CharClass::kSeparator;
  --it;
  if (cp > it->last) return CharClass::kSeparator;
  return static_cast<CharClass>(it->cls);
}

char32_t Fold(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const auto* begin = detail::kFoldPairs;
  const auto* end = begin + detail::kFoldPairCount;
  auto it = std::lower_bound(begin, end, cp,
                             [](const detail::FoldPair& f, char32_t c) { return f.from < c; });
  return (it != end && it->from == cp) ? it->to : cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int Utf16Length(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeAt(s, i);
    n += (d.cp != Decoded::kInvalid && d.cp >= 0x10000) ? 2 : 1;
    i += d.len;
  }
  return n;
}

}  // namespace search
