// GET /api/bootstrap and GET /api/sessions on databases of 1,000 and 10,000
// sessions with 5 answered turns each, beside the time of the single
// statement that reads the same rows straight from SQLite. The ratio is what
// building the views, encoding JSON and HTTP add to the bare read.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_app.h"
#include "core/chatsvr/store/store.h"
#include "core/model/id.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

// Fills the database with sessions of 5 turns, each with a question of about
// 100 characters and an answer of about 1.5 KB, in one transaction.
bool Fill(const std::string& dataDir, int sessions) {
  auto st = store::OpenStore(dataDir);  // creates the schema
  if (!st) return false;
  (void)(*st)->Close();
  sqlite3* db = nullptr;
  if (sqlite3_open((dataDir + "/" + std::string(store::kFileName)).c_str(), &db) != SQLITE_OK) return false;
  if (!Exec(db, "begin")) return false;
  sqlite3_stmt *ss, *ts, *as;
  sqlite3_prepare_v2(db,
                     "insert into sessions(id,title,owner_device_id,sync_state,created_at,updated_at) "
                     "values(?,?,'dev','local',?,?)",
                     -1, &ss, nullptr);
  sqlite3_prepare_v2(db,
                     "insert into turns(id,session_id,parent_turn_id,q_json,created_at) values(?,?,?,?,?)",
                     -1, &ts, nullptr);
  sqlite3_prepare_v2(db, "insert into answers(turn_id,a_json,sync_state,created_at) values(?,?,'local',?)",
                     -1, &as, nullptr);
  const std::string q = R"({"text":")" + std::string(100, 'q') + R"(","createdAt":1})";
  const std::string a = R"({"status":"done","blocks":[{"type":"text","text":")" + std::string(1500, 'a') +
                        R"("}],"createdAt":2})";
  int64_t now = model::NowMS();
  for (int i = 0; i < sessions; ++i) {
    std::string sid = model::NewID();
    std::string title = "Session " + std::to_string(i);
    sqlite3_bind_text(ss, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ss, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ss, 3, now - i * 1000);
    sqlite3_bind_int64(ss, 4, now - i * 1000);
    sqlite3_step(ss);
    sqlite3_reset(ss);
    std::string parent = "0";
    for (int k = 0; k < 5; ++k) {
      std::string tid = model::NewID();
      sqlite3_bind_text(ts, 1, tid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ts, 2, sid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ts, 3, parent.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ts, 4, q.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(ts, 5, now - i * 1000 + k);
      sqlite3_step(ts);
      sqlite3_reset(ts);
      sqlite3_bind_text(as, 1, tid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(as, 2, a.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(as, 3, now - i * 1000 + k);
      sqlite3_step(as);
      sqlite3_reset(as);
      parent = tid;
    }
  }
  sqlite3_finalize(ss);
  sqlite3_finalize(ts);
  sqlite3_finalize(as);
  bool ok = Exec(db, "commit");
  sqlite3_close(db);
  return ok;
}

// The bare read: the summary statement stepped through, every column read.
double BareQueryMs(const std::string& dataDir, int rounds) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dataDir + "/" + std::string(store::kFileName)).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, store::Store::SessionSummariesSQL(), -1, &st, nullptr);
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
        (void)sqlite3_column_text(st, c);
      }
    }
    sqlite3_finalize(st);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (bytes == 0) std::fprintf(stderr, "bare query read nothing\n");
  }
  sqlite3_close(db);
  return Median(ms);
}

int Run(int sessions, int rounds) {
  testsupport::TempDir dir;
  const std::string data = dir.path().string() + "/data";
  if (!Fill(data, sessions)) {
    std::fprintf(stderr, "fill failed\n");
    return 1;
  }
  auto app = bench::BenchApp::Start(data);
  if (!app) return 1;
  auto c = testsupport::HttpClient::Connect(app->port());
  const testsupport::HeaderList auth = app->Auth();
  double medians[2];
  size_t sizes[2];
  const char* targets[2] = {"/api/bootstrap", "/api/sessions"};
  for (int k = 0; k < 2; ++k) {
    std::vector<double> ms;
    for (int r = 0; r < rounds + 1; ++r) {
      auto t0 = Clock::now();
      auto res = c->Do("GET", targets[k], auth, {}, std::chrono::seconds(60));
      double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!res || res->status != 200) {
        std::fprintf(stderr, "%s failed\n", targets[k]);
        return 1;
      }
      sizes[k] = res->body.size();
      if (r > 0) ms.push_back(took);  // the first round warms the caches
    }
    medians[k] = Median(ms);
  }
  c->Close();
  app->Stop();

  const double bare = BareQueryMs(data, rounds);
  std::printf("%6d sessions x 5 turns: single-statement read %.2f ms\n", sessions, bare);
  for (int k = 0; k < 2; ++k) {
    std::printf("  GET %-15s median %8.2f ms  (%zu bytes)  ratio %.1fx\n", targets[k], medians[k],
                sizes[k], medians[k] / bare);
  }
  return 0;
}

}  // namespace

int main() {
  if (int rc = Run(1000, 30)) return rc;
  return Run(10000, 10);
}
