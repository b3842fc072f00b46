// Search over a real store with no server: a small history in Chinese and
// English written through the store's own operations (the index follows
// them through its triggers), a table of queries checking which rows come
// back, in which order, in which column and with which marks; the index
// after renames, deletes, an import, local output and answers written
// later; the fill of a database from before the index.
#include "core/chatsvr/search/search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/store/batch.h"
#include "core/chatsvr/store/store_fixture.h"

namespace chatsvr {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

class SearchTest : public store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    search_ = std::make_unique<Search>(*st_, hub_);
  }
  void TearDown() override {
    search_.reset();
    StoreTest::TearDown();
  }

  void Session(const std::string& id, const std::string& title, int64_t at) {
    model::Session s{.ID = id, .Title = title, .OwnerID = "dev", .CreatedAt = at, .UpdatedAt = at};
    ASSERT_TRUE(st_->CreateSession(s));
  }
  // A turn with its answer (text, then thinking when given).
  void Turn(const std::string& sid, const std::string& id, const std::string& parent,
            const std::string& q, const std::string& a, int64_t at, const std::string& thinking = "",
            const std::string& attachment = "") {
    model::Turn t{.ID = id, .SessionID = sid, .ParentTurnID = parent, .Q = {.Text = q, .CreatedAt = at},
                  .CreatedAt = at};
    if (!attachment.empty()) t.Q.Attachments.push_back({.ID = "att-" + id, .Name = attachment, .MIME = "application/pdf", .Size = 1});
    ASSERT_TRUE(st_->AddTurn(t));
    if (a.empty() && thinking.empty()) return;
    model::Answer ans{.Status = "done", .CreatedAt = at + 1};
    if (!thinking.empty()) ans.Blocks.push_back({{"type", "thinking"}, {"thinking", thinking}});
    if (!a.empty()) ans.Blocks.push_back({{"type", "text"}, {"text", a}});
    ASSERT_TRUE(st_->PutAnswer(id, "local", ans));
  }

  json Find(const std::string& q, int limit = 20, const std::string& cursor = "") {
    auto r = search_->Query(q, limit, cursor);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().Text());
    return r ? *r : json::object();
  }
  // "<turn or session id>:<where>" of each result, in order.
  Strings Hits(const std::string& q) {
    Strings out;
    const json found = Find(q);
    for (const json& r : found["results"]) {
      out.push_back(r.value("turnId", r["sessionId"].get<std::string>()) + ":" + r["where"].get<std::string>());
    }
    return out;
  }
  // The marked parts of the first result's snippet, as text.
  Strings Marked(const std::string& q) {
    Strings out;
    json res = Find(q)["results"];
    if (res.empty()) return out;
    // Marks count UTF-16 code units; the snippets of this table are ASCII
    // or BMP-only, so a code unit is one character here.
    std::u16string s;
    for (char32_t c : ToUTF32(res[0]["snippet"].get<std::string>())) s.push_back(static_cast<char16_t>(c));
    for (const json& m : res[0]["marks"]) {
      std::u16string part = s.substr(m[0].get<int>(), m[1].get<int>() - m[0].get<int>());
      out.push_back(ToUTF8(part));
    }
    return out;
  }
  static std::u32string ToUTF32(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = s[i];
      int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      char32_t v = n == 1 ? c : c & (0xFF >> (n + 1));
      for (int k = 1; k < n; ++k) v = (v << 6) | (s[i + k] & 0x3F);
      out.push_back(v);
      i += n;
    }
    return out;
  }
  static std::string ToUTF8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }

  // The history of the query table.
  void Fill() {
    Session("zh", "周末计划", 1000);
    Turn("zh", "t-park", "0", "我去公园散步了", "公园里有很多树。", 1100);
    // A second version of the same question, not the one shown.
    Turn("zh", "t-lake", "0", "我去公园散步了", "在湖边看见了天鹅 swan", 1200);
    ASSERT_TRUE(st_->SetSelection("zh", "0", "t-park"));
    Session("en", "Café notes", 2000);
    Turn("en", "t-cafe", "0", "Where is the CAFÉ near the station?",
         "Read the synchronization docs for foo_bar v2.3.1 first.", 2100, "considering the options",
         "menu.pdf");
    Turn("en", "t-mix", "t-cafe", "我用Python写了一个parser", "很好，parser 写得不错", 2200);
    Session("syntax", "Odd characters", 3000);
    Turn("syntax", "t-syntax", "0",
         R"(quotes "hello world" and (parens) AND OR NOT -minus *star ^caret col:on NEAR(x y) "half)", "ok",
         3100);
  }

  hub::Hub hub_;
  std::unique_ptr<Search> search_;
};

