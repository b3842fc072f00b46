// The sync service tessiv-sync as a process, driven by the app's own sync
// client (sessionsvr::Sync):
//   1. memory (RSS) of the idle service: fresh, with one device streaming,
//      and after the full pass below;
//   2. events per second from one device to nine others: one device appends
//      and answers turns as fast as it can (4 threads, 4 sessions), nine
//      devices receive every change through their event-stream loops;
//   3. a full pass of a device over 5,000 sessions of 3 answered turns
//      (sessions.list, then sessions.get for each): requests, wall time,
//      and the service's CPU time.
// Usage: sync_bench [events per sender thread, default 1000]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fs.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/httpx/client.h"
#include "core/model/id.h"
#include "core/xdb/db.h"
#include "testsupport/sync_process.h"
#include "testsupport/temp_dir.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr const char* kPassword = "benchmark password";

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Finds the line of /proc/<pid>/status that starts with the field name and a colon, so that a
// longer name with the same beginning does not match. atol skips the padding and stops at the
// unit: "VmRSS:   5120 kB" gives 5120, which the callers divide by 1024 to print 5.0 MB. Gives -1
// when the file cannot be read or has no such field.
long StatusKB(pid_t pid, const std::string& field) {
  std::istringstream in(base::fs::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

double CpuMs(pid_t pid) {
  std::string stat = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last ')'. Skipping it and the space after it puts field 3 first in the
  // stream, which is why the loop below starts at 3.
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(stat.substr(p + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) ut = std::stoull(f);
    if (i == 15) st = std::stoull(f);
  }
  // Fields 14 and 15 are user and system time in clock ticks: at 100 ticks per second, 14 + 6
  // ticks are 200 ms. Shorter spans are lost, so callers take differences over long runs.
  return (ut + st) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Ends the whole benchmark from whichever thread calls it, the sender threads included.
void Die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

// Logs in anew on each call, so every simulated device holds tokens of its own; a failed login
// ends the run.
std::unique_ptr<sessionsvr::Sync> Device(const std::string& url, const std::string& id) {
  auto l = sessionsvr::Login(base::Context::Background(), url, kPassword, id, "linux", id, "en");
  if (!l) Die("login: " + l.error().Text());
  return std::make_unique<sessionsvr::Sync>(url, l->AccessToken, l->RefreshToken, l->AccessExpiresAt, id, "en");
}

json Turn(const std::string& id, const std::string& parent) {
  return {{"id", id}, {"parentTurnId", parent}, {"q", {{"text", "A question of moderate length, " + id}, {"createdAt", 1}}},
          {"createdAt", 1}};
}
json Answer() {
  return {{"status", "done"},
          {"blocks", json::array({{{"type", "text"}, {"text", std::string(600, 'a')}}})},
          {"usage", {{"input_tokens", 100}, {"output_tokens", 200}}},
          {"createdAt", 2}};
}

// 5,000 sessions of 3 answered turns, written straight into the service's
// tables in one transaction (the schema of app/syncsvr/sqlite_storage.cc).
void Fill(const std::string& dbPath, const std::string& owner, int sessions) {
  auto db = xdb::Open(dbPath);
  if (!db) Die(db.error().Text());
  // The first failing insert leaves the lambda with its error, which comes back through
  // Transaction and ends the run. Only inserts are done here, so the tables must exist already.
  auto r = db->Transaction([&](xdb::Conn& c) -> base::Result<void> {
    for (int i = 0; i < sessions; ++i) {
      std::string sid = model::NewID();
      auto w = c.Exec("insert into sessions(id, title, owner_device_id, created_at, updated_at) values(?, ?, ?, ?, ?)",
                      {sid, "Session " + std::to_string(i), owner, i, i});
      if (!w) return base::Fail(w.error());
      // A session's first turn has the parent "0"; each later one names the turn before it, so the
      // three form a single chain with seq 1, 2, 3.
      std::string parent = "0";
      for (int k = 0; k < 3; ++k) {
        std::string tid = model::NewID();
        w = c.Exec("insert into turns(session_id, id, seq, parent_turn_id, turn_json, answer_json) values(?, ?, ?, ?, ?, ?)",
                   {sid, tid, k + 1, parent, Turn(tid, parent).dump(), Answer().dump()});
        if (!w) return base::Fail(w.error());
        parent = tid;
      }
    }
    return {};
  });
  if (!r) Die(r.error().Text());
}

}  // namespace

int main(int argc, char** argv) {
  httpx::InitClientLibrary();
  // Writing to a connection the service has closed then fails with an error instead of killing the
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  // Counts turns, not changes: each turn is one append and one answer.
  const int perThread = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string binary = TESSIV_SYNC_BINARY;
  testsupport::TempDir dir("sync-bench");
  const std::string data = dir.Join("data").string();
  if (auto r = testsupport::SyncProcess::Init(binary, data, kPassword); !r) Die(r.error().Text());

  // 1 and 2: memory, then fan-out to nine devices.
  {
    testsupport::SyncProcess p;
    auto url = p.Start(binary, data);
    if (!url) Die(url.error().Text());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("idle RSS, fresh:                     %6.1f MB\n", StatusKB(p.pid(), "VmRSS") / 1024.0);

    const int kReceivers = 9, kThreads = 4;
    auto sender = Device(*url, "sender");
    std::vector<std::unique_ptr<sessionsvr::Sync>> rx;
    for (int i = 0; i < kReceivers; ++i) rx.push_back(Device(*url, "rx" + std::to_string(i)));
    // Guards got and greeted, which the receiver threads write and the main thread waits on
    // through cv.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<long> got(kReceivers, 0);
    int greeted = 0;
    auto life = base::WithCancel(base::Context::Background());
    std::vector<std::thread> loops;
    for (int i = 0; i < kReceivers; ++i) {
      loops.emplace_back([&, i] {
        rx[i]->Run(
            life.ctx,
            [&, i](const sessionsvr::RemoteEvent& e) {
              std::lock_guard lk(mu);
              // The greeting is kept out of got, so that got can be compared with the number of
              // changes sent.
              if (e.Type == "hello") ++greeted;
              else ++got[i];
              cv.notify_all();
            },
            nullptr);
      });
    }
    {
      // Sending starts only after nine greetings, so that changes are not made before the streams
      // are open.
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return greeted >= kReceivers; })) Die("streams did not open");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("idle RSS, nine devices streaming:    %6.1f MB\n", StatusKB(p.pid(), "VmRSS") / 1024.0);

    // With the default of 1000 turns, each thread makes 1 + 2 * 1000 = 2001 changes, 8004 in all,
    // and nine receivers together should see 72,036 events.
    const long total = static_cast<long>(kThreads) * (1 + 2L * perThread);  // create + append/answer pairs
    const double cpu0 = CpuMs(p.pid());
    auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      // The threads share one client but each has its own session, so their parent chains never
      // mix. Within a thread the append must have succeeded before the answer that names its turn
      // is sent.
      senders.emplace_back([&] {
        const auto ctx = base::Context::Background();
        std::string sid = model::NewID();
        if (!sender->CreateSession(ctx, sid, "bench")) Die("create");
        std::string parent = "0";
        for (int k = 0; k < perThread; ++k) {
          std::string tid = model::NewID();
          json a = {{"sessionId", sid}, {"turn", Turn(tid, parent)}};
          if (auto r = sender->Do(ctx, "sessions.turn.append", &a, nullptr); !r) Die(r.error().Text());
          json b = {{"sessionId", sid}, {"turnId", tid}, {"answer", Answer()}};
          if (auto r = sender->Do(ctx, "sessions.turn.answer", &b, nullptr); !r) Die(r.error().Text());
          parent = tid;
        }
      });
    }
    for (auto& s : senders) s.join();
    const double sent = Since(t0);
    {
      std::unique_lock lk(mu);
      // Waits for the slowest receiver, as every count has to reach total. The clock still runs
      // from t0, so the delivery rate includes the sending time.
      bool all = cv.wait_for(lk, std::chrono::seconds(60), [&] {
        for (long g : got) {
          if (g < total) return false;
        }
        return true;
      });
      if (!all) Die("not every event arrived");
    }
    const double done = Since(t0);
    std::printf("fan-out: %ld changes by one device (4 threads) to %d devices\n", total, kReceivers);
    std::printf("  changes stored and announced:       %8.0f /s (%.2f s)\n", total / sent, sent);
    std::printf("  events delivered to the nine:        %8.0f /s (%ld events, all in %.2f s)\n",
                total * kReceivers / done, total * kReceivers, done);
    // Read after the last event has arrived, so the figure covers delivery to nine devices as well
    // as storing.
    std::printf("  service CPU per change:              %8.3f ms\n", (CpuMs(p.pid()) - cpu0) / total);
    // The receiver threads use rx, got, mu and cv by reference, so they are stopped and joined
    // before this block ends and destroys them.
    life.cancel();
    for (auto& r : rx) r->Close();
    for (auto& l : loops) l.join();
    p.Kill(SIGTERM);
  }

  // 3: a full pass over 5,000 sessions.
  {
    auto t0 = Clock::now();
    // The first service has been told to stop and the second is not yet started, so the rows go in
    // between the two runs, into the same data directory.
    Fill(data + "/sync.db", "owner", 5000);
    std::printf("\nfilled 5,000 sessions of 3 answered turns in %.1f s\n", Since(t0));
    testsupport::SyncProcess p;
    auto url = p.Start(binary, data);
    if (!url) Die(url.error().Text());
    auto dev = Device(*url, "passer");
    const auto ctx = base::Context::Background();
    // The second pass repeats the same reads on a service that has already served them once.
    for (int round = 0; round < 2; ++round) {
      const double cpu0 = CpuMs(p.pid());
      t0 = Clock::now();
      auto list = dev->ListSessions(ctx);
      if (!list) Die(list.error().Text());
      // Starts at 1 for the list request itself. Sessions marked deleted cost no request, though
      // the printed session count includes them.
      long requests = 1, turns = 0;
      for (const auto& s : *list) {
        if (s.DeletedAt > 0) continue;
        auto g = dev->GetSession(ctx, s.Session.ID);
        if (!g) Die(g.error().Text());
        ++requests;
        turns += static_cast<long>(g->Turns.size());
      }
      const double wall = Since(t0);
      std::printf("full pass %d: %zu sessions, %ld turns, %ld requests in %.2f s (%.0f requests/s, %.2f ms each); "
                  "service CPU %.0f ms\n",
                  round + 1, list->size(), turns, requests, wall, requests / wall, wall * 1000 / requests,
                  CpuMs(p.pid()) - cpu0);
    }
    // VmHWM is the highest RSS the process has reached; this service was started for the passes,
    // so the peak owes nothing to the fan-out.
    std::printf("RSS after the passes:                %6.1f MB (peak %.1f MB)\n", StatusKB(p.pid(), "VmRSS") / 1024.0,
                StatusKB(p.pid(), "VmHWM") / 1024.0);
    p.Kill(SIGTERM);
  }
  return 0;
}
