/*
 * Exercises the store through the fixture's st_, writing records with its methods and reading them
 * back as whole records or as row counts. Raw SQL is used where a test needs a trigger that forces
 * a failure, a row in drafts, or thousands of turns at once. The first tests cover creating,
 * ordering, updating and deleting sessions, including rollback and use from several threads. The
 * last ones check the summaries and the list of unanswered turns against data whose right answer
 * is known by construction.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "core/chatsvr/store/store_fixture.h"
#include "core/model/id.h"

namespace store {
namespace {

// Compares all four parts of an API error. The checks do not stop the test, so one run shows each
// part that differs.
void ExpectAPIError(const base::Error& e, int status, const char* code, const char* message) {
  EXPECT_TRUE(e.Is(base::ErrorKind::kApi)) << e.Text();
  EXPECT_EQ(e.status(), status);
  EXPECT_EQ(e.code(), code);
  EXPECT_EQ(e.message(), message);
}

TEST_F(StoreTest, CreateReadAndDuplicateSession) {
  model::Session s = MakeSession("s1");
  s.Title = "First";
  s.SyncState = "synced";
  s.ServerID = "srv-1";
  ASSERT_TRUE(st_->CreateSession(s));
  auto got = st_->Session("s1");
  ASSERT_TRUE(got) << got.error().Text();
  // Comparing the whole record also proves that the insert's value order, the select's column
  // order and ScanSession's positions agree.
  EXPECT_EQ(*got, s);

  model::Session dup = MakeSession("s1");
  dup.Title = "Second";
  auto again = st_->CreateSession(dup);
  ASSERT_FALSE(again);
  ExpectAPIError(again.error(), 409, "SESSION_EXISTS", "session already exists");
  // The refused insert must not have overwritten the first row: its title is still "First".
  EXPECT_EQ(st_->Session("s1").value(), s);

  auto missing = st_->Session("nope");
  ASSERT_FALSE(missing);
  ExpectAPIError(missing.error(), 404, "SESSION_NOT_FOUND", "session not found");

  // Other constraint failures are not mistaken for a duplicate.
  model::Session bad = MakeSession("s3");
  // The trigger aborts the insert with a text that lacks "UNIQUE", the word InsertSessionError
  // looks for, so the error must come back as it was.
  ASSERT_TRUE(
      st_->db().ExecScript("create trigger no_bad before insert on sessions when new.id='s3' "
                           "begin select raise(abort, 'rejected'); end;"));
  auto rejected = st_->CreateSession(bad);
  ASSERT_FALSE(rejected);
  EXPECT_FALSE(rejected.error().Is(base::ErrorKind::kApi));
  EXPECT_EQ(rejected.error().Text(), "rejected");
}

TEST_F(StoreTest, SessionsMostRecentlyChangedFirst) {
  // Inserted neither in ascending nor in descending order of time, so insertion order cannot pass
  // for the sorted one.
  ASSERT_TRUE(st_->CreateSession(MakeSession("old", 1000)));
  ASSERT_TRUE(st_->CreateSession(MakeSession("new", 3000)));
  ASSERT_TRUE(st_->CreateSession(MakeSession("mid", 2000)));
  auto ids = [&] {
    std::vector<std::string> out;
    auto sessions = st_->Sessions();
    EXPECT_TRUE(sessions);
    for (const auto& s : sessions.value_or(std::vector<model::Session>{})) out.push_back(s.ID);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"new", "mid", "old"}));

  // Taken before the call as a lower bound. The check below allows equality, since both clock
  // reads can fall in the same millisecond.
  int64_t before = model::NowMS();
  ASSERT_TRUE(st_->TouchSession("old"));
  // The current time is far above 3000, so the touched session jumps from last to first while the
  // other two keep their order.
  EXPECT_EQ(ids(), (std::vector<std::string>{"old", "new", "mid"}));
  EXPECT_GE(st_->Session("old")->UpdatedAt, before);
  EXPECT_EQ(st_->Session("old")->CreatedAt, 500);
}

// Each update changes exactly its columns; those that bump updated_at set it
// to now.
TEST_F(StoreTest, SessionUpdates) {
  // One operation run on a fresh session "s": the row begins as start and must end as want.
  struct Case {
    const char* name;
    model::Session start;
    std::function<base::Result<void>(Store&)> op;
    model::Session want;  // UpdatedAt 0 means "now"
  };
  // Takes the session by value, so editing the copy leaves plain, titled and synced intact for the
  // other cases.
  auto with = [](model::Session s, auto edit) {
    edit(s);
    return s;
  };
  const model::Session plain = MakeSession("s");
  const model::Session titled = with(plain, [](auto& s) { s.Title = "Kept"; });
  // Differs from plain in state, server id and owner, the three columns that SetSessionLocal
  // writes, so a column it missed would show.
  const model::Session synced = with(plain, [](auto& s) {
    s.SyncState = "synced";
    s.ServerID = "srv";
    s.OwnerID = "dev-b";
  });
  // A want that does not zero UpdatedAt demands that the column is untouched. That is how "synced
  // keeps updated_at", "local" and "title if empty on titled" prove that no bump happened.
  const Case cases[] = {
      {"title", titled, [](Store& st) { return st.SetSessionTitle("s", "New"); },
       with(plain,
            [](auto& s) {
              s.Title = "New";
              s.UpdatedAt = 0;
            })},
      {"title if empty on empty", plain,
       [](Store& st) { return st.SetSessionTitleIfEmpty("s", "Auto"); },
       with(plain,
            [](auto& s) {
              s.Title = "Auto";
              s.UpdatedAt = 0;
            })},
      {"title if empty on titled", titled,
       [](Store& st) { return st.SetSessionTitleIfEmpty("s", "Auto"); }, titled},
      {"owner", plain, [](Store& st) { return st.SetSessionOwner("s", "dev-z"); },
       with(plain,
            [](auto& s) {
              s.OwnerID = "dev-z";
              s.UpdatedAt = 0;
            })},
      {"synced keeps updated_at", plain,
       [](Store& st) { return st.SetSessionSynced("s", "srv-9"); },
       with(plain,
            [](auto& s) {
              s.SyncState = "synced";
              s.ServerID = "srv-9";
            })},
      {"local", synced, [](Store& st) { return st.SetSessionLocal("s", "dev-a"); },
       with(synced,
            [](auto& s) {
              s.SyncState = "local";
              s.ServerID = "";
              s.OwnerID = "dev-a";
            })},
      {"touch", plain, [](Store& st) { return st.TouchSession("s"); },
       with(plain, [](auto& s) { s.UpdatedAt = 0; })},
  };
  for (const auto& c : cases) {
    // Every case reuses the id "s", so the row of the previous one must go first or the insert
    // would fail as a duplicate. In the first round there is nothing to delete, which also
    // succeeds.
    ASSERT_TRUE(st_->DeleteSession("s"));
    ASSERT_TRUE(st_->CreateSession(c.start)) << c.name;
    int64_t before = model::NowMS();
    auto r = c.op(*st_);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    model::Session got = st_->Session("s").value();
    model::Session want = c.want;
    // The exact time cannot be predicted, so it is checked against the lower bound and then copied
    // into want. The comparison of whole records below then still covers all the other fields.
    if (want.UpdatedAt == 0) {
      EXPECT_GE(got.UpdatedAt, before) << c.name;
      want.UpdatedAt = got.UpdatedAt;
    }
    EXPECT_EQ(got, want) << c.name;
  }

  // Updates of a missing session succeed and create nothing.
  EXPECT_TRUE(st_->SetSessionTitle("ghost", "x"));
  EXPECT_TRUE(st_->TouchSession("ghost"));
  EXPECT_TRUE(st_->SetSessionSynced("ghost", "srv"));
  // Shows that the updates never insert: after three of them on "ghost" there is still no such
  // session.
  EXPECT_FALSE(st_->Session("ghost"));
}

// Session a is synced and owned by another device, while b keeps the state MakeSession gives it
// and has an owner of its own. Only a may change, and b's owner shows that the new device id is
// not written to every row.
TEST_F(StoreTest, DetachSyncedSessions) {
  model::Session a = MakeSession("a");
  a.SyncState = "synced";
  a.ServerID = "srv";
  a.OwnerID = "dev-other";
  model::Session b = MakeSession("b");
  b.OwnerID = "dev-local-owner";
  ASSERT_TRUE(st_->CreateSession(a));
  ASSERT_TRUE(st_->CreateSession(b));
  ASSERT_TRUE(st_->DetachSyncedSessions("dev-me"));
  // Starts from a, UpdatedAt included, so the comparison also requires that detaching leaves the
  // time alone.
  model::Session wantA = a;
  wantA.SyncState = "local";
  wantA.ServerID = "";
  wantA.OwnerID = "dev-me";
  EXPECT_EQ(st_->Session("a").value(), wantA);
  EXPECT_EQ(st_->Session("b").value(), b);
}

TEST_F(StoreTest, DeleteSessionCascadesTurnsAndAnswers) {
  ASSERT_TRUE(st_->CreateSession(MakeSession("s1")));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("t1", "s1", "0", 1)));
  ASSERT_TRUE(st_->PutAnswer("t1", "local", MakeAnswer(2)));
  ASSERT_TRUE(st_->SetSelection("s1", "0", "t1"));
  ASSERT_TRUE(st_->DeleteSession("s1"));
  // DeleteSession runs a single statement on sessions, so these zeros can only come from the
  // cascade: the session takes its turns along, and the turns their answers.
  EXPECT_EQ(Int("select count(*) from turns"), 0);
  EXPECT_EQ(Int("select count(*) from answers"), 0);
  // Tables without foreign keys keep their rows.
  EXPECT_EQ(Int("select count(*) from selections"), 1);
  // The session is already gone; deleting it again is a success, not a 404.
  EXPECT_TRUE(st_->DeleteSession("s1"));
}

// Provides two sessions with the same set of rows, so that a test can delete one and use the other
// to show that nothing outside it was touched.
class DeleteWithAttachmentsTest : public StoreTest {
 protected:
  // Fills every table for sessions s1 and s2.
  void Fill() {
    for (const char* s : {"s1", "s2"}) {
      std::string sid = s;
      ASSERT_TRUE(st_->CreateSession(MakeSession(sid)));
      ASSERT_TRUE(st_->UpsertTurn(MakeTurn(sid + "-t1", sid, "0", 1)));
      // The second turn is a child of the first and gets no answer, only the local output below.
      ASSERT_TRUE(st_->UpsertTurn(MakeTurn(sid + "-t2", sid, sid + "-t1", 2)));
      ASSERT_TRUE(st_->PutAnswer(sid + "-t1", "local", MakeAnswer(3)));
      ASSERT_TRUE(st_->SetSelection(sid, "0", sid + "-t1"));
      ASSERT_TRUE(st_->PutLocalOutput(sid + "-t2", sid, {}, "preempted"));
      Raw("insert into drafts(session_id, text, updated_at) values(?, 'draft', 1)", {sid});
      for (const char* a : {"a", "b", "c"}) {
        model::StoredAttachment att;
        att.ID = sid + "-" + a;
        att.SessionID = sid;
        att.Name = a;
        att.MIME = "text/plain";
        // Attachment "b" has no path. Its row must be deleted like the others, but it must not
        // appear among the returned paths.
        att.Path = std::string(a) == "b" ? "" : "/data/attachments/" + att.ID;
        ASSERT_TRUE(st_->PutAttachment(att));
      }
    }
  }

  // Adds up the session's rows over all seven tables. Answers carry no session id, so they are
  // matched by the turn ids Fill builds: for "s1" the pattern is 's1-%', which matches "s1-t1" but
  // not "s2-t1".
  int64_t Rows(const std::string& session) {
    int64_t n = 0;
    for (const char* sql : {"select count(*) from sessions where id=?",
                            "select count(*) from turns where session_id=?",
                            "select count(*) from answers where turn_id like ? || '-%'",
                            "select count(*) from selections where session_id=?",
                            "select count(*) from local_output where session_id=?",
                            "select count(*) from drafts where session_id=?",
                            "select count(*) from attachments where session_id=?"}) {
      n += Int(sql, {session});
    }
    return n;
  }
};

TEST_F(DeleteWithAttachmentsTest, RemovesEverythingAndReturnsNonEmptyPaths) {
  Fill();
  const int64_t full = Rows("s1");
  // One session, two turns, one answer, one selection, one local output, one draft and three
  // attachments make 10. This also guards Fill: a failed ASSERT there leaves only Fill, not the
  // test, and would show here as a smaller sum.
  EXPECT_EQ(full, 1 + 2 + 1 + 1 + 1 + 1 + 3);

  auto paths = st_->DeleteSessionWithAttachments("s1");
  ASSERT_TRUE(paths) << paths.error().Text();
  // The query behind the paths has no order, so they are sorted before comparing.
  std::sort(paths->begin(), paths->end());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/data/attachments/s1-a", "/data/attachments/s1-c"}));
  EXPECT_EQ(Rows("s1"), 0);
  // The neighbour still has all its rows, so every delete was limited to the given session.
  EXPECT_EQ(Rows("s2"), full);

  auto none = st_->DeleteSessionWithAttachments("missing");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST_F(DeleteWithAttachmentsTest, AFailingStatementRollsBackTheWhole) {
  Fill();
  const int64_t full = Rows("s1");
  // Turns are deleted after attachments, local output, drafts, selections and
  // answers: a failure there must undo those too.
  Raw("create trigger keep_turns before delete on turns "
      "begin select raise(abort, 'turns are kept'); end");
  // The trigger stops the sixth of the seven statements, when rows of five tables have already
  // been deleted inside the transaction.
  auto r = st_->DeleteSessionWithAttachments("s1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "turns are kept");
  // A full count means that the five earlier deletes were undone as well.
  EXPECT_EQ(Rows("s1"), full);

  // The connection is usable again and not stuck inside a transaction.
  Raw("drop trigger keep_turns");
  ASSERT_TRUE(st_->DeleteSessionWithAttachments("s1"));
  EXPECT_EQ(Rows("s1"), 0);
}

// Handler and generation threads share one Store.
TEST_F(StoreTest, ConcurrentUse) {
  // Six threads with 15 sessions each, so 90 sessions are created in total.
  constexpr int kThreads = 6;
  constexpr int kSessions = 15;
  // Atomic because all the threads count into it.
  std::atomic<int> failures{0};
  auto check = [&](const auto& r) {
    if (!r) {
      failures++;
      ADD_FAILURE() << r.error().Text();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value: t goes on changing in the loop while the thread
    // runs. The rest is captured by reference, which holds because the threads are joined before
    // those variables go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSessions; i++) {
        // The id contains the thread number, so no two threads work on the same session and an
        // error cannot be blamed on a duplicate id.
        std::string sid = "s" + std::to_string(t) + "-" + std::to_string(i);
        check(st_->CreateSession(MakeSession(sid)));
        for (int k = 0; k < 3; k++) {
          std::string tid = sid + "-t" + std::to_string(k);
          // The first turn hangs under the root "0", the other two under the first turn.
          check(st_->UpsertTurn(MakeTurn(tid, sid, k == 0 ? "0" : sid + "-t0", k)));
          check(st_->PutAnswer(tid, "pending", MakeAnswer(k)));
          // The same session and parent each time, so three calls leave one row, pointing at the
          // last turn.
          check(st_->SetSelection(sid, "0", tid));
        }
        auto turns = st_->Turns(sid);
        check(turns);
        // Other threads write turns of their own at the same moment; this one must see exactly its
        // three.
        if (turns && turns->size() != 3) failures++;
        check(st_->Sessions());
        check(st_->SetKV("k" + std::to_string(t), sid));
        // Deletes the sessions with odd i, while other threads may be reading or writing.
        if (i % 2 == 1) check(st_->DeleteSessionWithAttachments(sid));
      }
    });
  }
  // The counts below are final only when every thread has ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Of 15 sessions per thread, 15 / 2 = 7 have an odd i and are deleted, so 8 stay: 6 * 8 = 48
  // sessions, with 144 turns and 144 answers.
  int64_t kept = kThreads * (kSessions - kSessions / 2);
  EXPECT_EQ(Int("select count(*) from sessions"), kept);
  EXPECT_EQ(Int("select count(*) from turns"), 3 * kept);
  EXPECT_EQ(Int("select count(*) from answers"), 3 * kept);
}

}  // namespace
}  // namespace store

namespace store {
namespace {

// The summaries agree with the per-session reads they replace (pending is
// only asked of synced sessions), and the open turns are listed with their
// session.
TEST_F(StoreTest, SessionSummariesMatchPerSessionReads) {
  auto synced = [](const char* id, int64_t at) {
    model::Session s = MakeSession(id, at);
    s.SyncState = "synced";
    s.ServerID = "srv";
    return s;
  };
  // The times fall from 5000 to 1000 in order of creation, which fixes the newest-first order that
  // the want table relies on. Apart from "empty", each session is built to raise exactly one flag.
  ASSERT_TRUE(st_->CreateSession(synced("empty", 5000)));
  ASSERT_TRUE(st_->CreateSession(synced("open", 4000)));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("o1", "open", "0", 1)));
  ASSERT_TRUE(st_->PutAnswer("o1", "synced", MakeAnswer(2)));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("o2", "open", "o1", 3)));  // no answer yet
  ASSERT_TRUE(st_->CreateSession(synced("pending", 3000)));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("p1", "pending", "0", 1)));
  ASSERT_TRUE(st_->PutAnswer("p1", "synced", MakeAnswer(2)));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("p2", "pending", "p1", 3)));
  // An answer in state "local" inside a synced session is what makes that session pending; the
  // answers in state "synced" do not.
  ASSERT_TRUE(st_->PutAnswer("p2", "local", MakeAnswer(4)));
  ASSERT_TRUE(st_->CreateSession(synced("fragment", 2000)));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("f1", "fragment", "0", 1)));
  ASSERT_TRUE(st_->PutAnswer("f1", "synced", MakeAnswer(2)));
  // There is no turn "f2", only its local output. The session therefore counts as having a
  // fragment, but not an open turn.
  ASSERT_TRUE(st_->PutLocalOutput("f2", "fragment", {}, "preempted"));
  ASSERT_TRUE(st_->CreateSession(MakeSession("local", 1000)));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("l1", "local", "0", 1)));
  // Also an answer in state "local", but in a session that is not synced, so it must not count as
  // pending. The open flag comes from "l2", which has no answer.
  ASSERT_TRUE(st_->PutAnswer("l1", "local", MakeAnswer(2)));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("l2", "local", "l1", 3)));

  struct Want {
    const char* id;
    bool open, pending, fragment;
  };
  const Want want[] = {{"empty", false, false, false},
                       {"open", true, false, false},
                       {"pending", false, true, false},
                       {"fragment", false, false, true},
                       {"local", true, false, false}};
  auto got = st_->SessionSummaries();
  ASSERT_TRUE(got) << got.error().Text();
  // Must stop the test on a mismatch, since the loop uses the same index for both lists.
  ASSERT_EQ(got->size(), std::size(want));
  for (size_t i = 0; i < got->size(); ++i) {
    const auto& g = (*got)[i];
    EXPECT_EQ(g.Session, st_->Session(want[i].id).value()) << i;  // newest first
    EXPECT_EQ(g.HasOpenTurn, want[i].open) << want[i].id;
    EXPECT_EQ(g.HasPending, want[i].pending) << want[i].id;
    if (g.Session.SyncState == "synced") {
      EXPECT_EQ(g.HasPending, st_->HasPending(want[i].id).value()) << want[i].id;
    }
    EXPECT_EQ(g.HasFragment, want[i].fragment) << want[i].id;
    // The flag must agree with the read it stands for as well as with the table above.
    EXPECT_EQ(g.HasFragment, !st_->LocalOutputs(want[i].id)->empty()) << want[i].id;
  }

  auto open = st_->OpenTurns();
  ASSERT_TRUE(open) << open.error().Text();
  ASSERT_EQ(open->size(), 2u);
  // The order is by turn id, not by session: "l2" precedes "o2" although session "open" is newer
  // than "local".
  EXPECT_EQ((*open)[0].TurnID, "l2");  // in turn id order
  EXPECT_EQ((*open)[0].SessionID, "local");
  EXPECT_EQ((*open)[0].SessionSyncState, "local");
  EXPECT_EQ((*open)[1].TurnID, "o2");
  EXPECT_EQ((*open)[1].SessionID, "open");
  EXPECT_EQ((*open)[1].OwnerID, "dev-a");
  EXPECT_EQ((*open)[1].SessionSyncState, "synced");

  // Every turn answered: no open turn anywhere (the counts agree and the
  // merge is skipped); one more unanswered turn is found again.
  ASSERT_TRUE(st_->PutAnswer("l2", "local", MakeAnswer(4)));
  ASSERT_TRUE(st_->PutAnswer("o2", "synced", MakeAnswer(4)));
  EXPECT_TRUE(st_->OpenTurns().value().empty());
  auto answered = st_->SessionSummaries().value();
  for (const auto& g : answered) EXPECT_FALSE(g.HasOpenTurn) << g.Session.ID;
  // A turn without an answer opens "pending" again, and the equality below requires every other
  // session to stay closed.
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("p3", "pending", "p2", 5)));
  auto again = st_->SessionSummaries().value();
  for (const auto& g : again) EXPECT_EQ(g.HasOpenTurn, g.Session.ID == "pending") << g.Session.ID;
}

// Open turns are found wherever their ids fall among many turns: the
// newest ones (the first window of newest ids holds them), older ones (the
// window grows until it holds as many as the counts say), both at once.
TEST_F(StoreTest, OpenTurnsFoundAnywhereInALongHistory) {
  ASSERT_TRUE(st_->CreateSession(MakeSession("s")));
  // Builds T00000 to T02999 in one statement. The zero padding to five digits makes the text order
  // of the ids equal to their numeric order, so it is known how far each one lies from the newest.
  Raw("with recursive n(i) as (select 0 union all select i+1 from n where i<2999) "
      "insert into turns(id,session_id,parent_turn_id,q_json,created_at) "
      "select printf('T%05d',i),'s','0','{}',i from n");
  // The ids in open are listed in ascending order, because the result is compared without sorting.
  struct Case {
    const char* name;
    std::vector<std::string> open;
  };
  // The distance from the newest id is what varies: T02700 is the 300th from the end, T01500 the
  // 1500th, and T00001 the last but one.
  const Case cases[] = {
      {"none", {}},
      {"the newest", {"T02998", "T02999"}},
      {"beyond the first window", {"T02700"}},
      {"the oldest and the newest", {"T00000", "T02999"}},
      {"beyond every window", {"T00001", "T01500"}},
  };
  for (const Case& c : cases) {
    // Each case starts again from a state where all 3000 turns have an answer, then removes the
    // answers of the turns it wants open. Nothing carries over from the case before.
    Raw("delete from answers");
    Raw("insert into answers(turn_id,a_json,created_at) select id,'{}',0 from turns");
    for (const std::string& id : c.open) Raw("delete from answers where turn_id=?", {id});
    auto got = st_->OpenTurns();
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> ids;
    for (const Store::OpenTurn& t : *got) {
      ids.push_back(t.TurnID);
      EXPECT_EQ(t.SessionID, "s") << c.name;
    }
    // Equality of the whole lists rules out missing, extra and repeated turns, and a wrong order.
    EXPECT_EQ(ids, c.open) << c.name;
  }
}

}  // namespace
}  // namespace store