TEST_F(SearchTest, QueriesInBothLanguagesFindTheirRowsInOrder) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  struct Row {
    std::string q;
    Strings hits;  // in order
  } rows[] = {
      // Chinese words of 1, 2 and 3+ characters, inside runs.
      // (t-park's answer holds the word as well, and is the shorter turn:
      // it ranks first.)
      {"公园", {"t-park:question", "t-lake:question"}},
      // A character alone: newest first.
      {"园", {"t-lake:question", "t-park:question"}},
      {"鹅", {"t-lake:answer"}},
      {"园 swan", {"t-lake:question"}},
      {"swan 园", {"t-lake:question"}},
      {"树 天鹅", {}},
      {"公园散步", {"t-park:question", "t-lake:question"}},
      {"园公", {}},
      {"天鹅", {"t-lake:answer"}},  // only in the version not shown
      {"周末", {"zh:title"}},
      // Accents and case both ways; the title ranks above the question.
      {"cafe", {"en:title", "t-cafe:question"}},
      {"CAFÉ", {"en:title", "t-cafe:question"}},
      // Prefix of the last word while typing; every word must match.
      {"synchro", {"t-cafe:answer"}},
      {"docs synchro", {"t-cafe:answer"}},
      {"docs zebra", {}},
      // Identifiers and numbers as typed; attachment names; thinking.
      {"foo_bar", {"t-cafe:answer"}},
      {"v2.3.1", {"t-cafe:answer"}},
      {"menu.pdf", {"t-cafe:attachment"}},
      {"considering", {"t-cafe:answer"}},
      // Mixed Chinese and English.
      {"Python", {"t-mix:question"}},
      {"parser 写", {"t-mix:question"}},
      // A phrase in quotes matches as a phrase only.
      {"\"hello world\"", {"t-syntax:question"}},
      {"\"world hello\"", {}},
      // Query syntax is text: never an error.
      {"AND OR NOT", {"t-syntax:question"}},
      {"NEAR(x y)", {"t-syntax:question"}},
      {"col:on", {"t-syntax:question"}},
      {"-minus", {"t-syntax:question"}},
      {"*star", {"t-syntax:question"}},
      {"^caret", {"t-syntax:question"}},
      {"\"half", {"t-syntax:question"}},
      {"(parens", {"t-syntax:question"}},
      {"\"", {}},
      {"*", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(Hits(r.q), r.hits) << r.q;
}

// A character alone is read from the newest documents, and from the index
// when those hold too few of it: the answer is the same either way.
TEST_F(SearchTest, ACharacterAloneBeyondTheNewestDocuments) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  Turn("en", "t-new", "t-mix", "水果", "苹果 and pears", 4000);
  // Far newer than the rest: only it is among the newest documents read.
  ASSERT_TRUE(st_->db().Exec("update search_docs set id = id + ? where turn_id = 't-new'",
                             {store::kSearchCharScan + 100}));
  EXPECT_EQ(Hits("果"), Strings{"t-new:question"});
  EXPECT_EQ(Hits("园"), (Strings{"t-lake:question", "t-park:question"}));
  EXPECT_EQ(Hits("鹅 园"), Strings{"t-lake:question"});  // spread over two columns
  EXPECT_EQ(Hits("龘"), Strings{});
  EXPECT_EQ(Marked("鹅"), Strings{"鹅"});
}

TEST_F(SearchTest, MarksPointAtTheHitInTheSnippet) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  EXPECT_EQ(Marked("天鹅"), Strings{"天鹅"});
  EXPECT_EQ(Marked("cafe"), Strings{"Café"});
  EXPECT_EQ(Marked("synchro"), Strings{"synchronization"});
  json r = Find("synchro")["results"][0];
  EXPECT_EQ(r["sessionId"], "en");
  EXPECT_EQ(r["sessionTitle"], "Café notes");
  EXPECT_EQ(r["createdAt"], 2100);
}

TEST_F(SearchTest, TheIndexFollowsRenamesDeletesImportsAndLaterAnswers) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  // Rename: the old title is gone, the new one found, its turns show it.
  ASSERT_TRUE(st_->SetSessionTitle("en", "Budget review"));
  EXPECT_EQ(Hits("notes"), Strings{});
  EXPECT_EQ(Hits("budget"), Strings{"en:title"});
  EXPECT_EQ(Find("synchro")["results"][0]["sessionTitle"], "Budget review");
  // Delete: the session and every turn of it leave the index.
  ASSERT_TRUE(st_->DeleteSession("zh"));
  EXPECT_EQ(Hits("公园"), Strings{});
  EXPECT_EQ(Hits("周末"), Strings{});
  // An answer stored after its question; local output kept beside it.
  Session("late", "", 4000);
  Turn("late", "t-late", "0", "question first", "", 4100);
  EXPECT_EQ(Hits("giraffe"), Strings{});
  ASSERT_TRUE(st_->PutAnswer("t-late", "local",
                             model::Answer{.Status = "done", .Blocks = {{{"type", "text"}, {"text", "a giraffe"}}}}));
  EXPECT_EQ(Hits("giraffe"), Strings{"t-late:answer"});
  ASSERT_TRUE(st_->PutLocalOutput("t-late", "late", {{{"type", "text"}, {"text", "an okapi"}}}, "preempted"));
  EXPECT_EQ(Hits("okapi"), Strings{"t-late:answer"});
  // An import writes through one transaction of its own.
  ASSERT_TRUE(store::InTransaction(*st_, [](store::Tx& tx) -> base::Result<void> {
    if (auto r = tx.CreateSession({.ID = "imp", .Title = "Imported 导入", .OwnerID = "dev", .CreatedAt = 5000,
                                   .UpdatedAt = 5000});
        !r) {
      return r;
    }
    model::Turn t{.ID = "t-imp", .SessionID = "imp", .ParentTurnID = "0", .Q = {.Text = "kiwi question"},
                  .CreatedAt = 5100};
    if (auto r = tx.UpsertTurn(t); !r) return r;
    return tx.PutAnswer("t-imp", "local", model::Answer{.Status = "done", .Blocks = {{{"type", "text"}, {"text", "kiwi answer"}}}});
  }));
  EXPECT_EQ(Hits("导入"), Strings{"imp:title"});
  EXPECT_EQ(Hits("kiwi"), Strings{"t-imp:question"}) << "one result per turn, where it is best";
  // The FTS index agrees with its table.
  EXPECT_TRUE(st_->db().Exec("insert into search_fts(search_fts) values('integrity-check')"));
}

