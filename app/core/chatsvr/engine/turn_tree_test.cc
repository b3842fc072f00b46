/*
 * Checks the tree functions on small hand-built sessions. T makes a turn from an id, a parent and
 * a time, and Ids joins the ids of a result with commas, so one string comparison covers both the
 * members and their order.
 */
#include "core/chatsvr/engine/turn_tree.h"

#include <gtest/gtest.h>

namespace chatsvr {
namespace {

model::Turn T(std::string id, std::string parent, int64_t at, std::string text = "q") {
  model::Turn t;
  t.ID = std::move(id);
  t.ParentTurnID = std::move(parent);
  t.CreatedAt = at;
  t.Q.Text = std::move(text);
  return t;
}

std::string Ids(const std::vector<model::Turn>& ts) {
  std::string s;
  for (const auto& t : ts) s += (s.empty() ? "" : ",") + t.ID;
  return s;
}

TEST(TurnTreeTest, VisiblePathTable) {
  // A (root) has children B (older) and C (newer); C has D; roots A and A2 tie
  // on time, A2's id sorts after A.
  std::vector<model::Turn> turns = {T("A", "0", 1), T("B", "A", 2), T("C", "A", 3),
                                    T("D", "C", 4), T("E", "B", 5)};
  struct Case {
    Selections sel;
    std::string want;
  };
  // With no selection, A's children are B (time 2) and C (time 3), so C wins and leads to D.
  // Selecting B leads to E, its only child. Z is not a root turn, so the walk falls back to A.
  Case cases[] = {
      {{}, "A,C,D"},
      {{{"A", "B"}}, "A,B,E"},
      {{{"A", "E"}}, "A,C,D"},   // E is not a child of A: newest child instead
      {{{"0", "Z"}}, "A,C,D"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(visiblePath(turns, &c.sel)), c.want);
  EXPECT_EQ(Ids(visiblePath({}, nullptr)), "");
  // Both times are 1, so the greater id decides, and "A2" sorts after "A".
  EXPECT_EQ(Ids(visiblePath({T("A", "0", 1), T("A2", "0", 1)}, nullptr)), "A2");
  // Damaged data with a cycle ends instead of looping.
  EXPECT_EQ(Ids(visiblePath({T("X", "0", 1), T("Y", "X", 2), T("X", "Y", 3)}, nullptr)), "X,Y");
}

TEST(TurnTreeTest, ChainFromRoot) {
  std::vector<model::Turn> turns = {T("A", "0", 1), T("B", "A", 2), T("C", "B", 3),
                                    T("ORPHAN", "MISSING", 4)};
  EXPECT_EQ(Ids(chain(turns, "C")), "A,B,C");
  EXPECT_EQ(Ids(chain(turns, "A")), "A");
  EXPECT_EQ(Ids(chain(turns, "nope")), "");
  // The parent MISSING is not in the list, so the climb ends after one turn.
  EXPECT_EQ(Ids(chain(turns, "ORPHAN")), "ORPHAN");
}

TEST(TurnTreeTest, ResolvePlacesRetriesEditsAndNewQuestions) {
  model::Attachment old_file{"F1", "", "a.png", "image/png", 3, true, ""};
  model::Attachment new_file{"F2", "", "b.pdf", "application/pdf", 4, false, ""};
  model::Turn a = T("A", "0", 1, "first");
  a.Q.Attachments = {old_file};
  std::vector<model::Turn> turns = {a, T("B", "A", 2, "second")};

  // The visible path is A,B, so the question goes under B.
  auto fresh = resolveTurn(turns, {}, "third", "", "", {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->parent, "B");
  EXPECT_EQ(fresh->text, "third");

  // The text and new_file are passed to show that a retry drops them in favour of A's own question
  // and file.
  auto retry = resolveTurn(turns, {}, "ignored", "A", "", {new_file});
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->parent, "0");
  EXPECT_EQ(retry->text, "first");
  ASSERT_EQ(retry->attachments.size(), 1u);
  EXPECT_EQ(retry->attachments[0].ID, "F1");

  // An empty list keeps F1; a list with files replaces the old one as a whole.
  auto edit_keep = resolveTurn(turns, {}, "first v2", "", "A", {});
  ASSERT_TRUE(edit_keep);
  EXPECT_EQ(edit_keep->parent, "0");
  EXPECT_EQ(edit_keep->text, "first v2");
  EXPECT_EQ(edit_keep->attachments[0].ID, "F1");
  auto edit_replace = resolveTurn(turns, {}, "x", "", "A", {new_file});
  EXPECT_EQ(edit_replace->attachments[0].ID, "F2");

  EXPECT_EQ(resolveTurn({}, {}, "hi", "", "", {})->parent, "0");
  // A and B both exist, so this failure comes from the conflict check and not from a lookup.
  auto both = resolveTurn(turns, {}, "x", "A", "B", {});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), "BAD_REQUEST: retryOf and editOf are mutually exclusive");
  EXPECT_EQ(resolveTurn(turns, {}, "x", "Z", "", {}).error().code(), "TURN_NOT_FOUND");
  EXPECT_EQ(resolveTurn(turns, {}, "x", "", "Z", {}).error().code(), "TURN_NOT_FOUND");
}

}  // namespace
}  // namespace chatsvr
