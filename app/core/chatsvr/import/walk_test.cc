/*
 * Runs WalkImport against a writer that keeps everything in memory, then compares the turns, their
 * parents and the selections. Small builders make the messages, and Render swaps generated turn
 * ids for "question/reply" labels, so the expected trees can be written without ids. The id
 * counter in Options runs on across calls, so no test may count on a certain id. Further tests
 * cover copied fields, errors, the status mapping and a very long chain on a small stack.
 */
#include "core/chatsvr/import/walk.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <map>

namespace chatsvr {
namespace {

using nlohmann::json;

// Records what the walk writes.
class Recorder final : public ImportWriter {
 public:
  // The id is derived from the file name alone, so equal files give equal attachments and the
  // turns of one question can be compared.
  base::Result<std::vector<model::Attachment>> Attachments(
      const std::vector<ImportFile>& files) override {
    std::vector<model::Attachment> out;
    for (const ImportFile& f : files) out.push_back({.ID = "att-" + f.Name, .Name = f.Name});
    return out;
  }
  // The check comes before the push, so failAt is the index of the refused turn and also the
  // number of turns kept: with failAt 1 the first turn is stored and the second fails.
  base::Result<void> PutTurn(const model::Turn& t) override {
    if (failAt >= 0 && static_cast<int>(turns.size()) == failAt) return base::Fail("disk full");
    turns.push_back(t);
    return {};
  }
  // A later choice under the same parent replaces the earlier one, as ImportWriter asks. That is
  // how the last of several edited questions ends up shown.
  base::Result<void> SetSelection(const std::string& parent, const std::string& child) override {
    selections[parent] = child;
    return {};
  }

