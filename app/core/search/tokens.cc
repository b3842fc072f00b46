#include "core/search/tokens.h"

#include <string>

#include "core/search/unicode.h"

namespace search {

namespace {

// True when a word or CJK character starts at or after byte i.
bool MoreTermsFrom(std::string_view s, size_t i) {
  while (i < s.size()) {
    Decoded d = DecodeAt(s, i);
    CharClass c = Classify(d.cp);
    if (c == CharClass::kWord || c == CharClass::kCJK) return true;
    i += d.len;
  }
  return false;
}

}  // namespace

int Tokenize(std::string_view s, TokenMode mode, TokenSink sink, void* ctx) {
  const bool query = mode == TokenMode::kQuery;
  // The word being read, folded.
  std::string word;
  int wordStart = -1, wordEnd = 0;
  // The CJK run being read: its last character (bytes), where that starts
  // and ends, and how many characters the run has so far.
  char pair[8];
  int prevLen = 0, prevStart = 0, prevEnd = 0, runLen = 0;

  auto flushWord = [&]() -> int {
    if (wordStart < 0) return 0;
    int rc = sink(ctx, Token{word, wordStart, wordEnd});
    word.clear();
    wordStart = -1;
    return rc;
  };
  // Ends the CJK run before byte next. A document's run ends in its last
  // character alone; a query names it only where positions must line up.
  auto endRun = [&](size_t next) -> int {
    int rc = 0;
    if (runLen > 0 && (!query || runLen == 1 || MoreTermsFrom(s, next))) {
      rc = sink(ctx, Token{std::string_view(pair, prevLen), prevStart, prevEnd});
    }
    runLen = 0;
    return rc;
  };

  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeAt(s, i);
    CharClass cls = Classify(d.cp);
    int rc = 0;
    if (cls == CharClass::kWord) {
      if ((rc = endRun(i))) return rc;
      if (wordStart < 0) wordStart = static_cast<int>(i);
      if (word.size() + 4 <= kMaxTokenBytes) AppendUtf8(word, Fold(d.cp));
      wordEnd = static_cast<int>(i + d.len);
    } else if (cls == CharClass::kMark) {
      if (wordStart >= 0) wordEnd = static_cast<int>(i + d.len);
    } else if (cls == CharClass::kCJK) {
      if ((rc = flushWord())) return rc;
      std::string cur;
      AppendUtf8(cur, Fold(d.cp));
      int start = static_cast<int>(i), end = static_cast<int>(i + d.len);
      if (runLen > 0) {
        // The pair at the previous character's position.
        std::string both(pair, prevLen);
        both += cur;
        rc = sink(ctx, Token{both, prevStart, end});
        if (rc) return rc;
      }
      cur.copy(pair, cur.size());
      prevLen = static_cast<int>(cur.size());
      prevStart = start;
      prevEnd = end;
      ++runLen;
    } else {
      if ((rc = flushWord())) return rc;
      if ((rc = endRun(i))) return rc;
    }
    i += d.len;
  }
  if (int rc = flushWord()) return rc;
  return endRun(s.size());
}

}  // namespace search
