/*
 * Finds typed terms in a text and cuts a marked excerpt around the first one. The text is
 * tokenized as a document and each typed term as a query, and a hit is a run of consecutive
 * positions where the two agree. MakeSnippet works on the normalized text throughout, choosing its
 * window in characters, slicing in bytes and reporting marks in UTF-16 units. Matches runs the
 * same search on the raw text, as it needs no offsets.
 */
#include "core/search/snippet.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/base/strings.h"
#include "core/search/query.h"
#include "core/search/tokens.h"
#include "core/search/unicode.h"

namespace search {

namespace {

struct DocToken {
  std::string text;
  int start, end;
};

// The text is copied because Tokenize reuses its buffers after the sink returns; returning 0 lets
// it go on.
int CollectDoc(void* ctx, const Token& t) {
  static_cast<std::vector<DocToken>*>(ctx)->push_back(DocToken{std::string(t.text), t.start, t.end});
  return 0;
}

int CollectQuery(void* ctx, const Token& t) {
  static_cast<std::vector<std::string>*>(ctx)->emplace_back(t.text);
  return 0;
}

// Text's terms, one per position.
struct Index {
  // Borrowed, and read again by Find, so the string must outlive the Index.
  std::string_view text;
  std::vector<DocToken> tokens;

  explicit Index(std::string_view s) : text(s) { Tokenize(s, TokenMode::kDocument, &CollectDoc, &tokens); }
  int positions() const { return static_cast<int>(tokens.size()); }

