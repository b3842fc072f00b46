// POST /api/sessions/import of a 5,000-turn conversation (one chain of
// questions and replies) while paired with the fake sync service over
// loopback HTTP: the wall time of the request, which includes the push of
// the session, every turn and every answer, and the requests it made. A
// second run cuts the push half-way (the connection of the 2,500th append
// is reset) and times the full pass that finishes it.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_app.h"
#include "bench/fake_sync_pairing.h"
#include "core/chatsvr/sync/work_queue.h"
#include "testsupport/fake_sync.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int kTurns = 5'000;

std::string Document(int turns) {
  json msgs = json::array();
  json parent = nullptr;
  for (int i = 0; i < turns; ++i) {
    const std::string u = "u" + std::to_string(i), a = "a" + std::to_string(i);
    msgs.push_back({{"id", u}, {"role", "user"}, {"parentId", parent}, {"content", "question"}});
    msgs.push_back({{"id", a},
                    {"role", "assistant"},
                    {"parentId", u},
                    {"status", "done"},
                    {"blocks", {{{"type", "text"}, {"text", "an answer of a few words"}}}}});
    parent = a;
  }
  return json{{"title", "bench"}, {"messages", std::move(msgs)}}.dump();
}

double Ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string Requests(const testsupport::FakeSync& svc, std::map<std::string, int>& before) {
  return bench::RequestsSince(svc, before,
                              {"sessions.create", "sessions.get", "sessions.turn.append",
                               "sessions.turn.answer", "sessions.list"});
}

}  // namespace

int main() {
  testsupport::FakeSync svc;
  svc.Start();
  testsupport::TempDir dir;
  auto b = bench::BenchApp::Start(dir.path().string() + "/data");
  if (!b) return 1;
  if (!bench::PairWithFake(*b, svc)) return 1;
  auto c = testsupport::HttpClient::Connect(b->port());
  if (!c) return 1;
  testsupport::HeaderList h = b->Auth();
  h.push_back({"Content-Type", "application/json"});
  std::map<std::string, int> seen;
  (void)Requests(svc, seen);

  const std::string body = Document(kTurns);
  std::printf("%-28s %10s  %s\n", "run", "time ms", "requests");
  for (bool cut : {false, true}) {
    if (cut) {
      svc.Inject("sessions.turn.append", testsupport::SyncFault::Delay(0), kTurns / 2 - 1);
      svc.Inject("sessions.turn.append", testsupport::SyncFault::Reset());
    }
    auto t0 = Clock::now();
    auto res = c->Do("POST", "/api/sessions/import", h, body, std::chrono::seconds(600));
    const double ms = Ms(t0);
    if (!res || res->status != 200) {
      std::fprintf(stderr, "import failed: %s\n", res ? res->body.c_str() : res.error().Text().c_str());
      return 1;
    }
    const json out = json::parse(res->body);
    std::printf("%-28s %10.1f  %s%s\n", cut ? "import, push cut at 2,500" : "import and push", ms,
                Requests(svc, seen).c_str(), out.value("synced", false) ? "" : "  (not synced)");
    if (cut) {
      svc.ClearFaults();
      t0 = Clock::now();
      b->app().replicator().syncAll(base::Context::Background());
      const double pass = Ms(t0);
      const std::string sid = out["session"]["id"];
      const size_t there = svc.Session(sid)["turns"].size();
      std::printf("%-28s %10.1f  %s  service holds %zu turns\n", "full pass finishing it", pass,
                  Requests(svc, seen).c_str(), there);
    }
  }
  b->Stop();
  return 0;
}
