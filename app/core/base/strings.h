// Small string helpers shared by the units.
#pragma once

#include <string>
#include <string_view>

namespace base {

// ASCII white space, for protocol text (headers, bodies of other services).
inline constexpr std::string_view kSpace = " \t\r\n\v\f";

// Length of the white-space character at the start of s (0 when s does not
// start with one). White space is what a browser's String.prototype.trim()
// removes: ASCII tab, line feed, vertical tab, form feed, carriage return
// and space, and the UTF-8 forms of U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 and U+FEFF.
size_t LeadingSpaceLen(std::string_view s);
// Length of the white-space character at the end of s (0 when none).
size_t TrailingSpaceLen(std::string_view s);

// s without leading and trailing white space (as above). Text typed by the
// user (questions, titles, keys, names) is trimmed with this.
std::string TrimSpace(std::string_view s);

// True when s is empty or white space only.
bool IsBlank(std::string_view s);

// s without the slashes that end it: a base URL as it is joined with paths.
std::string TrimTrailingSlashes(std::string_view s);

}  // namespace base