  // A negative value turns the failure off.
  int failAt = -1;
  std::vector<model::Turn> turns;
  std::map<std::string, std::string> selections;
};

// A parent of nullopt makes a root; an empty string counts as a parent that is not found. The time
// is neither 0 nor the import time of Options, so the turn takes it over.
ImportMessage User(std::string id, std::optional<std::string> parent, std::string text,
                   std::optional<std::string> selected = std::nullopt) {
  ImportMessage m;
  m.ID = std::move(id);
  m.Role = "user";
  m.ParentID = std::move(parent);
  m.Content = std::move(text);
  m.SelectedChildID = std::move(selected);
  m.CreatedAt = 1000;
  return m;
}

// A reply whose single text block carries label, so results read as
// "question/reply".
ImportMessage Reply(std::string id, std::optional<std::string> parent, std::string label) {
  ImportMessage m;
  m.ID = std::move(id);
  m.Role = "assistant";
  m.ParentID = std::move(parent);
  m.Blocks = {json{{"type", "text"}, {"text", label}}};
  m.Status = "done";
  return m;
}

// Blocks.at(0) throws on an answer without blocks, so use this only on turns whose reply still has
// its text block.
std::string Label(const model::Turn& t) {
  return t.Q.Text + "/" + (t.Answer ? t.Answer->Blocks.at(0)["text"].get<std::string>() : "-");
}

struct Rendered {
  std::vector<std::string> turns;       // "label<parent label" in the order made
  std::vector<std::string> selections;  // "parent label>child label"
};

// The root parent has no turn of its own, so its id "0" is entered by hand. An unknown parent id
// would show as an empty label and fail the comparison.
Rendered Render(const Recorder& rec) {
  std::map<std::string, std::string> labels{{"0", "0"}};
  Rendered out;
  // All labels are collected before the first one is looked up, so the result does not depend on
  // parents being made before their children.
  for (const model::Turn& t : rec.turns) labels[t.ID] = Label(t);
  for (const model::Turn& t : rec.turns) out.turns.push_back(Label(t) + "<" + labels[t.ParentTurnID]);
  for (const auto& [p, c] : rec.selections) out.selections.push_back(labels[p] + ">" + labels[c]);
  // The map is ordered by turn id as text, where "t10" comes before "t9". Sorting by label makes
  // the order independent of the running counter.
  std::sort(out.selections.begin(), out.selections.end());
  return out;
}

// keepTurns stays false, so tests read the turns from the Recorder and not from the WalkResult.
WalkOptions Options() {
  static int n = 0;
  WalkOptions opt;
  opt.sessionID = "s1";
  opt.now = 5000;
  // n is static, so the lambda needs no capture and stays valid after Options returns.
  opt.newID = [] { return "t" + std::to_string(++n); };
  return opt;
}

// The cases with odd input rest on each message being used once. Where a question id is repeated,
// both questions are roots: the first takes the reply, the second becomes a turn without answer,
// and its selection under "0" replaces the first one.
TEST(WalkImportTest, Trees) {
  struct Case {
    const char* name;
    std::vector<ImportMessage> messages;
    std::vector<std::string> turns;
    // At most one entry for each parent, because the last selection wins.
    std::vector<std::string> selections;
  };
  // In the depth-first case both replies of u1 become turns first. The questions below them are
  // then gathered in reply order as u2, u3, although u3 stands earlier in the document. They are
  // pushed in reverse, so u2 is taken first, and its follow-up u4 lands above u3 on the stack and
  // is walked before it.
  const std::vector<Case> cases = {
      {"two replies, the first selected",
       {User("u1", std::nullopt, "q1", "a1"), Reply("a1", "u1", "r1"), Reply("a2", "u1", "r2")},
       {"q1/r1<0", "q1/r2<0"},
       {"0>q1/r1"}},
      {"no selection: the last reply",
       {User("u1", std::nullopt, "q1"), Reply("a1", "u1", "r1"), Reply("a2", "u1", "r2")},
       {"q1/r1<0", "q1/r2<0"},
       {"0>q1/r2"}},
      {"a selection that names no reply: the last reply",
       {User("u1", std::nullopt, "q1", "zz"), Reply("a1", "u1", "r1"), Reply("a2", "u1", "r2")},
       {"q1/r1<0", "q1/r2<0"},
       {"0>q1/r2"}},
      {"a question without reply",
       {User("u1", std::nullopt, "q1")},
       {"q1/-<0"},
       {"0>q1/-"}},
      {"edited questions under one reply: the later one shown",
       {User("u1", std::nullopt, "q1"), Reply("a1", "u1", "r1"), User("u2", "a1", "q2"),
        User("u3", "a1", "q3")},
       {"q1/r1<0", "q2/-<q1/r1", "q3/-<q1/r1"},
       {"0>q1/r1", "q1/r1>q3/-"}},
      {"depth first, replies in order",
       {User("u1", std::nullopt, "q1"), Reply("a1", "u1", "r1"), Reply("a1b", "u1", "r1b"),
        User("u3", "a1b", "q3"), User("u2", "a1", "q2"), Reply("a2", "u2", "r2"),
        User("u4", "a2", "q4")},
       {"q1/r1<0", "q1/r1b<0", "q2/r2<q1/r1", "q4/-<q2/r2", "q3/-<q1/r1b"},
       {"0>q1/r1b", "q1/r1>q2/r2", "q1/r1b>q3/-", "q2/r2>q4/-"}},
      {"only parented questions: the first is the single root",
       {User("u1", "gone", "q1"), Reply("a1", "u1", "r1"), User("u2", "also-gone", "q2")},
       {"q1/r1<0"},
       {"0>q1/r1"}},
      {"an empty-string parent is not a root",
       {User("u0", std::nullopt, "q0"), User("u1", "", "q1"), Reply("a1", "u1", "r1")},
       {"q0/-<0"},
       {"0>q0/-"}},
      {"a parent cycle is walked once",
       {User("u1", "a1", "q1"), Reply("a1", "u1", "r1")},
       {"q1/r1<0"},
       {"0>q1/r1"}},
      {"a repeated question id: its reply is used once",
       {User("u", std::nullopt, "q1"), Reply("a1", "u", "r1"), User("u", std::nullopt, "q2")},
       {"q1/r1<0", "q2/-<0"},
       {"0>q2/-"}},
      {"a repeated reply id: its questions follow the later reply, once",
       {User("u1", std::nullopt, "q1"), Reply("a", "u1", "x1"), Reply("a", "u1", "x2"),
        User("u2", "a", "q2")},
       {"q1/x1<0", "q1/x2<0", "q2/-<q1/x2"},
       {"0>q1/x2", "q1/x2>q2/-"}},
      {"other roles are left out",
       {[] {
          // The role is changed after building. A system message without parent is no root, since
          // the walk starts from user messages only.
          ImportMessage m = User("s", std::nullopt, "sys");
          m.Role = "system";
          return m;
        }(),
        User("u1", std::nullopt, "q1"), Reply("a1", "u1", "r1")},
       {"q1/r1<0"},
       {"0>q1/r1"}},
  };
  // Copied on purpose: the table is const, and WalkImport moves the reply blocks out of the
  // messages it gets.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto res = WalkImport(c.messages, Options(), rec);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->turnCount, rec.turns.size());
    Rendered got = Render(rec);
    EXPECT_EQ(got.turns, c.turns);
    EXPECT_EQ(got.selections, c.selections);
  }
}

// u1 has two replies, so it yields two turns that share one question; u2 follows the second reply
// and has none, which makes the third turn.
TEST(WalkImportTest, TurnFields) {
  std::vector<ImportMessage> msgs = {User("u1", std::nullopt, "  q1 "), Reply("a1", "u1", "r1"),
                                     Reply("a2", "u1", "r2"), User("u2", "a2", "q2")};
  msgs[0].Files = {{.Name = "x.png"}};
  // 0 means no time: the question keeps the 0, while its turn falls back to the import time 5000.
  msgs[0].CreatedAt = 0;
  msgs[1].CreatedAt = 777;
  msgs[1].Thinking = true;
  msgs[2].Status = "FINISHED";
  // A reply without blocks must still be stored as an answer and not read as a question without
  // reply.
  msgs[2].Blocks.clear();
  msgs[3].CreatedAt = 42;
  Recorder rec;
  auto res = WalkImport(msgs, Options(), rec);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(rec.turns.size(), 3u);
  const model::Turn &t1 = rec.turns[0], &t2 = rec.turns[1], &t3 = rec.turns[2];
  EXPECT_EQ(t1.Q.Text, "  q1 ");  // unchanged
  EXPECT_EQ(t1.Q.CreatedAt, 0);   // kept
  EXPECT_EQ(t1.CreatedAt, 5000);  // the import time
  EXPECT_EQ(t1.SessionID, "s1");
  ASSERT_EQ(t1.Q.Attachments.size(), 1u);
  EXPECT_EQ(t2.Q.Attachments, t1.Q.Attachments);  // every reply of a question
  // The reply's own time goes before the question's, which is used only when the reply has 0.
  EXPECT_EQ(t1.Answer->CreatedAt, 777);
  EXPECT_TRUE(t1.Answer->Thinking);
  EXPECT_EQ(t1.Answer->Status, "done");
  EXPECT_EQ(t2.Answer->Status, "done");
  EXPECT_TRUE(t2.Answer->Blocks.empty());
  EXPECT_EQ(t2.Answer->CreatedAt, 0);  // the question's time, 0 here
  EXPECT_EQ(t3.ParentTurnID, t2.ID);
  EXPECT_EQ(t3.CreatedAt, 42);
  EXPECT_FALSE(t3.Answer.has_value());
}

TEST(WalkImportTest, Errors) {
  // A reply without parent is no root either, so the walk ends before it calls the writer.
  std::vector<ImportMessage> onlyReplies = {Reply("a1", std::nullopt, "r1")};
  Recorder rec;
  auto res = WalkImport(onlyReplies, Options(), rec);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), "EMPTY_IMPORT");
  EXPECT_EQ(res.error().message(), "archive contains no user messages");

  // Makes two turns, one below the other, so the second can fail after the first is written.
  std::vector<ImportMessage> chain = {User("u1", std::nullopt, "q1"), Reply("a1", "u1", "r1"),
                                      User("u2", "a1", "q2"), Reply("a2", "u2", "r2")};
  Recorder failing;
  failing.failAt = 1;  // the second turn
  res = WalkImport(chain, Options(), failing);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "disk full");
  // The walk undoes nothing itself: the first turn stays with the writer, and taking it back is
  // left to the transaction around the import.
  EXPECT_EQ(failing.turns.size(), 1u);
}

