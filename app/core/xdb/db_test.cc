/*
 * Exercises the SQLite wrapper against real database files in a temporary directory. The fixture
 * opens a fresh database with three tables for each test and removes the directory afterwards. The
 * tests cover binding and reading values, error texts and codes, transactions that commit, fail or
 * throw, use from several threads, and calls on a closed or moved-from Db. Many of them end by
 * counting rows, which also shows that the connection is still usable after a failure.
 */
#include "core/xdb/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace xdb {
namespace {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "xdb_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = Open(dir_ + "/test.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_TRUE(db_.ExecScript(R"(
      create table t (id integer primary key, s text, n integer);
      create table parent (id text primary key);
      create table child (id text primary key,
                          parent_id text not null references parent(id) on delete cascade);
    )"));
  }
  // Closes the connection before its files are deleted. A test that has already closed the Db is
  // fine, since closing twice is no error.
  void TearDown() override {
    (void)db_.Close();
    std::filesystem::remove_all(dir_);
  }

  // The table name is joined into the SQL because a "?" can stand only for a value. This takes the
  // Db's lock, so it must not be called from a row or transaction callback.
  int64_t Count(const char* table) {
    // Stays -1 if the query fails, so a comparison with a real count fails too.
    int64_t n = -1;
    auto r = db_.QueryRow(std::string("select count(*) from ") + table, {},
                          [&](const Row& row) -> base::Result<void> {
                            n = row.Int(0);
                            return {};
                          });
    EXPECT_TRUE(r);
    return n;
  }

  std::string dir_;
  Db db_;
};

// Sends the limits of int64_t, a null, a boolean and a long text through a bind and back.
TEST_F(DbTest, TypedBindsAndRowReading) {
  std::string big(100000, 'x');
  // Nine arguments fill three rows in order; the last one, true, is stored as 1.
  auto n = db_.Exec("insert into t(id, s, n) values(?, ?, ?), (?, ?, ?), (?, ?, ?)",
                    {1, "text", INT64_MAX, 2, nullptr, INT64_MIN, 3, big, true});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);

  struct Got {
    int64_t id;
    std::optional<std::string> s;
    int64_t n;
  };
  std::vector<Got> rows;
  auto r = db_.Query("select id, s, n from t where id >= ? order by id", {int64_t{1}},
                     [&](const Row& row) -> base::Result<void> {
                       EXPECT_EQ(row.Columns(), 3);
                       rows.push_back({row.Int(0), row.NullableText(1), row.Int(2)});
                       return {};
                     });
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].s, "text");
  EXPECT_EQ(rows[0].n, INT64_MAX);
  EXPECT_EQ(rows[1].s, std::nullopt);
  EXPECT_EQ(rows[1].n, INT64_MIN);
  EXPECT_EQ(rows[2].s, big);
  EXPECT_EQ(rows[2].n, 1);

  // Text with embedded NUL bytes keeps its length.
  std::string nul("a\0b", 3);
  // nul was built with an explicit length of 3, so the bytes after the NUL are bound as well.
  ASSERT_TRUE(db_.Exec("update t set s=? where id=?", {nul, 1}));
  std::string back;
  // The dereferenced result says whether a row was found, so this also fails if the row is
  // missing.
  ASSERT_TRUE(*db_.QueryRow("select s from t where id=1", {}, [&](const Row& row) {
    back = row.Text(0);
    return base::Result<void>{};
  }));
  EXPECT_EQ(back, nul);

  // Updates that match nothing succeed and report no change.
  auto none = db_.Exec("update t set s='z' where id=?", {99});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

