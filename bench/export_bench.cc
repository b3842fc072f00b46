// export_bench: the whole-history archive and the backup of a large history.
//
// A history of 5,000 sessions × 20 answered turns (history_fill) with
// attachments (-attach-mib, 1 GiB by default, in files of 2 MiB named by
// the first question of as many sessions). Then, on a running App in this
// process:
//   - GET /api/export read by a raw loopback client that drops the bytes as
//     they come: time, MB/s, and the process's peak resident size above the
//     idle size before it (the client holds 256 KiB);
//   - a backup (Backups::Run) while one client sends POST /api/sessions/{id}/
//     select and GET /api/sessions/{id} back to back: the backup's time, and
//     the longest request meanwhile beside the longest of the same load
//     without a backup.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "core/model/id.h"
#include "core/search/tokenizer.h"
#include "core/model/records.h"
#include "history_fill.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Gives the first question of `files` sessions an attachment of 2 MiB
// (records and files); false on failure.
bool AddAttachments(const std::string& dataDir, int files) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dataDir + "/chatsvr.db").c_str(), &db) != SQLITE_OK) return false;
  if (!search::RegisterTokenizer(db)) return false;  // the triggers of the search index use it
  std::vector<std::pair<std::string, std::string>> first;  // turn id, session id
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select id, session_id from turns where parent_turn_id='0' limit ?", -1, &st, nullptr);
  sqlite3_bind_int(st, 1, files);
  while (sqlite3_step(st) == SQLITE_ROW) {
    first.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     reinterpret_cast<const char*>(sqlite3_column_text(st, 1))});
  }
  sqlite3_finalize(st);
  std::string bytes(2 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
  ::mkdir((dataDir + "/attachments").c_str(), 0700);
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt *q = nullptr, *a = nullptr;
  sqlite3_prepare_v2(db, "update turns set q_json=? where id=?", -1, &q, nullptr);
  sqlite3_prepare_v2(db,
                     "insert into attachments(id,session_id,name,mime,size,path,is_image,file_id,"
                     "file_uploaded_at,created_at) values(?,?,?,?,?,?,1,'',0,1)",
                     -1, &a, nullptr);
  for (const auto& [tid, sid] : first) {
    const std::string id = model::NewID();
    const std::string path = dataDir + "/attachments/" + id;
    std::ofstream(path, std::ios::binary) << bytes;
    model::Q question{.Text = std::string(100, 'q'),
                      .Attachments = {{.ID = id, .Name = "photo.png", .MIME = "image/png",
                                       .Size = static_cast<int64_t>(bytes.size()), .IsImage = true}},
                      .CreatedAt = 1};
    const std::string qj = model::Encode(question);
    sqlite3_bind_text(q, 1, qj.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 2, tid.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(q) != SQLITE_DONE) {
      std::fprintf(stderr, "attach: %s\n", sqlite3_errmsg(db));
      return false;
    }
    sqlite3_reset(q);
    sqlite3_bind_text(a, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(a, 2, sid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(a, 3, "photo.png", -1, SQLITE_STATIC);
    sqlite3_bind_text(a, 4, "image/png", -1, SQLITE_STATIC);
    sqlite3_bind_int64(a, 5, static_cast<int64_t>(bytes.size()));
    sqlite3_bind_text(a, 6, path.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(a) != SQLITE_DONE) {
      std::fprintf(stderr, "attach: %s\n", sqlite3_errmsg(db));
      return false;
    }
    sqlite3_reset(a);
  }
  sqlite3_finalize(q);
  sqlite3_finalize(a);
  bool ok = sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// GET path on a raw connection, reading the response to its end and
// dropping it; the bytes received, or -1.
int64_t Drain(int port, const std::string& path, const std::string& token, std::string* tail) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nConnection: close\r\n\r\n";
  if (::send(s, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return -1;
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += n;
    *tail = (*tail + std::string(buf.data(), static_cast<size_t>(n)));
    if (tail->size() > 64) tail->erase(0, tail->size() - 64);
  }
  ::close(s);
  return total;
}

// Requests back to back until stop; the longest one in ms.
double Load(bench::BenchApp& b, const std::string& sid, const std::string& turn, std::atomic<bool>& stop,
            int* count, int* slow, double* worstAt) {
  const auto start = Clock::now();
  auto c = testsupport::HttpClient::Connect(b.port());
  if (!c) return -1;
  auto headers = b.Auth();
  auto json = headers;
  json.emplace_back("Content-Type", "application/json");
  double worst = 0;
  const std::string body = "{\"turnId\":\"" + turn + "\"}";
  while (!stop) {
    for (int k = 0; k < 2; ++k) {
      auto t0 = Clock::now();
      auto r = k == 0 ? c->Do("POST", "/api/sessions/" + sid + "/select", json, body)
                      : c->Do("GET", "/api/sessions/" + sid, headers, "");
      const double ms = Seconds(t0) * 1000;
      if (ms > 20) ++*slow;
      if (ms > worst) {
        worst = ms;
        *worstAt = std::chrono::duration<double>(t0 - start).count();
      }
      if (!r || r->status != 200) {
        std::fprintf(stderr, "request failed\n");
        return -1;
      }
      ++*count;
    }
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 5000, turns = 20, attachMiB = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "-sessions") sessions = std::atoi(argv[i + 1]);
    if (f == "-turns") turns = std::atoi(argv[i + 1]);
    if (f == "-attach-mib") attachMiB = std::atoi(argv[i + 1]);
  }
  testsupport::TempDir dir;
  const std::string data = dir.path().string() + "/data";
  auto t0 = Clock::now();
  if (!bench::FillHistory(data, {.sessions = sessions, .turns = turns})) return 1;
  if (!AddAttachments(data, attachMiB / 2)) return 1;
  std::printf("history: %d sessions × %d turns, %d MiB of attachments (written in %.1f s)\n", sessions, turns,
              attachMiB, Seconds(t0));

  auto b = bench::BenchApp::Start(data);
  if (!b) return 1;
  const long idle = StatusKiB("VmRSS:");
  ResetPeak();
  t0 = Clock::now();
  std::string tail;
  const int64_t bytes = Drain(b->port(), "/api/export", b->app().token(), &tail);
  const double secs = Seconds(t0);
  const long peak = StatusKiB("VmHWM:");
  const bool whole = tail.find(std::string("PK\x05\x06", 4)) != std::string::npos;
  std::printf("export:  %.1f MB in %.2f s, %.1f MB/s, peak RSS %ld MiB above idle %ld MiB%s\n", bytes / 1e6, secs,
              bytes / 1e6 / secs, (peak - idle) / 1024, idle / 1024, whole ? "" : "  (no end record!)");

  // The load alone, then with a backup running.
  auto sel = b->app().db().Sessions();
  if (!sel || sel->empty()) return 1;
  const std::string sid = sel->front().ID;
  auto ts = b->app().db().Turns(sid);
  if (!ts || ts->empty()) return 1;
  const std::string turn = ts->back().ID;
  for (bool backup : {false, true}) {
    std::atomic<bool> stop{false};
    int count = 0, slow = 0;
    double worst = 0, worstAt = 0;
    std::thread load([&] { worst = Load(*b, sid, turn, stop, &count, &slow, &worstAt); });
    t0 = Clock::now();
    bool ok = true;
    if (backup) {
      auto r = b->app().backups().Run();
      ok = r.has_value();
      if (!ok) std::fprintf(stderr, "backup: %s\n", r.error().Text().c_str());
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    const double took = Seconds(t0);
    stop = true;
    load.join();
    if (backup) {
      std::printf("backup:  %.2f s%s; %d requests meanwhile, %d over 20 ms, the longest %.1f ms (at %.2f s)\n", took,
                  ok ? "" : " (failed)", count, slow, worst, worstAt);
    } else {
      std::printf("no backup: %d requests in %.1f s, %d over 20 ms, the longest %.1f ms\n", count, took, slow, worst);
    }
  }
  return 0;
}