// Letter case is ignored but blanks are not trimmed: "done " is aborted, as is any unknown or
// empty status.
TEST(WalkImportTest, StatusMapping) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"done", "done"}, {"DONE", "done"}, {"FINISHED", "done"}, {"finished", "done"},
           {"stopped", "aborted"}, {"error", "aborted"}, {"", "aborted"}, {"done ", "aborted"}}) {
    EXPECT_EQ(importAnswerStatus(in), want) << in;
  }
}

// A chain of 20,000 messages walked on a thread with a 256 KiB stack (a
// recursive walk would need megabytes): the walk needs no stack of its own.
TEST(WalkImportTest, DeepChainOnSmallStack) {
  // Holds all that the thread needs behind its single pointer argument. The thread only sets ok;
  // the assertions run on the test's own thread after the join.
  struct Job {
    std::vector<ImportMessage> msgs;
    Recorder rec;
    bool ok = false;
  } job;
  const int pairs = 10'000;
  // Question i hangs under reply i-1 and only question 0 is a root, so the tree is one line of
  // 20,000 messages.
  for (int i = 0; i < pairs; ++i) {
    std::optional<std::string> parent;
    if (i > 0) parent = "a" + std::to_string(i - 1);
    job.msgs.push_back(User("u" + std::to_string(i), parent, "q"));
    job.msgs.push_back(Reply("a" + std::to_string(i), "u" + std::to_string(i), "r"));
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    auto res = WalkImport(j->msgs, Options(), j->rec);
    j->ok = res && res->turnCount == 10'000;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, &job), 0);
  // job lives on this function's stack, so the thread must have ended before job is read or goes
  // out of scope.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(job.ok);
  ASSERT_EQ(job.rec.turns.size(), static_cast<size_t>(pairs));
  for (int i = 1; i < pairs; ++i) {
    ASSERT_EQ(job.rec.turns[i].ParentTurnID, job.rec.turns[i - 1].ID) << i;
  }
  // Each question has a parent of its own, the root or the turn before it, so no selection
  // replaces another.
  EXPECT_EQ(job.rec.selections.size(), static_cast<size_t>(pairs));
}

}  // namespace
}  // namespace chatsvr
