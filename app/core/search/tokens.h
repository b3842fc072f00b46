// The cutting of text into index terms, shared by the FTS5 tokenizer, the
// query builder and the snippet maker so that all three agree on what a
// term is. Pure functions, safe on any thread.
//
// Words of scripts written with spaces (letters and digits, combining marks
// dropped) become one folded term each: "Café" -> "cafe". Everything else
// separates words, so "foo_bar", "v2.3.1" and "std::vector" are runs of
// terms that a phrase query finds where they stand.
//
// A run of CJK characters c1 c2 ... cn is indexed, in a document, as the
// pair starting at each character, the last character alone:
//   pos 1: c1c2   pos 2: c2c3   ...   pos n-1: c(n-1)cn   pos n: cn
// so every character is the first character of exactly one term, at its own
// position. A query names a run by its pairs at consecutive positions (c1c2,
// c2c3, ..., one term for n = 2), or by the character alone for n = 1, which
// the query must then match as a prefix (it stands for both "c" and "cx");
// when more terms follow the run in the same query string, its last
// character is named too so that their positions line up with the
// document's. So "公园" is found in "我去公园散步了", "园" alone too (as
// "园*"), "园公" not. Indexing one term per character, not a character and a
// pair, halves the index of CJK text.
#pragma once

#include <string_view>

namespace search {

enum class TokenMode {
  kDocument,  // text being indexed, or shown (highlighting)
  kQuery,     // a quoted string of a MATCH expression
};

// One term: its folded text (valid until the sink returns) and the byte
// range [start, end) of the original text it stands for. Each term has a
// position of its own, one after the term before it.
struct Token {
  std::string_view text;
  int start;
  int end;
};

// Longest term in bytes; a longer word (a hash, a base64 line) is cut here
// in documents and queries alike, its end offset still covering the word.
inline constexpr int kMaxTokenBytes = 64;

// Called per term; a non-zero return stops the walk and is returned by
// Tokenize (the FTS5 error code passes through this way).
using TokenSink = int (*)(void* ctx, const Token& token);

int Tokenize(std::string_view text, TokenMode mode, TokenSink sink, void* ctx);

}  // namespace search
