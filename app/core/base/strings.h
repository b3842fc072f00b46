// Small string helpers shared by the units.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kSpace = " \t\r\n\v\f";

// s without leading and trailing white space.
inline std::string TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// True when s is empty or white space only.
inline bool IsBlank(std::string_view s) { return s.find_first_not_of(kSpace) == std::string_view::npos; }

}  // namespace base
