// Replication against the fake sync service with a fixed 20 ms per call:
//  - the first full pass after pairing with an account of 100, 1,000 and
//    5,000 sessions of 20 answered turns each (all pulled);
//  - a second pass with nothing changed (no writes and no events expected);
//  - pushing a backlog of 1,000 pending answers (50 sessions of this device
//    whose answers the service lost).
// For each: wall time, requests to the service, rows written to the
// database, events offered to the browser feeds, and the peak number of
// threads of the process.
//
//   replication_bench [-sizes 100,1000,5000] [-latency-ms 20]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_app.h"
#include "core/chatsvr/sync/work_queue.h"
#include "core/httpx/client.h"
#include "testsupport/fake_sync.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using namespace std::chrono_literals;

int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

int64_t RowsWritten(chatsvr::App& app) {
  int64_t n = 0;
  (void)app.db().db().QueryRow("select total_changes()", {}, [&](const xdb::Row& r) -> base::Result<void> {
    n = r.Int(0);
    return {};
  });
  return n;
}

struct Figures {
  double ms = 0;
  size_t requests = 0;
  int64_t writes = 0;
  long events = 0;
  int peakThreads = 0;
};

// Runs fn while counting what it causes.
template <typename Fn>
Figures Measure(bench::BenchApp& b, testsupport::FakeSync& svc, Fn fn) {
  Figures f;
  std::atomic<bool> done{false};
  std::atomic<long> events{0};
  std::atomic<int> peak{Threads()};
  auto feed = b.app().events().Subscribe();
  std::thread counter([&] {
    hub::Frame frame;
    const base::Context bg = base::Context::Background();
    for (;;) {
      auto st = feed->Pop(&frame, bg, base::Clock::now() + 20ms);
      if (st == base::PopStatus::kItem) ++events;
      else if (done || st == base::PopStatus::kClosed) break;
    }
  });
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), Threads());
      std::this_thread::sleep_for(5ms);
    }
  });
  const size_t req0 = svc.Requests().size();
  const int64_t w0 = RowsWritten(b.app());
  const auto t0 = Clock::now();
  fn();
  f.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  f.requests = svc.Requests().size() - req0;
  f.writes = RowsWritten(b.app()) - w0;
  std::this_thread::sleep_for(50ms);  // events of the last writes
  done = true;
  counter.join();
  sampler.join();
  b.app().events().Unsubscribe(feed);
  f.events = events;
  f.peakThreads = peak - 2;  // without the two measuring threads
  return f;
}

void Print(const char* what, const Figures& f) {
  std::printf("%-44s %9.0f ms %8zu requests %9lld rows written %7ld events %4d threads\n", what, f.ms,
              f.requests, static_cast<long long>(f.writes), f.events, f.peakThreads);
  std::fflush(stdout);
}

bool Pair(bench::BenchApp& b, const std::string& url) {
  auto c = testsupport::HttpClient::Connect(b.port());
  if (!c) return false;
  auto h = b.Auth();
  h.emplace_back("Content-Type", "application/json");
  auto r = c->Do("POST", "/api/server/login", h,
                 json{{"url", url}, {"password", "secret"}, {"name", "bench"}}.dump(), 120s);
  if (!r || r->status != 200) {
    std::fprintf(stderr, "pairing failed: %s\n", r ? r->body.c_str() : r.error().Text().c_str());
    return false;
  }
  return true;
}

// Waits until the replication queue is idle (the passes and what they
// started have ended).
void Settle(bench::BenchApp& b) {
  if (!b.app().replicator().syncWork().WaitIdle(std::chrono::minutes(30))) std::fprintf(stderr, "replication did not settle\n");
}

int RunSize(int sessions, int latencyMS) {
  testsupport::TempDir tmp("tessiv-sync-bench");
  testsupport::FakeSync svc;
  const std::string url = svc.Start();
  svc.Seed(sessions, 20, "seed-device");
  svc.SetLatency(latencyMS);
  auto b = bench::BenchApp::Start(tmp.Join("data").string());
  if (!b) return 1;
  char label[80];
  std::snprintf(label, sizeof label, "first pass, %d sessions x 20 turns", sessions);
  Print(label, Measure(*b, svc, [&] {
          if (Pair(*b, url)) Settle(*b);
        }));
  std::snprintf(label, sizeof label, "second pass, %d sessions, nothing changed", sessions);
  Print(label, Measure(*b, svc, [&] {
          b->app().replicator().schedulePass();
          Settle(*b);
        }));
  return 0;
}

int RunBacklog(int latencyMS) {
  testsupport::TempDir tmp("tessiv-sync-bench");
  testsupport::FakeSync svc;
  const std::string url = svc.Start();
  auto b = bench::BenchApp::Start(tmp.Join("data").string());
  if (!b || !Pair(*b, url)) return 1;
  Settle(*b);
  // 50 sessions of this device with 20 answered turns, pulled, then the
  // service loses every answer and the local ones are pending again.
  svc.Seed(50, 20, b->app().deviceID());
  b->app().replicator().schedulePass();
  Settle(*b);
  svc.StripAnswers();
  (void)b->app().db().db().Exec("update answers set sync_state='pending'");
  svc.SetLatency(latencyMS);
  Print("push of 1,000 pending answers", Measure(*b, svc, [&] {
          b->app().replicator().schedulePass();
          Settle(*b);
        }));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  httpx::InitClientLibrary();
  std::vector<int> sizes{100, 1000, 5000};
  int latency = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-sizes") {
      sizes.clear();
      std::stringstream ss(argv[i + 1]);
      for (std::string p; std::getline(ss, p, ',');) sizes.push_back(std::atoi(p.c_str()));
    } else if (a == "-latency-ms") {
      latency = std::atoi(argv[i + 1]);
    }
  }
  std::printf("replication with %d ms per call of the sync service\n", latency);
  for (int n : sizes) {
    if (int rc = RunSize(n, latency); rc != 0) return rc;
  }
  return RunBacklog(latency);
}
