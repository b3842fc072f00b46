#include "core/search/query.h"

#include "core/base/strings.h"
#include "core/search/tokens.h"
#include "core/search/unicode.h"

namespace search {

namespace {

int CountToken(void* ctx, const Token&) {
  ++*static_cast<int*>(ctx);
  return 0;
}

bool HasTerms(std::string_view s) {
  int n = 0;
  Tokenize(s, TokenMode::kQuery, &CountToken, &n);
  return n > 0;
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
    if (HasTerms(text)) {
      terms.push_back(Term{std::string(text), false});
    } else if (!terms.empty()) {
      // A word of separators after the last term: that term is no longer
      // the one being typed.
      lastClosed = true;
    }
  }
  if (!terms.empty() && !lastClosed && lastEnd == s.size()) terms.back().prefix = true;
  return terms;
}

std::string MatchExpression(std::string_view typed) {
  std::string expr;
  for (const Term& t : ParseTyped(typed)) {
    if (!expr.empty()) expr += " AND ";
    expr += '"';
    for (char c : t.text) {
      if (c == '"') expr += '"';
      expr += c;
    }
    expr += '"';
    if (t.prefix) expr += " *";
  }
  return expr;
}

}  // namespace search
