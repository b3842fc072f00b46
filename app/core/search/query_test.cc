/*
 * Checks how typed text becomes an FTS5 query, first as exact strings and then by running the
 * result. The case tables compare MatchExpression and PlanQuery with literal output, so a change
 * in quoting or prefix rules shows as a changed string. The last test sends awkward and random
 * text through one prepared statement and asks only that SQLite runs it, not which rows it finds.
 */
#include "core/search/query.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

#include "core/search/tokenizer.h"

namespace search {
namespace {

TEST(MatchExpression, Shapes) {
  struct Case {
    std::string typed, expr;
  };
  // The s suffix on the case with an embedded NUL keeps the whole literal; built from a plain char
  // pointer, the string would end at "a".
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"* - ^ : ( ) \"\"", ""},
      {"foo", "\"foo\" *"},
      {"foo ", "\"foo\""},
      {"  foo   bar", "\"foo\" AND \"bar\" *"},
      {"foo ba", "\"foo\" AND \"ba\""},  // one or two letters: a whole word
      {"foo_b", "\"foo_b\""},
      {"é", "\"é\""},
      {"say \"hi there\"", "\"say\" AND \"hi there\""},
      {"\"hi there\" xyz", "\"hi there\" AND \"xyz\" *"},
      {"\"unbalanced phrase", "\"\"\"unbalanced\" AND \"phrase\" *"},
      {"a\"bcd", "\"a\"\"bcd\" *"},
      {"OR NOT", "\"OR\" AND \"NOT\" *"},
      {"foo -", "\"foo\""},
      {"NEAR(a bcd)", "\"NEAR(a\" AND \"bcd)\" *"},
      {"公园\t散步", "\"公园\" AND \"散步\""},
      {"用Python", "\"用Python\" *"},
      {"Python写", "\"Python写\" *"},  // a lone CJK character is always a prefix
      {"园 公园", "\"园\" * AND \"公园\""},
      {"a\0bcd"s, "\"a\" AND \"bcd\" *"},  // control characters separate words
      {"\xff\xfe", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchExpression(c.typed), c.expr) << c.typed;
}

TEST(PlanQuery, LoneCharactersAreSetApart) {
  struct Case {
    std::string typed, match;
    std::vector<std::string> chars;
  };
  // A character typed twice is listed once in chars, and brackets around it are dropped. "Python写"
  // stays in match because its term holds more than the one character.
  const std::vector<Case> cases = {
      {"园", "", {"园"}},
      {"园 swan", "\"swan\" *", {"园"}},
      {"公园 园 园", "\"公园\"", {"园"}},
      {"「园」 的", "", {"园", "的"}},
      {"Python写", "\"Python写\" *", {}},  // one term with a word: a phrase
      {"公园", "\"公园\"", {}},
  };
  for (const Case& c : cases) {
    Plan p = PlanQuery(c.typed);
    EXPECT_EQ(p.match, c.match) << c.typed;
    EXPECT_EQ(p.chars, c.chars) << c.typed;
  }
}

// Whatever is typed, SQLite accepts the expression.
TEST(MatchExpression, SQLiteAcceptsAnyTypedText) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_TRUE(RegisterTokenizer(db).has_value());
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE VIRTUAL TABLE t USING fts5(a, b, tokenize='tessiv', prefix='3');"
                         "INSERT INTO t VALUES('and or not near', 'x y z 公园');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE t MATCH ? ORDER BY rank", -1, &st,
                               nullptr),
            SQLITE_OK);
  auto check = [&](const std::string& typed) {
    std::string expr = MatchExpression(typed);
    if (expr.empty()) return;
    sqlite3_reset(st);
    // SQLITE_TRANSIENT makes SQLite copy the bytes: expr dies with this call, while the binding
    // stays on the statement.
    sqlite3_bind_text(st, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
    // FTS5 parses the expression when the statement runs, so a syntax error shows here and not at
    // the bind. count(*) gives a row even when nothing matches, so SQLITE_ROW means the expression
    // was accepted.
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW)
        << "typed [" << typed << "] -> " << expr << ": " << sqlite3_errmsg(db);
  };
  const std::vector<std::string> nasty = {
      "\"", "\"\"\"", "a\"", "\"a", "*", "a*", "*a", "a * b", "-a", "a -b", "^a", "a:b", ":",
      "NEAR(", "NEAR(a b", "NEAR(a, 2)", "AND", "OR", "NOT", "a AND", "OR b", "NOT NOT",
      "(", ")", "(a", "a)", "((a) OR (b))", "{a b}: c", "a + b", "\"a\" \"b", "x\"y\"z",
      "a\\\"b", "'", "a'b", "%", "_", "a\x01" "b", "\xc3", "\xe4\xb8", "\xf0\x9f\x98",
      "😀", "a😀b", "公园*", "\"公园\"*", "园 -公", "\u3000公园\u3000", "col:公园",
  };
  for (const std::string& s : nasty) check(s);
  // And random strings over the characters that mean something to FTS5.
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = {"\"", "*", "-", "^", ":", "(", ")", "+", "{", "}",
                                             ",", " ", "a", "OR", "AND", "NOT", "NEAR", "公",
                                             "园", "\xff", "é", "0", "_", "."};
  // The fixed seed repeats the same strings on each run. Each one joins 1 to 10 pieces.
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
    check(s);
  }
  // sqlite3_close fails with SQLITE_BUSY while a statement is still open, so this comes first.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace
}  // namespace search
