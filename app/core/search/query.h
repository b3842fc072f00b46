// What the user types in the search box, as terms and as an FTS5 MATCH
// expression for a table using the "tessiv" tokenizer. Typed text is text,
// never query syntax: operators, quotes, stars and brackets are searched for
// as they stand (as the tokenizer cuts them: mostly as separators).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace search {

// One thing to find: a word, or a phrase typed in balanced double quotes,
// and whether its last term matches as a prefix (the word being typed).
struct Term {
  std::string text;
  bool prefix = false;
};

// The terms of typed text: words split at white space; a double quote at the
// start of a word that has a partner later opens a phrase up to it; any other
// quote is a character of its word. The last term is a prefix when it ends
// in a word of three or more letters and the text ends in neither white
// space nor a closing quote; a
// term ending in a lone CJK character ("园", "Python园") is always a prefix,
// as the index holds that character mostly as the first of a pair. Terms
// with nothing to search for ("-", "*", "...") are dropped.
std::vector<Term> ParseTyped(std::string_view typed);

// What typed text asks of the index: a MATCH expression (as below) for its
// terms but the CJK characters typed alone, and those characters as typed.
// A character alone is indexed mostly as the first of a pair, so as a
// prefix it reads every pair list starting with it: a common one reads a
// good part of the index. The store finds these characters in the text
// instead (see Store::Search).
struct Plan {
  std::string match;
  std::vector<std::string> chars;
};
Plan PlanQuery(std::string_view typed);

// The MATCH expression finding rows that hold every term: each term an FTS5
// string (`"` doubled), the prefix one followed by ` *`, joined by AND. ""
// when nothing searchable remains.
std::string MatchExpression(std::string_view typed);

}  // namespace search
