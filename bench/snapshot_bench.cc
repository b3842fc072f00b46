// The session list and a long session on large histories, each beside the
// bare database read of the same rows measured in the same run:
//  - GET /api/bootstrap and GET /api/sessions with 1,000 and 10,000 sessions
//    of 5 answered turns, and with 5,000 sessions of 20 turns plus one of
//    1,000 turns (101,000 turns);
//  - GET /api/sessions/{id} of that 1,000-turn session.
// The bare read runs the statements the endpoint runs, straight on SQLite
// with the application's page cache, stepping every row and reading every
// column; the ratio is what building the views, writing the JSON and HTTP
// add to it. Beside each wall-clock median is the median CPU time of the
// whole process (server and client threads) for the same request: on a
// machine shared with other work the wall clock mostly measures waiting.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/chatsvr/core/app.h"
#include "core/chatsvr/store/store.h"
#include "bench_app.h"
#include "core/xdb/pragmas.h"
#include "history_fill.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Steps one statement to its end, reading every column; returns the bytes.
size_t Step(sqlite3* db, const char* sql, const std::vector<std::string>& args,
            const std::function<void(sqlite3_stmt*)>& row = nullptr) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    return 0;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_STATIC);
  }
  size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      (void)sqlite3_column_text(st, c);
      bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
    }
    if (row) row(st);
  }
  sqlite3_finalize(st);
  return bytes;
}

// The reads behind the session list: the open turns, the session of each,
// the session rows with their facts (the merge of the open turn ids only
// when their count is not 0, as the store does).
void ReadSummaries(sqlite3* db) {
  std::vector<std::string> open;
  int64_t count = 0;
  Step(db, store::Store::OpenTurnCountSQL(), {},
       [&](sqlite3_stmt* st) { count = sqlite3_column_int64(st, 0); });
  if (count > 0) {
    Step(db, store::Store::OpenTurnIDsSQL(), {}, [&](sqlite3_stmt* st) {
      open.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    });
  }
  for (const std::string& id : open) Step(db, store::Store::TurnSessionSQL(), {id});
  if (Step(db, store::Store::SessionRowsSQL(), {}) == 0) std::fprintf(stderr, "read nothing\n");
}

// The reads behind one session's detail.
void ReadDetail(sqlite3* db, const std::string& id) {
  Step(db,
       "select id,title,owner_device_id,sync_state,server_id,created_at,updated_at from sessions "
       "where id=?",
       {id});
  Step(db,
       "select t.id, t.parent_turn_id, t.created_at, t.q_json, a.a_json\n"
       "from turns t left join answers a on a.turn_id=t.id\n"
       "where t.session_id=? order by t.created_at asc, t.id asc",
       {id});
  Step(db, "select parent_turn_id, child_turn_id from selections where session_id=?", {id});
  Step(db, "select turn_id, blocks_json from local_output where session_id=?", {id});
}

double CpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

struct Timing {
  double wall = 0;  // median milliseconds
  double cpu = 0;   // median process CPU milliseconds
};

// Medians of fn over rounds, after one warm-up round.
Timing Time(int rounds, const std::function<void()>& fn) {
  std::vector<double> wall, cpu;
  for (int r = 0; r <= rounds; r++) {
    auto t0 = Clock::now();
    double c0 = CpuMs();
    fn();
    if (r > 0) {
      wall.push_back(MsSince(t0));
      cpu.push_back(CpuMs() - c0);
    }
  }
  return {Median(wall), Median(cpu)};
}

void Line(const char* what, Timing t, size_t bytes, Timing bare, double limit, double ratio) {
  std::printf("  %-24s median %7.2f ms, CPU %6.2f ms (%8zu bytes)  ratio %.2fx, CPU %.2fx",
              what, t.wall, t.cpu, bytes, t.wall / bare.wall, t.cpu / bare.cpu);
  if (limit > 0) {
    bool met = t.wall <= limit && (ratio <= 0 || t.wall / bare.wall <= ratio);
    std::printf("  [target <= %.0f ms%s: %s]", limit,
                ratio > 0 ? (" and <= " + std::to_string(ratio).substr(0, 3) + "x").c_str() : "",
                met ? "met" : "MISSED");
  }
  std::printf("\n");
}

int Run(const char* label, const bench::History& h, int rounds, bool targets) {
  testsupport::TempDir dir;
  const std::string data = dir.path().string() + "/data";
  if (!bench::FillHistory(data, h)) return 1;
  auto app = bench::BenchApp::Start(data);
  if (!app) return 1;
  auto c = testsupport::HttpClient::Connect(app->port());
  const testsupport::HeaderList auth = app->Auth();
  struct Target {
    std::string path;
    Timing t;
    size_t bytes = 0;
  };
  std::vector<Target> got = {{"/api/bootstrap"}, {"/api/sessions"}};
  if (h.longSessionTurns > 0) got.push_back({std::string("/api/sessions/") + bench::kLongSessionID});
  for (Target& t : got) {
    bool ok = true;
    t.t = Time(rounds, [&] {
      auto res = c->Do("GET", t.path, auth, {}, std::chrono::seconds(60));
      ok = ok && res && res->status == 200;
      if (res) t.bytes = res->body.size();
    });
    if (!ok) {
      std::fprintf(stderr, "%s failed\n", t.path.c_str());
      return 1;
    }
  }
  c->Close();
  app->Stop();

  sqlite3* db = nullptr;
  sqlite3_open_v2((data + "/" + std::string(store::kFileName)).c_str(), &db, SQLITE_OPEN_READONLY,
                  nullptr);
  sqlite3_exec(db, xdb::kCacheSizePragma, nullptr, nullptr, nullptr);
  const Timing bareList = Time(rounds, [&] { ReadSummaries(db); });
  const Timing bareDetail =
      h.longSessionTurns > 0 ? Time(rounds, [&] { ReadDetail(db, bench::kLongSessionID); })
                             : Timing{};
  sqlite3_close(db);

  std::printf("%s: bare read of the session list %.2f ms, CPU %.2f ms\n", label, bareList.wall,
              bareList.cpu);
  Line("GET /api/bootstrap", got[0].t, got[0].bytes, bareList, targets ? 50 : 0, 1.5);
  Line("GET /api/sessions", got[1].t, got[1].bytes, bareList, targets ? 50 : 0, 1.5);
  if (h.longSessionTurns > 0) {
    std::printf("  bare read of the %d-turn session %.2f ms, CPU %.2f ms\n", h.longSessionTurns,
                bareDetail.wall, bareDetail.cpu);
    Line("GET /api/sessions/{id}", got[2].t, got[2].bytes, bareDetail, 20, 0);
  }
  return 0;
}

}  // namespace

// With an argument, runs only the history it names ("1000", "10000" or
// "5000"), for repeating one figure.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  if (wanted("1000")) {
    if (int rc = Run("1,000 sessions x 5 turns", {.sessions = 1000, .turns = 5}, 30, false)) return rc;
  }
  if (wanted("10000")) {
    if (int rc = Run("10,000 sessions x 5 turns", {.sessions = 10000, .turns = 5}, 15, true)) return rc;
  }
  if (!wanted("5000")) return 0;
  return Run("5,000 sessions x 20 turns + one of 1,000 turns",
             {.sessions = 5000, .turns = 20, .longSessionTurns = 1000}, 15, true);
}
