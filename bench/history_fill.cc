#include "history_fill.h"

#include <sqlite3.h>

#include <cstdio>

#include "core/chatsvr/store/store.h"
#include "core/model/id.h"

namespace bench {
namespace {

bool Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

struct Writer {
  sqlite3_stmt *session = nullptr, *turn = nullptr, *answer = nullptr;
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
  if (!Exec(db, "begin")) return false;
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
    const int64_t at = now - static_cast<int64_t>(i) * 1000;
    w.Session(sid, at, "Session " + std::to_string(i));
    w.Turns(sid, h.turns, at);
  }
  if (h.longSessionTurns > 0) {
    w.Session(kLongSessionID, now - 500, "A long chat");
    w.Turns(kLongSessionID, h.longSessionTurns, now - 10'000'000);
  }
  sqlite3_finalize(w.session);
  sqlite3_finalize(w.turn);
  sqlite3_finalize(w.answer);
  bool ok = Exec(db, "commit");
  sqlite3_close(db);
  return ok;
}

}  // namespace bench
