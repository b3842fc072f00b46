#include "core/search/query.h"

#include <algorithm>

#include "core/base/strings.h"
#include "core/search/tokens.h"
#include "core/search/unicode.h"

namespace search {

namespace {

// What the query terms of a text are like: how many, and whether the last
// is a word long enough to be typed on as a prefix, or a CJK character alone.
struct Shape {
  int count = 0;
  bool lastIsWord = false;
  bool lastIsChar = false;
};

// Shortest word (in characters) matched as a prefix while typed: a prefix
// of one or two letters reads the lists of a good part of the vocabulary
// and narrows nothing, so those are found as whole words until the next
// letter comes.
constexpr size_t kMinPrefixChars = 3;

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeAt(s, i).len) ++n;
  return n;
}

int NoteToken(void* ctx, const Token& t) {
  auto* shape = static_cast<Shape*>(ctx);
  ++shape->count;
  Decoded d = DecodeAt(t.text, 0);
  const bool word = Classify(d.cp) == CharClass::kWord;
  shape->lastIsWord = word && CharCount(t.text) >= kMinPrefixChars;
  shape->lastIsChar = !word && d.len == t.text.size();
  return 0;
}

Shape ShapeOf(std::string_view s) {
  Shape shape;
  Tokenize(s, TokenMode::kQuery, &NoteToken, &shape);
  return shape;
}

// s with invalid UTF-8 and control characters (NUL among them) as spaces:
// they separate terms anyway, and the expression stays valid UTF-8.
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeAt(s, i);
    if (d.cp == Decoded::kInvalid || d.cp < 0x20 || d.cp == 0x7F) {
      out += ' ';
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

}  // namespace

std::vector<Term> ParseTyped(std::string_view typed) {
  std::string s = Clean(typed);
  std::vector<Term> terms;
  size_t i = 0;
  bool lastClosed = false;  // the last term read was a phrase in quotes
  size_t lastEnd = 0;       // where the last term read ends
  Shape shape;              // of the last term read
  while (i < s.size()) {
    if (size_t sp = base::LeadingSpaceLen(std::string_view(s).substr(i))) {
      i += sp;
      continue;
    }
    std::string_view text;
    size_t close = s[i] == '"' ? s.find('"', i + 1) : std::string::npos;
    if (close != std::string::npos) {
      text = std::string_view(s).substr(i + 1, close - i - 1);
      i = close + 1;
      lastClosed = true;
    } else {
      size_t start = i;
      while (i < s.size() && base::LeadingSpaceLen(std::string_view(s).substr(i)) == 0) ++i;
      text = std::string_view(s).substr(start, i - start);
      lastClosed = false;
    }
    lastEnd = i;
    shape = ShapeOf(text);
    if (shape.count > 0) {
      // A CJK character alone is indexed only as the first of a pair, or
      // alone at the end of its run: it is always found as a prefix.
      terms.push_back(Term{std::string(text), shape.lastIsChar});
    } else if (!terms.empty()) {
      // A word of separators after the last term: that term is no longer
      // the one being typed.
      lastClosed = true;
    }
  }
  // The word being typed is a prefix (from its third letter). A CJK pair ending the text needs none:
  // pairs are the longest CJK terms.
  if (!terms.empty() && !lastClosed && lastEnd == s.size() && shape.lastIsWord) {
    terms.back().prefix = true;
  }
  return terms;
}

namespace {

void AppendTerm(std::string& expr, const Term& t) {
  if (!expr.empty()) expr += " AND ";
  expr += '"';
  for (char c : t.text) {
    if (c == '"') expr += '"';
    expr += c;
  }
  expr += '"';
  if (t.prefix) expr += " *";
}

}  // namespace

Plan PlanQuery(std::string_view typed) {
  Plan plan;
  for (const Term& t : ParseTyped(typed)) {
    Shape shape = ShapeOf(t.text);
    if (shape.count == 1 && shape.lastIsChar) {
      // The character as typed (the term may hold separators around it):
      // it is looked for in the stored text, which is not folded.
      std::string c;
      for (size_t i = 0; i < t.text.size() && c.empty(); i += DecodeAt(t.text, i).len) {
        Decoded d = DecodeAt(t.text, i);
        if (Classify(d.cp) == CharClass::kCJK) c = t.text.substr(i, d.len);
      }
      if (std::find(plan.chars.begin(), plan.chars.end(), c) == plan.chars.end()) {
        plan.chars.push_back(c);
      }
    } else {
      AppendTerm(plan.match, t);
    }
  }
  return plan;
}

std::string MatchExpression(std::string_view typed) {
  std::string expr;
  for (const Term& t : ParseTyped(typed)) AppendTerm(expr, t);
  return expr;
}

}  // namespace search
