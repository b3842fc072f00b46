#include "core/base/strings.h"

namespace base {
namespace {

// True when the code point is white space for trim().
bool IsSpaceRune(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the well-formed UTF-8 sequence of exactly `n` bytes at p
// (0xFFFFFFFF when it is not one).
char32_t Decode(const unsigned char* p, size_t n) {
  constexpr char32_t kBad = 0xFFFFFFFF;
  if (n == 1) return p[0] < 0x80 ? p[0] : kBad;
  char32_t c;
  if (n == 2 && (p[0] & 0xE0) == 0xC0) {
    c = p[0] & 0x1F;
  } else if (n == 3 && (p[0] & 0xF0) == 0xE0) {
    c = p[0] & 0x0F;
  } else {
    return kBad;
  }
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kBad;
    c = (c << 6) | (p[i] & 0x3F);
  }
  return c;
}

}  // namespace

// Every white-space character is at most three bytes long in UTF-8.
size_t LeadingSpaceLen(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (IsSpaceRune(Decode(p, n))) return n;
  }
  return 0;
}

size_t TrailingSpaceLen(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (IsSpaceRune(Decode(p + s.size() - n, n))) return n;
  }
  return 0;
}

std::string TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpaceLen(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpaceLen(s)) s.remove_suffix(n);
  return std::string(s);
}

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool IsBlank(std::string_view s) {
  while (size_t n = LeadingSpaceLen(s)) s.remove_prefix(n);
  return s.empty();
}

}  // namespace base
