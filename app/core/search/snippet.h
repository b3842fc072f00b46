// Excerpts of a hit for the result list, with the hit marked, found by the
// same rules as the index (core/search/tokens.h, core/search/query.h). Pure
// functions, safe on any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace search {

struct Snippet {
  // The excerpt: valid UTF-8, white space runs as one space, "…" where the
  // text was cut.
  std::string text;
  // The hits as [start, end) in UTF-16 code units of text (as a browser
  // indexes a string), in order, not overlapping.
  std::vector<std::array<int, 2>> marks;
};

// Up to maxChars characters of text (not counting the ellipses) around the
// first hit of what the user typed, every hit inside marked; the start of the
// text with no marks when nothing matches.
Snippet MakeSnippet(std::string_view text, std::string_view typed, int maxChars = 120);

// Whether text holds every term of what the user typed (false when nothing
// searchable was typed): tells which field of a row a hit is in.
bool Matches(std::string_view text, std::string_view typed);

}  // namespace search