  // The byte range of the term at p when it is q (or, when prefix, starts
  // with it), or nullopt. A lone CJK character found as the first of a pair
  // stands for that character only.
  std::optional<std::array<int, 2>> Find(int p, std::string_view q, bool prefix) const {
    const DocToken& t = tokens[p];
    if (t.text == q) return std::array{t.start, t.end};
    if (!prefix || !t.text.starts_with(q)) return std::nullopt;
    Decoded d = DecodeAt(q, 0);
    if (d.len == q.size() && Classify(d.cp) == CharClass::kCJK) {
      // The length comes from the text and not from q, since q is folded and folding may change
      // the byte count.
      return std::array{t.start, t.start + static_cast<int>(DecodeAt(text, t.start).len)};
    }
    return std::array{t.start, t.end};
  }
};

using Range = std::array<int, 2>;

// Byte ranges of text where term occurs, in order.
std::vector<Range> Hits(const Index& idx, const Term& term) {
  std::vector<std::string> q;
  Tokenize(term.text, TokenMode::kQuery, &CollectQuery, &q);
  std::vector<Range> out;
  int m = static_cast<int>(q.size());
  // Without this, a term with no tokens would give an empty hit at every position.
  if (m == 0) return out;
  // In "我去公园散步了" the query "公园散步" is cut as 公园, 园散, 散步 and fits at p = 2. The hit opens as bytes
  // [6, 12) and its end moves to 15, then 18.
  for (int p = 0; p + m <= idx.positions(); ++p) {
    Range hit{0, 0};
    bool ok = true;
    for (int k = 0; k < m && ok; ++k) {
      auto r = idx.Find(p + k, q[k], term.prefix && k == m - 1);
      if (!r) {
        ok = false;
      } else if (k == 0) {
        hit = *r;
      } else {
        hit[1] = std::max(hit[1], (*r)[1]);
      }
    }
    if (ok) out.push_back(hit);
  }
  return out;
}

bool IsSpace(std::string_view s, size_t i) { return base::LeadingSpaceLen(s.substr(i)) > 0; }

// text with white space runs as one space, no space at either end, and
// invalid bytes as U+FFFD.
std::string Normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    if (size_t n = base::LeadingSpaceLen(text.substr(i))) {
      space = true;
      i += n;
      continue;
    }
    // A space is written only once a later character arrives, which drops trailing white space;
    // the empty check drops leading white space.
    if (space && !out.empty()) out += ' ';
    space = false;
    Decoded d = DecodeAt(text, i);
    if (d.cp == Decoded::kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

}  // namespace

bool Matches(std::string_view text, std::string_view typed) {
  std::vector<Term> terms = ParseTyped(typed);
  // With no terms the loop below would report a match.
  if (terms.empty()) return false;
  Index idx(text);
  for (const Term& t : terms) {
    if (Hits(idx, t).empty()) return false;
  }
  return true;
}

Snippet MakeSnippet(std::string_view text, std::string_view typed, int maxChars) {
  if (maxChars < 1) maxChars = 1;
  std::string norm = Normalize(text);
  std::vector<Range> hits;
  {
    Index idx(norm);
    for (const Term& t : ParseTyped(typed)) {
      std::vector<Range> h = Hits(idx, t);
      hits.insert(hits.end(), h.begin(), h.end());
    }
  }
  // Hits were gathered term by term. Sorting puts the earliest in the text at hits[0], which
  // places the window, and lets marks be merged in one pass.
  std::sort(hits.begin(), hits.end());

  // Byte offset of every character, and of the end.
  std::vector<int> at;
  for (size_t i = 0; i < norm.size(); i += DecodeAt(norm, i).len) at.push_back(static_cast<int>(i));
  int total = static_cast<int>(at.size());
  at.push_back(static_cast<int>(norm.size()));
  auto charOf = [&](int byte) {
    return static_cast<int>(std::upper_bound(at.begin(), at.end(), byte) - at.begin()) - 1;
  };

  int from = 0, to = std::min(total, maxChars);
  if (!hits.empty() && total > maxChars) {
    int hitChar = charOf(hits[0][0]);
    // About a third of the window goes before the hit. Near the end of the text the start moves
    // back to fill it: with 100 characters, maxChars 30 and a hit at 95, from is 85, to is 100,
    // and from becomes 70.
    from = std::max(0, hitChar - maxChars / 3);
    to = std::min(total, from + maxChars);
    from = std::max(0, to - maxChars);
    // Start at a word boundary when one is near, so the excerpt does not
    // open inside a word.
    if (from > 0 && !IsSpace(norm, at[from - 1])) {
      for (int c = from; c < std::min(hitChar, from + 15); ++c) {
        if (norm[at[c]] == ' ') {
          from = c + 1;
          break;
        }
      }
    }
  }
  if (to < total && hits.empty() == false) {
    for (int c = to - 1; c > std::max(from, to - 15); --c) {
      // The cut may move back to a space, but not into the first hit.
      if (norm[at[c]] == ' ' && at[c] >= hits[0][1]) {
        to = c;
        break;
      }
    }
  }
  int b0 = at[from], b1 = at[to];
  while (b0 < b1 && norm[b0] == ' ') ++b0;
  while (b1 > b0 && norm[b1 - 1] == ' ') --b1;

  Snippet out;
  bool lead = from > 0;
  if (lead) out.text = "…";
  out.text.append(norm, b0, b1 - b0);
  if (to < total) out.text += "…";

  // The leading "…" is three bytes in UTF-8 but one UTF-16 unit.
  int base16 = lead ? 1 : 0;
  for (const Range& h : hits) {
    int s = std::max(h[0], b0), e = std::min(h[1], b1);
    if (s >= e) continue;
    int s16 = base16 + Utf16Length(std::string_view(norm).substr(b0, s - b0));
    int e16 = s16 + Utf16Length(std::string_view(norm).substr(s, e - s));
    // Overlapping or touching hits become one mark: "公园 园散" on "公园散" gives [0, 2) and [1, 3),
    // joined as [0, 3).
    if (!out.marks.empty() && s16 <= out.marks.back()[1]) {
      out.marks.back()[1] = std::max(out.marks.back()[1], e16);
    } else {
      out.marks.push_back({s16, e16});
    }
  }
  return out;
}

}  // namespace search
