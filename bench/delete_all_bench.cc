// delete_all_bench: DELETE /api/sessions of 10,000 synced sessions (two
// turns each) while paired with the fake sync service over loopback HTTP,
// with a fixed delay on every service call: the time of the request (the
// local deletes), then the wall time until the service confirmed the whole
// batch and the requests that took. A second run has the service refuse
// the first chunk with "SessionNotFound", so that chunk goes one session at
// a time. Last, the time of a full pass while a batch of 10,000 ids waits
// (the service refuses every batch), beside a pass with none waiting.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "bench/bench_app.h"
#include "bench/fake_sync_pairing.h"
#include "core/chatsvr/sync/work_queue.h"
#include "testsupport/fake_sync.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::SyncFault;

constexpr int kSessions = 10'000;
constexpr int kLatencyMs = 20;

double Ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string Requests(const testsupport::FakeSync& svc, std::map<std::string, int>& before) {
  return bench::RequestsSince(svc, before,
                              {"sessions.deleteAll", "sessions.delete", "sessions.list", "sessions.get"});
}

// Puts kSessions sessions of this device on the service and pulls them here.
bool Fill(testsupport::FakeSync& svc, bench::BenchApp& b) {
  svc.SetLatency(0);
  svc.Seed(kSessions, 2, b.app().deviceID());
  b.app().replicator().syncAll(base::Context::Background());
  (void)b.app().replicator().syncWork().WaitIdle(std::chrono::seconds(600));
  auto n = b.app().db().Sessions();
  if (!n || n->size() != static_cast<size_t>(kSessions)) {
    std::fprintf(stderr, "fill: %zu sessions here\n", n ? n->size() : 0);
    return false;
  }
  svc.SetLatency(kLatencyMs);
  return true;
}

}  // namespace

int main() {
  testsupport::FakeSync svc;
  svc.Start();
  testsupport::TempDir dir;
  auto b = bench::BenchApp::Start(dir.path().string() + "/data");
  if (!b) return 1;
  if (!bench::PairWithFake(*b, svc)) return 1;
  std::map<std::string, int> seen;

  std::printf("delete-all of %d sessions, service delay %d ms per call\n", kSessions, kLatencyMs);
  std::printf("%-36s %10s %10s  %s\n", "run", "local ms", "push ms", "requests");
  for (bool refused : {false, true}) {
    if (!Fill(svc, *b)) return 1;
    (void)Requests(svc, seen);
    if (refused) svc.Inject("sessions.deleteAll", SyncFault::Error("SessionNotFound", "unknown id"));
    auto del = testsupport::HttpClient::Connect(b->port());
    if (!del) return 1;
    auto t0 = Clock::now();
    auto res = del->Do("DELETE", "/api/sessions", b->Auth(), "", std::chrono::seconds(600));
    const double local = Ms(t0);
    if (!res || res->status != 200) {
      std::fprintf(stderr, "delete-all failed: %s\n",
                   res ? res->body.c_str() : res.error().Text().c_str());
      return 1;
    }
    while (!b->app().journal().BatchIDs().empty() && Ms(t0) < 600'000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double push = Ms(t0);
    std::printf("%-36s %10.1f %10.1f  %s\n",
                refused ? "first chunk refused, one by one" : "all chunks accepted", local, push,
                Requests(svc, seen).c_str());
  }

  // A pass with nothing waiting, then with a batch of kSessions ids that the
  // service keeps refusing (each pass finishes the local deletes it names
  // and starts the batch push again).
  svc.SetLatency(0);
  for (bool waiting : {false, true}) {
    if (waiting) {
      std::vector<std::string> ids;
      for (int i = 0; i < kSessions; ++i) ids.push_back("gone" + std::to_string(i));
      (void)b->app().journal().AddToBatch(ids);
      svc.Inject("sessions.deleteAll", SyncFault::Error("Internal", "down", 500), -1);
    }
    auto t0 = Clock::now();
    b->app().replicator().syncAll(base::Context::Background());
    const double pass = Ms(t0);
    (void)b->app().replicator().syncWork().WaitIdle(std::chrono::seconds(60));
    std::printf("%-36s %10.1f ms\n", waiting ? "full pass, 10,000 ids waiting" : "full pass, none waiting",
                pass);
  }
  svc.ClearFaults();
  b->Stop();
  return 0;
}
