/*
 * Writes chat histories straight into a data directory's SQLite database and later counts the
 * answers that ended as aborted. FillHistory has the store create the schema, closes it, and fills
 * the tables over a plain connection, with Writer holding the prepared statements and the JSON
 * texts. LeaveOpenTurns adds unanswered turns to such a history and returns their ids, which
 * AbortedAnswers takes to look up their answers. The calls share nothing in memory, only the
 * database file.
 */
#include "history_fill.h"

#include <sqlite3.h>

#include <cstdio>

#include "core/chatsvr/store/store.h"
#include "core/search/tokenizer.h"
#include "core/model/id.h"

namespace bench {
namespace {

bool Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  // SQLite allocates the message, so it has to go back through sqlite3_free; it can be null, hence
  // the "?".
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

// Borrows its statements: the caller prepares them before the first call and finalizes them before
// closing the database.
struct Writer {
  sqlite3_stmt *session = nullptr, *turn = nullptr, *answer = nullptr;
  // Both texts are built once and shared by all turns. They are members so that they outlive the
  // SQLITE_STATIC bindings in Turns, for which SQLite keeps the pointer and makes no copy.
  std::string q = R"({"createdAt":1,"text":")" + std::string(100, 'q') + R"("})";
  std::string a = R"({"blocks":[{"text":")" + std::string(1500, 'a') +
                  R"(","type":"text"}],"createdAt":2,"status":"done"})";

  void Session(const std::string& sid, int64_t at, const std::string& title) {
    sqlite3_bind_text(session, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(session, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(session, 3, at);
    sqlite3_bind_int64(session, 4, at);
    sqlite3_step(session);
    sqlite3_reset(session);
  }
  // Chains the turns: the first has the parent "0", each later one the turn before it. With n = 3
  // the times are at, at + 1 and at + 2, and an answer gets the time of its turn.
  void Turns(const std::string& sid, int n, int64_t at) {
    std::string parent = "0";
    for (int k = 0; k < n; ++k) {
      std::string tid = model::NewID();
      sqlite3_bind_text(turn, 1, tid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(turn, 2, sid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(turn, 3, parent.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(turn, 4, q.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(turn, 5, at + k);
      sqlite3_step(turn);
      sqlite3_reset(turn);
      sqlite3_bind_text(answer, 1, tid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(answer, 2, a.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(answer, 3, at + k);
      sqlite3_step(answer);
      sqlite3_reset(answer);
      parent = tid;
    }
  }
};

}  // namespace

bool FillHistory(const std::string& dataDir, const History& h) {
  auto st = store::OpenStore(dataDir);  // creates the schema
  if (!st) {
    std::fprintf(stderr, "open store: %s\n", st.error().Text().c_str());
    return false;
  }
  (void)(*st)->Close();
  sqlite3* db = nullptr;
  if (sqlite3_open((dataDir + "/" + std::string(store::kFileName)).c_str(), &db) != SQLITE_OK) {
    return false;
  }
  // The search index's triggers tokenize what is written.
  if (!search::RegisterTokenizer(db)) return false;
  // Outside a transaction each insert would commit on its own, which is slow: 5,000 sessions of 20
  // turns make 205,000 rows.
  if (!Exec(db, "begin")) return false;
  // Replaces a device id that is already stored. The value must match the 'dev' in the sessions
  // insert below, or the history would belong to another device.
  if (!Exec(db, "insert or replace into kv(k,v) values('device_id','dev')")) return false;
  Writer w;
  sqlite3_prepare_v2(db,
                     "insert into sessions(id,title,owner_device_id,sync_state,created_at,"
                     "updated_at) values(?,?,'dev','local',?,?)",
                     -1, &w.session, nullptr);
  sqlite3_prepare_v2(db,
                     "insert into turns(id,session_id,parent_turn_id,q_json,created_at) "
                     "values(?,?,?,?,?)",
                     -1, &w.turn, nullptr);
  sqlite3_prepare_v2(db,
                     "insert into answers(turn_id,a_json,sync_state,created_at) "
                     "values(?,?,'local',?)",
                     -1, &w.answer, nullptr);
  const int64_t now = model::NowMS();
  for (int i = 0; i < h.sessions; ++i) {
    std::string sid = model::NewID();
    // Each session is one second older than the one before, which gives a definite order by update
    // time: session 0 is at now, session 5 at now - 5000.
    const int64_t at = now - static_cast<int64_t>(i) * 1000;
    w.Session(sid, at, "Session " + std::to_string(i));
    w.Turns(sid, h.turns, at);
  }
  if (h.longSessionTurns > 0) {
    // At now - 500 it falls between session 0 and session 1 in update order. Its turns start
    // 10,000 seconds back, one millisecond apart, so even a very long chat stays in the past.
    w.Session(kLongSessionID, now - 500, "A long chat");
    w.Turns(kLongSessionID, h.longSessionTurns, now - 10'000'000);
  }
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  sqlite3_finalize(w.session);
  sqlite3_finalize(w.turn);
  sqlite3_finalize(w.answer);
  bool ok = Exec(db, "commit");
  sqlite3_close(db);
  return ok;
}

namespace {

// Opens the history's database; nullptr (after a message) on failure.
sqlite3* OpenDB(const std::string& dataDir) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dataDir + "/" + std::string(store::kFileName)).c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "open %s: %s\n", dataDir.c_str(), db ? sqlite3_errmsg(db) : "?");
    // A failed open can still leave a handle that must be closed; closing a null one does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  // Waits up to five seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  if (!search::RegisterTokenizer(db)) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

// Returns fewer than n ids when the history has fewer sessions. The inserts share no transaction,
// so turns added before a failing one stay in the table although the result is then empty.
std::vector<std::string> LeaveOpenTurns(const std::string& dataDir, int n) {
  sqlite3* db = OpenDB(dataDir);
  if (db == nullptr) return {};
  std::vector<std::string> ids;
  sqlite3_stmt* pick = nullptr;
  // The inner select finds the session's last turn, with the larger id deciding between equal
  // times. It yields null for a session without turns, and the new turn then gets "0", the parent
  // that marks a first turn.
  sqlite3_prepare_v2(db,
                     "select s.id, (select t.id from turns t where t.session_id=s.id "
                     "order by t.created_at desc, t.id desc limit 1) "
                     "from sessions s order by s.updated_at desc limit ?",
                     -1, &pick, nullptr);
  sqlite3_stmt* add = nullptr;
  sqlite3_prepare_v2(db,
                     "insert into turns(id,session_id,parent_turn_id,q_json,created_at) "
                     "values(?,?,?,?,?)",
                     -1, &add, nullptr);
  sqlite3_bind_int(pick, 1, n);
  const std::string q = R"({"createdAt":1,"text":"a question cut off"})";
  while (sqlite3_step(pick) == SQLITE_ROW) {
    const auto* parent = sqlite3_column_text(pick, 1);
    std::string id = model::NewID();
    sqlite3_bind_text(add, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 2, reinterpret_cast<const char*>(sqlite3_column_text(pick, 0)), -1,
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 3, parent ? reinterpret_cast<const char*>(parent) : "0", -1,
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 4, q.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(add, 5, model::NowMS());
    if (sqlite3_step(add) != SQLITE_DONE) {
      std::fprintf(stderr, "open turn: %s\n", sqlite3_errmsg(db));
      ids.clear();
      break;
    }
    sqlite3_reset(add);
    ids.push_back(std::move(id));
  }
  sqlite3_finalize(pick);
  sqlite3_finalize(add);
  sqlite3_close(db);
  return ids;
}

// Asks for one id at a time and adds up the counts. A turn with no answer, or with one of another
// status, adds 0, so an empty list gives 0 and not -1.
int AbortedAnswers(const std::string& dataDir, const std::vector<std::string>& turnIDs) {
  sqlite3* db = OpenDB(dataDir);
  if (db == nullptr) return -1;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "select count(*) from answers where turn_id=? and "
                     "json_extract(a_json,'$.status')='aborted'",
                     -1, &st, nullptr);
  int found = 0;
  for (const std::string& id : turnIDs) {
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // A count(*) query yields a row even when nothing matches, so any other result is an error and
    // not a missing answer.
    if (sqlite3_step(st) != SQLITE_ROW) {
      found = -1;
      break;
    }
    found += sqlite3_column_int(st, 0);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return found;
}

}  // namespace bench