TEST_F(SearchTest, PagesWithACursorAndRefusesBadInput) {
  Session("many", "", 1);
  for (int i = 0; i < 25; ++i) {
    Turn("many", "t" + std::to_string(i), i == 0 ? "0" : "t" + std::to_string(i - 1), "walrus " + std::to_string(i),
         "", 100 + i);
  }
  json first = Find("walrus", 20);
  ASSERT_EQ(first["results"].size(), 20u);
  ASSERT_TRUE(first["next"].is_string());
  json second = Find("walrus", 20, first["next"]);
  EXPECT_EQ(second["results"].size(), 5u);
  EXPECT_TRUE(second["next"].is_null());
  // Equal ranks: newest first across both pages, no row twice.
  EXPECT_EQ(first["results"][0]["turnId"], "t24");
  EXPECT_EQ(second["results"][4]["turnId"], "t0");
  EXPECT_EQ(Find("walrus", 1000)["results"].size(), 25u) << "limit is capped, not refused";

  for (const char* blank : {"", "   ", "\t\n"}) {
    auto r = search_->Query(blank, 20, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "BAD_QUERY") << '"' << blank << '"';
  }
  for (const char* bad : {"x", "o-1", "o99999999", "o1x"}) {
    auto r = search_->Query("walrus", 20, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "BAD_CURSOR") << bad;
  }
}

// A database from before the index, or with an index of other terms: its
// history is indexed in the background, with progress events, and search
// says so meanwhile.
class OlderIndexTest : public SearchTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Older, OlderIndexTest,
                         ::testing::Values("drop table search_fts; drop table search_docs;",
                                           "update kv set v='1' where k='search_index_version';"));

TEST_P(OlderIndexTest, IsIndexedInTheBackground) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  ASSERT_TRUE(st_->db().ExecScript(GetParam()));
  st_.reset();
  auto st = store::OpenStore(dir_);
  ASSERT_TRUE(st) << st.error().Text();
  st_ = std::move(*st);
  Search s(*st_, hub_);
  EXPECT_TRUE(s.Indexing());
  EXPECT_EQ(s.Query("公园", 20, "").value()["indexing"], true);
  EXPECT_TRUE(s.Query("公园", 20, "").value()["results"].empty());

  auto feed = hub_.Subscribe();
  s.FillOlderRows(base::Context::Background());
  EXPECT_FALSE(s.Indexing());
  json r = s.Query("公园", 20, "").value();
  EXPECT_EQ(r["indexing"], false);
  EXPECT_EQ(r["results"].size(), 2u);
  EXPECT_EQ(s.Query("cafe", 20, "").value()["results"].size(), 2u) << "titles too";
  EXPECT_EQ(s.Query("天鹅", 20, "").value()["results"].size(), 1u) << "answers too";
  EXPECT_EQ(s.Query("considering", 20, "").value()["results"].size(), 1u) << "thinking too";
  EXPECT_EQ(s.Query("menu.pdf", 20, "").value()["results"].size(), 1u) << "attachment names too";
  hub::Frame f;
  json last;
  while (feed->Pop(&f, base::Context::Background(), base::Clock::now()) == base::PopStatus::kItem) last = json::parse(*f);
  EXPECT_EQ(last["type"], "search_indexing");
  EXPECT_EQ(last["done"], last["total"]);
  EXPECT_EQ(last["total"], 3 + 5);  // sessions and turns

  EXPECT_TRUE(st_->db().Exec("insert into search_fts(search_fts) values('integrity-check')"));

  // Opened again, nothing is left to do.
  EXPECT_FALSE(Search(*st_, hub_).Indexing());
}

}  // namespace
}  // namespace chatsvr
