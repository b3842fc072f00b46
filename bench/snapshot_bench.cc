// The session list and a long session on large histories, each beside the
// bare database read of the same rows measured in the same run:
//  - GET /api/bootstrap and GET /api/sessions with 1,000 and 10,000 sessions
//    of 5 answered turns, and with 5,000 sessions of 20 turns plus one of
//    1,000 turns (101,000 turns);
//  - GET /api/sessions/{id} of that 1,000-turn session.
// The bare read runs the statements the endpoint runs, straight on SQLite
// with the application's page cache, stepping every row and reading every
// column; the ratio is what building the views, writing the JSON and HTTP
// add to it. The endpoint and its bare read take turns within every round
// (which goes first alternates), so a burst of other work on this shared
// machine falls on both alike; each figure is a median over the rounds, and
// the ratio is given both of the medians and as the median of the rounds'
// own ratios. Beside the wall clock stands CPU time: for an endpoint that
// of the server's threads (the process less the benchmark's own thread,
// which reads the answer; its CPU time is printed apart as the client's),
// for the bare read that of the thread reading; on a machine shared with
// other work the wall clock mostly measures waiting.
#include <sqlite3.h>
#include <time.h>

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

double CpuMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// One measured thing: its wall-clock and CPU milliseconds per round.
struct Samples {
  std::vector<double> wall, cpu;
  std::vector<double> client;  // a request's: the CPU time of reading its answer
};

// Runs fn once and adds its wall time and CPU time: the whole process's less
// this thread's for a request (the server's share), this thread's for a bare
// read.
void Measure(Samples& into, bool request, const std::function<void()>& fn) {
  auto t0 = Clock::now();
  const double p0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID), t0cpu = CpuMs(CLOCK_THREAD_CPUTIME_ID);
  fn();
  const double self = CpuMs(CLOCK_THREAD_CPUTIME_ID) - t0cpu;
  into.wall.push_back(MsSince(t0));
  into.cpu.push_back(request ? CpuMs(CLOCK_PROCESS_CPUTIME_ID) - p0 - self : self);
  if (request) into.client.push_back(self);
}

// The median of a[i] / b[i]: each round's endpoint against the bare read of
// the same round.
double PairedRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
  return Median(r);
}

void BareLine(const char* what, const Samples& bare) {
  std::printf("  %-24s median %7.2f ms, CPU %6.2f ms\n", what, Median(bare.wall),
              Median(bare.cpu));
}

// One endpoint beside its bare read; the target, when limit > 0, is on the
// wall-clock median and (when ratio > 0) on the ratio of the medians.
void Line(const char* what, const Samples& t, size_t bytes, const Samples& bare, double limit,
          double ratio) {
  const double wall = Median(t.wall), cpu = Median(t.cpu);
  const double r = wall / Median(bare.wall), rc = cpu / Median(bare.cpu);
  std::printf("  %-24s median %7.2f ms, CPU %6.2f ms (%8zu bytes)  ratio %.2fx (rounds %.2fx), "
              "CPU %.2fx (rounds %.2fx); client CPU %.2f ms",
              what, wall, cpu, bytes, r, PairedRatio(t.wall, bare.wall), rc,
              PairedRatio(t.cpu, bare.cpu), Median(t.client));
  if (limit > 0) {
    bool met = wall <= limit && (ratio <= 0 || r <= ratio);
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
  // Opened as the application opens its connection (no mutex: one thread
  // uses it), so the bare read pays no locking the endpoint does not.
  sqlite3* db = nullptr;
  sqlite3_open_v2((data + "/" + std::string(store::kFileName)).c_str(), &db,
                  SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, xdb::kCacheSizePragma, nullptr, nullptr, nullptr);

  struct Target {
    std::string path;
    Samples t;
    size_t bytes = 0;
  };
  std::vector<Target> got = {{"/api/bootstrap"}, {"/api/sessions"}};
  if (h.longSessionTurns > 0) got.push_back({std::string("/api/sessions/") + bench::kLongSessionID});
  Samples bareList, bareDetail;
  bool ok = true;
  auto request = [&](Target& t) {
    auto res = c->Do("GET", t.path, auth, {}, std::chrono::seconds(60));
    ok = ok && res && res->status == 200;
    if (res) t.bytes = res->body.size();
  };
  // Round 0 warms both page caches and is not counted.
  for (int r = 0; r <= rounds && ok; ++r) {
    Samples skip;
    const bool bareFirst = r % 2 == 0;
    for (Target& t : got) {
      const bool detail = &t == &got.back() && h.longSessionTurns > 0;
      Samples& bare = r == 0 ? skip : detail ? bareDetail : bareList;
      auto readBare = [&] {
        Measure(bare, false, [&] {
          if (detail) {
            ReadDetail(db, bench::kLongSessionID);
          } else {
            ReadSummaries(db);
          }
        });
      };
      // The list's bare read is measured once beside each endpoint of the
      // list, so both endpoints are paired with a read of their own round.
      if (bareFirst) readBare();
      Measure(r == 0 ? skip : t.t, true, [&] { request(t); });
      if (!bareFirst) readBare();
    }
  }
  sqlite3_close(db);
  c->Close();
  app->Stop();
  if (!ok) {
    std::fprintf(stderr, "a request failed\n");
    return 1;
  }
  // The list's bare reads, one per list endpoint and round: split them back
  // per endpoint so that each is paired with its own round.
  auto half = [&](size_t which) {
    Samples s;
    for (size_t i = which; i < bareList.wall.size(); i += 2) {
      s.wall.push_back(bareList.wall[i]);
      s.cpu.push_back(bareList.cpu[i]);
    }
    return s;
  };
  const Samples bareBoot = half(0), bareSessions = half(1);

  std::printf("%s (%d rounds):\n", label, rounds);
  BareLine("bare read of the list", bareList);
  Line("GET /api/bootstrap", got[0].t, got[0].bytes, bareBoot, targets ? 50 : 0, 1.5);
  Line("GET /api/sessions", got[1].t, got[1].bytes, bareSessions, targets ? 50 : 0, 1.5);
  if (h.longSessionTurns > 0) {
    BareLine(("bare read of " + std::to_string(h.longSessionTurns) + " turns").c_str(), bareDetail);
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
    if (int rc = Run("1,000 sessions x 5 turns", {.sessions = 1000, .turns = 5}, 61, false)) return rc;
  }
  if (wanted("10000")) {
    if (int rc = Run("10,000 sessions x 5 turns", {.sessions = 10000, .turns = 5}, 41, true)) return rc;
  }
  if (!wanted("5000")) return 0;
  return Run("5,000 sessions x 20 turns + one of 1,000 turns",
             {.sessions = 5000, .turns = 20, .longSessionTurns = 1000}, 31, true);
}
