// The "tessiv" tokenizer through a real FTS5 table: what the user types (via
// MatchExpression) finds which rows.
#include "core/search/tokenizer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "core/search/query.h"

namespace search {
namespace {

class FtsTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    auto reg = RegisterTokenizer(db_);
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
    Exec("CREATE VIRTUAL TABLE t USING fts5(title, body, tokenize='tessiv', prefix='3')");
  }
  void TearDown() override { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  void Insert(int id, std::string_view title, std::string_view body) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO t(rowid, title, body) VALUES(?,?,?)", -1, &st,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_int(st, 1, id);
    sqlite3_bind_text(st, 2, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }
  // Rows matching expr; an SQLite error is a test failure.
  std::set<int> Rows(const std::string& expr) {
    std::set<int> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank", -1, &st,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.insert(sqlite3_column_int(st, 0));
    EXPECT_EQ(rc, SQLITE_DONE) << "MATCH " << expr << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return out;
  }
  std::string Highlight(const std::string& expr) {
    std::string out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT highlight(t, 1, '[', ']') FROM t WHERE t MATCH ?", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(FtsTable, TypedTextFindsRows) {
  Insert(1, "散步", "我去公园散步了");
  Insert(2, "", "公司的园丁");
  Insert(3, "Coffee", "Le café est fermé. CAFÉ!");
  Insert(4, "", "We need synchronization of foo_bar and snake_case_name");
  Insert(5, "", "Released v2.3.1 with 0x1F fix; uses std::vector<int>");
  Insert(6, "", "我用Python写了一个parser");
  Insert(7, "", "foo then bar");
  Insert(8, "", "日本語のテキストと한국어 텍스트");
  Insert(9, "", "say \"hello\" AND (NOT) NEAR(x) -minus ^caret col:val *star");
  Insert(10, "", "ok \xff\xfe broken \xc0\xaf overlong \xed\xa0\x80 surrogate 中 \xe4\xb8");
  Insert(11, "", "Ελληνικά ΚΑΛΗΜΈΡΑ and ПРИВЕТ мир");

  struct Case {
    std::string typed;
    std::set<int> rows;
  };
  const std::vector<Case> cases = {
      // CJK: characters, pairs, longer runs, never across the run's order.
      {"公园", {1}},
      {"园", {1, 2}},
      {"公", {1, 2}},
      {"公园散步", {1}},
      {"去公园", {1}},
      {"散步了", {1}},
      {"园公", {}},
      {"了", {1, 6}},        // the last character of a run, or inside one
      {"步了", {1}},
      {"公园 了", {1}},
      {"园丁", {2}},
      {"丁", {2}},
      {"散步 公园", {1}},
      {"\"散步公园\"", {}},
      {"\"我去公园\"", {1}},
      {"\"公园 散步", {1}},  // unbalanced quote: a character, not a phrase
      // Title column is searched too.
      {"散", {1}},
      // Latin: case and accents folded both ways.
      {"café", {3}},
      {"CAFE", {3}},
      {"Cafe\xcc\x81", {3}},  // decomposed é
      {"ferme ", {3}},
      {"fer", {3}},
      {"fe", {}},  // two letters: a whole word
      {"coffee", {3}},
      // Prefix of the word being typed, not of a finished one.
      {"synchro", {4}},
      {"synchro ", {}},
      {"snake_case", {4}},
      {"\"synchro\"", {}},
      // Identifiers and numbers as typed (a phrase of their parts).
      {"foo_bar", {4}},
      {"snake_case_name", {4}},
      {"v2.3.1", {5}},
      {"v2.3", {5}},
      {"0x1F", {5}},
      {"0x1f", {5}},
      {"std::vector", {5}},
      {"vector<int>", {5}},
      {"v2.4", {}},
      // Mixed scripts.
      {"Python", {6}},
      {"parser", {6}},
      {"写了", {6}},
      {"python写了", {6}},
      {"用Python", {6}},
      {"一个parser", {6}},
      {"\"我用Python写了一个parser\"", {6}},
      {"python 公园", {}},
      // Other scripts.
      {"テキスト", {8}},
      {"の", {8}},
      {"한국어", {8}},
      {"καλημερα", {11}},
      {"привет", {11}},
      // Query syntax is text.
      {"\"hello\" AND", {9}},
      {"NEAR(x)", {9}},
      {"-minus", {9}},
      {"^caret", {9}},
      {"col:val", {9}},
      {"*star", {9}},
      {"(NOT)", {9}},
      {"and", {4, 9, 11}},
      // Invalid UTF-8 in documents and queries.
      {"broken", {10}},
      {"surrogate", {10}},
      {"中", {10}},
      {"\xff公园\xe4", {1}},
  };
  for (const Case& c : cases) {
    std::string expr = MatchExpression(c.typed);
    ASSERT_FALSE(expr.empty()) << c.typed;
    EXPECT_EQ(Rows(expr), c.rows) << "typed [" << c.typed << "] -> " << expr;
  }
}

// Auxiliary functions see the document's terms with offsets into the text as
// stored. (highlight() marks whole terms, so a lone character found as the
// first of a pair shows as the pair: results are marked with MakeSnippet.)
TEST_F(FtsTable, HighlightUsesDocumentOffsets) {
  Insert(1, "", "我去公园散步了, Café time");
  EXPECT_EQ(Highlight(MatchExpression("公园")), "我去[公园]散步了, Café time");
  EXPECT_EQ(Highlight(MatchExpression("了")), "我去公园散步[了], Café time");
  EXPECT_EQ(Highlight(MatchExpression("cafe")), "我去公园散步了, [Café] time");
}

TEST_F(FtsTable, RegisterOnEveryConnection) {
  // A table made with the tokenizer is unusable on a connection without it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &other), SQLITE_OK);
  char* err = nullptr;
  EXPECT_NE(sqlite3_exec(other, "CREATE VIRTUAL TABLE t USING fts5(x, tokenize='tessiv')", nullptr,
                         nullptr, &err),
            SQLITE_OK);
  sqlite3_free(err);
  ASSERT_TRUE(RegisterTokenizer(other).has_value());
  EXPECT_EQ(sqlite3_exec(other, "CREATE VIRTUAL TABLE t USING fts5(x, tokenize='tessiv')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
}

}  // namespace
}  // namespace search
