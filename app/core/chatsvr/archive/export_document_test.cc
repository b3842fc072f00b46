/*
 * Pins what the export functions produce for small conversations built in memory. The fixture
 * holds two answers to one question plus a follow-up, and the tests compare ExportMarkdown's text
 * and ExportDocument's messages with hand-written results. A selection map from parent turn to
 * chosen child decides which branch counts as shown, with "0" as the parent of root turns. The
 * last test covers the names a download gets from its title.
 */
#include "core/chatsvr/archive/export_document.h"

#include <gtest/gtest.h>

namespace chatsvr {
namespace {

using nlohmann::json;

// The question and the turn share the time `at` and the answer comes one later, so a turn with a
// larger `at` is newer in every respect.
model::Turn Turn(std::string id, std::string parent, std::string q, int64_t at,
                 std::vector<json> blocks, std::string status = "done") {
  model::Turn t;
  t.ID = std::move(id);
  t.ParentTurnID = std::move(parent);
  t.Q.Text = std::move(q);
  t.Q.CreatedAt = at;
  t.CreatedAt = at;
  model::Answer a;
  a.Status = std::move(status);
  a.Blocks = std::move(blocks);
  a.CreatedAt = at + 1;
  t.Answer = std::move(a);
  return t;
}

// With null citations the key is left out altogether instead of being stored as null.
json Text(std::string s, json citations = nullptr) {
  json b = {{"type", "text"}, {"text", std::move(s)}};
  if (!citations.is_null()) b["citations"] = std::move(citations);
  return b;
}

// A conversation with code, math, a citation, thinking, an attachment, two
// versions of the first answer (the second shown) and a stopped answer.
struct Fixture {
  model::Session s{.ID = "s1", .Title = "Sorting: notes", .CreatedAt = 1, .UpdatedAt = 2};
  std::vector<model::Turn> turns;
  Selections sel;
  Fixture() {
    model::Turn a = Turn("t1", "0", "How do I sort in Python?", 100,
                         {Text("Use `sorted`.")});
    model::Turn b = Turn("t2", "0", "How do I sort in Python?", 200,
                         {json{{"type", "thinking"}, {"thinking", "The user wants a list sorted.\n"}},
                          Text("Like this:\n\n```python\nsorted(xs, key=len)\n```\n\nIt costs $O(n \\log n)$:\n\n$$T(n)=n\\log n$$\n"),
                          Text("See the docs.", json::array({json{{"type", "web_search_result_location"},
                                                                  {"url", "https://docs.example/sort"},
                                                                  {"title", "Sorting [HOW TO]"}}}))});
    b.Q.Attachments.push_back({.ID = "f1", .Name = "list.csv", .MIME = "text/csv", .Size = 12});
    // Both root turns now carry the same text and the same files, which is the case the tests
    // expect to see as one question with two answers.
    a.Q.Attachments = b.Q.Attachments;
    model::Turn c = Turn("t3", "t2", "Stop there", 300, {Text("Partial")});
    c.Answer->StopReason = "user_stopped";
    turns = {a, b, c};
    // Picks t2 under the root. The branch shown is therefore t2 then t3, and t1 is reachable only
    // as another version.
    sel = {{"0", "t2"}};
  }
};

TEST(ExportMarkdown, BranchShownWithCodeMathCitationThinkingAndVersions) {
  Fixture f;
  const std::string shown = ExportMarkdown(f.s, f.turns, f.sel, {.language = "en-US"});
  // Compared whole, so blank lines count. The two text blocks are joined with nothing added: the
  // newline after the closing $$ comes from the first block itself. The brackets in the citation
  // title are escaped because they would otherwise interfere with the link label.
  EXPECT_EQ(shown, R"(# Sorting: notes

## You

How do I sort in Python?

Attachments:

- list.csv

## Assistant

<details>
<summary>Thinking</summary>

The user wants a list sorted.

</details>

Like this:

```python
sorted(xs, key=len)
```

It costs $O(n \log n)$:

$$T(n)=n\log n$$
See the docs.[^1]

[^1]: [Sorting \[HOW TO\]](https://docs.example/sort)

## You

Stop there

## Assistant

Partial

*(Stopped.)*
)");

  const std::string all = ExportMarkdown(f.s, f.turns, f.sel, {.language = "zh-CN", .allVersions = true});
  EXPECT_NE(all.find("## 你\n\n"), std::string::npos);
  EXPECT_NE(all.find("## 助手\n\n<details>\n<summary>思考过程</summary>"), std::string::npos);
  // t1 is the older of the two root answers, hence number 1 of 2.
  EXPECT_NE(all.find("### 版本 1 / 2\n\nUse `sorted`.\n\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("### 版本 2 / 2"), std::string::npos);  // the shown one is not repeated
  EXPECT_NE(all.find("*（已停止）*"), std::string::npos);
}

TEST(ExportDocument, VersionsShareOneQuestionAndTheShownGroupComesLast) {
  Fixture f;
  // An edit beside the versions, newer than them but not shown.
  f.turns.push_back(Turn("t4", "0", "Edited question", 400, {Text("Other")}));
  json doc = ExportDocument(f.s, f.turns, f.sel);
  const json& m = doc["messages"];
  // Two messages for the edit, three for the shared question with its two answers, two for t3: 2 +
  // 3 + 2 = 7. The assertion must stop the test on a mismatch, since indexing a const json array
  // past its end is undefined.
  ASSERT_EQ(m.size(), 7u) << doc.dump(1);
  // Root questions: the edit first, then the group holding the shown t2.
  EXPECT_EQ(m[0]["content"], "Edited question");
  // The shared question takes its id from t1, the first version, while selectedChildId names the
  // shown one.
  EXPECT_EQ(m[2]["id"], "u-t1");
  EXPECT_EQ(m[2]["selectedChildId"], "t2");
  EXPECT_EQ(m[2]["files"][0], (json{{"id", "f1"}, {"name", "list.csv"}, {"mime", "text/csv"}, {"size", 12}}));
  EXPECT_EQ(m[3]["id"], "t1");
  EXPECT_EQ(m[4]["id"], "t2");
  EXPECT_EQ(m[5]["parentId"], "t2");
  EXPECT_EQ(m[6]["stopReason"], "user_stopped");
  EXPECT_EQ(doc["title"], "Sorting: notes");
}

TEST(ExportFileName, MadeSafeFromTheTitle) {
  struct Case {
    std::string title, want;
  } cases[] = {
      {"Trip plans", "Trip plans.md"},
      {"a/b\\c:d*e?\"f\"<g>|h", "a_b_c_d_e__f__g__h.md"},
      {"  ..line\nbreak ", "line_break.md"},
      {"", "conversation.md"},
      {"///", "conversation.md"},
      {std::string(30, 'x') + "旅行计划" + std::string(60, 'y'), std::string(30, 'x') + "旅行计划" + std::string(38, 'y') + ".md"},
      {std::string(79, 'x') + "旅", std::string(79, 'x') + ".md"},  // no half character
  };
  // The stem is held to 80 bytes, not characters: 30 + 4 * 3 + 38 fills it exactly, while 79 + 3
  // would make 82, so the last character is dropped whole. A title with nothing usable left falls
  // back to "conversation".
  for (const Case& c : cases) EXPECT_EQ(ExportFileName(c.title, ".md"), c.want) << c.title;
  // The plain name replaces each byte outside ASCII, so two characters of three bytes give six
  // underscores. The filename* form keeps the real name as percent-encoded UTF-8.
  EXPECT_EQ(AttachmentDisposition("旅行 \"1\".md"),
            "attachment; filename=\"______ _1_.md\"; filename*=UTF-8''%E6%97%85%E8%A1%8C%20%221%22.md");
}

}  // namespace
}  // namespace chatsvr