// Of the five rows with ids 0 to 4, the callback refuses the second, so it must not be called a
// third time and its error must come back unchanged.
TEST_F(DbTest, QueryStopsAtCallbackErrorAndQueryRowReportsAbsence) {
  for (int i = 0; i < 5; i++) ASSERT_TRUE(db_.Exec("insert into t(id) values(?)", {i}));
  int seen = 0;
  auto r = db_.Query("select id from t order by id", {}, [&](const Row& row) -> base::Result<void> {
    if (++seen == 2) return base::Fail("scan failed");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "scan failed");
  EXPECT_EQ(seen, 2);
  // The statement was released: the connection is usable at once.
  EXPECT_EQ(Count("t"), 5);

  // A missing row is a successful result holding false, and the callback must not run at all.
  auto missing = db_.QueryRow("select id from t where id=?", {42}, [](const Row&) {
    ADD_FAILURE() << "no row expected";
    return base::Result<void>{};
  });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// Each failure must carry SQLite's text and extended code, while errors raised by the wrapper
// itself have code 0.
TEST_F(DbTest, ErrorsCarrySQLiteMessages) {
  ASSERT_TRUE(db_.Exec("insert into t(id) values(1)"));
  ASSERT_TRUE(db_.Exec("insert into parent(id) values('p')"));
  struct Case {
    const char* name;
    base::Result<int64_t> result;
    const char* want;
    int code;
  };
  // The statements run here, from top to bottom, before the loop starts. Each result holds its own
  // error, so later statements on the connection do not change it.
  const Case cases[] = {
      {"primary key", db_.Exec("insert into t(id) values(?)", {1}),
       "UNIQUE constraint failed: t.id", SQLITE_CONSTRAINT_PRIMARYKEY},
      {"text key", db_.Exec("insert into parent(id) values('p')"),
       "UNIQUE constraint failed: parent.id", SQLITE_CONSTRAINT_PRIMARYKEY},
      {"foreign key", db_.Exec("insert into child(id, parent_id) values('c', 'nope')"),
       "FOREIGN KEY constraint failed", SQLITE_CONSTRAINT_FOREIGNKEY},
      {"not null", db_.Exec("insert into child(id, parent_id) values('c', ?)", {nullptr}),
       "NOT NULL constraint failed: child.parent_id", SQLITE_CONSTRAINT_NOTNULL},
      {"syntax", db_.Exec("selec 1"), "near \"selec\": syntax error", SQLITE_ERROR},
      {"missing table", db_.Exec("select * from nope"), "no such table: nope", SQLITE_ERROR},
      {"argument count", db_.Exec("insert into t(id, s) values(?, ?)", {1}),
       "statement takes 2 arguments, got 1", 0},
      {"two statements", db_.Exec("select 1; select 2"), "more than one statement", 0},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    // Looks for the text anywhere in the message, as the wrapper puts its own prefix before some
    // of them.
    EXPECT_NE(c.result.error().Text().find(c.want), std::string::npos)
        << c.name << ": " << c.result.error().Text();
    EXPECT_EQ(Code(c.result.error()), c.code) << c.name;
  }
  // Only the row inserted at the start is there; none of the failing statements left anything
  // behind.
  EXPECT_EQ(Count("t"), 1);

  // ExecScript opens no transaction, so id 7 stays although the duplicate id 1 stops the script.
  auto script = db_.ExecScript("insert into t(id) values(7); insert into t(id) values(1);");
  ASSERT_FALSE(script);
  EXPECT_NE(script.error().Text().find("UNIQUE constraint failed: t.id"), std::string::npos);
  EXPECT_EQ(Count("t"), 2);  // the first statement of the script ran
}

TEST_F(DbTest, TransactionCommitsOrRollsBackWhole) {
  auto ok = db_.Transaction([](Conn& c) -> base::Result<void> {
    if (auto r = c.Exec("insert into t(id) values(1)"); !r) return base::Fail(r.error());
    if (auto r = c.Exec("insert into t(id) values(2)"); !r) return base::Fail(r.error());
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(Count("t"), 2);

  // The insert of id 3 succeeds and is undone when the duplicate id 1 fails, which leaves the
  // count at 2.
  auto failed = db_.Transaction([](Conn& c) -> base::Result<void> {
    if (auto r = c.Exec("insert into t(id) values(3)"); !r) return base::Fail(r.error());
    if (auto r = c.Exec("insert into t(id) values(1)"); !r) return base::Fail(r.error());
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("UNIQUE"), std::string::npos);
  EXPECT_EQ(Count("t"), 2);

  // The exception passes through Transaction to the caller, and the rollback happens on the way
  // out.
  EXPECT_THROW((void)db_.Transaction([](Conn& c) -> base::Result<void> {
    (void)c.Exec("insert into t(id) values(4)");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(Count("t"), 2);

  // A commit refused by a deferred foreign key is rolled back and reported.
  ASSERT_TRUE(db_.ExecScript(R"(
    create table dparent (id text primary key);
    create table dchild (id text primary key,
        pid text references dparent(id) deferrable initially deferred);
  )"));
  // The foreign key is deferred, so the insert itself succeeds and the violation shows up only at
  // the commit.
  auto commit = db_.Transaction([](Conn& c) -> base::Result<void> {
    if (auto r = c.Exec("insert into dchild(id, pid) values('c', 'missing')"); !r) {
      return base::Fail(r.error());
    }
    return {};
  });
  ASSERT_FALSE(commit);
  EXPECT_NE(commit.error().Text().find("FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_EQ(Count("dchild"), 0);
  // No transaction is left open.
  EXPECT_TRUE(db_.Transaction([](Conn&) { return base::Result<void>{}; }));
}

// Statements and transactions from many threads never interleave: failed
// transactions undo only their own rows and no BEGIN nests in another.
TEST_F(DbTest, ManyThreadsShareTheConnection) {
  // Each thread runs 60 rounds: 20 plain inserts, 20 transactions that commit and 20 that are
  // undone.
  constexpr int kThreads = 6;
  constexpr int kRounds = 60;
  std::atomic<int> committed{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // Gives every round its own block of ten ids: thread 1 in round 2 gets (60 + 2) * 10 = 620
        // and uses 621 and 622. No insert can hit another round's id, so any constraint error is
        // unexpected.
        int64_t base = (t * kRounds + i) * 10;
        if (i % 3 == 0) {
          if (!db_.Exec("insert into t(id, s) values(?, 'plain')", {base})) unexpected++;
          continue;
        }
        // Rounds with a remainder of 1 commit, and those with 2 fail after both inserts, so there
        // are rows to undo.
        bool fail = i % 3 == 2;
        auto r = db_.Transaction([&](Conn& c) -> base::Result<void> {
          if (auto e = c.Exec("insert into t(id, s) values(?, 'tx')", {base + 1}); !e) {
            return base::Fail(e.error());
          }
          if (auto e = c.Exec("insert into t(id, s) values(?, 'tx')", {base + 2}); !e) {
            return base::Fail(e.error());
          }
          if (fail) return base::Fail("undo");
          return {};
        });
        if (r) {
          // Tells the intended "undo" failures from real ones, such as a BEGIN inside another
          // thread's transaction.
          committed++;
        } else if (r.error().Text() != "undo") {
          unexpected++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(committed.load(), kThreads * kRounds / 3);
  // 6 * 60 / 3 = 120 plain rows plus two for each of the 120 committed transactions make 360; a
  // lost or leftover row changes the sum.
  EXPECT_EQ(Count("t"), kThreads * kRounds / 3 + 2 * committed.load());
}

// Closes the Db while three threads are inserting. Each insert must either succeed or fail with
// kClosedText, whichever side of the close it falls on.
TEST_F(DbTest, ClosedDbFailsInsteadOfCrashing) {
  std::atomic<bool> stop{false};
  std::atomic<int> otherErrors{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = db_.Exec("insert into t(s) values('x')");
        if (!r && r.error().Text() != kClosedText) otherErrors++;
      }
    });
  }
  while (Count("t") < 20) std::this_thread::yield();
  // Waits for the insert that holds the lock, then closes. The threads are told to stop only
  // afterwards, so they may go on calling the closed Db.
  ASSERT_TRUE(db_.Close());
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(otherErrors.load(), 0);

  EXPECT_TRUE(db_.Closed());
  EXPECT_TRUE(db_.Close());  // twice is fine
  auto q = db_.Query("select 1", {}, [](const Row&) { return base::Result<void>{}; });
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), kClosedText);
  auto tx = db_.Transaction([](Conn&) { return base::Result<void>{}; });
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().Text(), kClosedText);

  // A default Db has a State without a connection, while a moved-from one has no State; both must
  // count as closed.
  Db empty;
  EXPECT_TRUE(empty.Closed());
  Db moved = Open(dir_ + "/other.db").value();
  Db target = std::move(moved);
  // Reading moved after the move is intended: the connection now belongs to target, and moved must
  // report itself closed and refuse statements.
  EXPECT_TRUE(moved.Closed());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(target.Closed());
  EXPECT_EQ(moved.Exec("select 1").error().Text(), kClosedText);  // NOLINT
}

}  // namespace
}  // namespace xdb
