// Character-level helpers of the search unit: UTF-8 decoding that never reads
// past the end, the class of a code point for cutting text into terms, and
// the folding that makes terms case- and accent-insensitive. Pure functions,
// safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace search {

// How the tokenizer treats a code point.
enum class CharClass {
  kSeparator = 0,  // spaces, punctuation, symbols, emoji, invalid bytes
  kWord = 1,       // letters and digits of scripts written with spaces
  kMark = 2,       // combining marks: dropped, the word goes on
  kCJK = 3,        // Han, kana, Hangul: indexed per character and pair
};

// One decoded character: its code point (kInvalid for a byte that does not
// start a well-formed UTF-8 sequence) and its length in bytes (at least 1).
struct Decoded {
  static constexpr char32_t kInvalid = 0xFFFFFFFF;
  char32_t cp;
  int len;
};

// The character at s[i] (i < s.size()). Overlong forms, surrogates and
// truncated sequences are one invalid byte each.
Decoded DecodeAt(std::string_view s, size_t i);

CharClass Classify(char32_t cp);

// The lower-case form without diacritics of a letter of the Latin and Greek
// scripts ("É" -> "e"), the lower-case form of other cased letters, fullwidth
// ASCII as ASCII; any other code point unchanged.
char32_t Fold(char32_t cp);

// Appends cp as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// Length in UTF-16 code units of a UTF-8 text (an invalid byte counts 1, as
// the U+FFFD a browser shows for it).
int Utf16Length(std::string_view s);

namespace detail {
struct ClassRange {
  char32_t first, last;
  int cls;
};
struct FoldPair {
  char32_t from, to;
};
extern const ClassRange kClassRanges[];
extern const int kClassRangeCount;
extern const FoldPair kFoldPairs[];
extern const int kFoldPairCount;
}  // namespace detail

}  // namespace search
