// Benchmarks of sync work: pairing a BenchApp with the in-process fake sync
// service as the web client does, and counting the requests the service
// received.
#pragma once

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_app.h"
#include "core/chatsvr/sync/work_queue.h"
#include "testsupport/fake_sync.h"
#include "testsupport/http_client.h"

namespace bench {

// Pairs the app with the service through POST /api/server/login (the fake
// takes any password) on a connection of its own, which is closed after,
// and waits until the work the pairing started is done. False after a
// message on failure.
inline bool PairWithFake(BenchApp& b, const testsupport::FakeSync& svc) {
  auto c = testsupport::HttpClient::Connect(b.port());
  if (!c) {
    std::fprintf(stderr, "pairing: no connection\n");
    return false;
  }
  testsupport::HeaderList h = b.Auth();
  h.push_back({"Content-Type", "application/json"});
  auto login = c->Do("POST", "/api/server/login", h,
                     nlohmann::json{{"url", svc.base_url()}, {"password", "secret"}}.dump(),
                     std::chrono::seconds(30));
  c->Close();
  if (!login || login->status != 200) {
    std::fprintf(stderr, "pairing failed\n");
    return false;
  }
  (void)b.app().replicator().syncWork().WaitIdle(std::chrono::seconds(60));
  return true;
}

// The requests the service received for the actions since the counts in
// before, which move on to the current ones: "3 (sessions.get=1 sessions.list=2)".
inline std::string RequestsSince(const testsupport::FakeSync& svc,
                                 std::map<std::string, int>& before,
                                 std::initializer_list<const char*> actions) {
  std::string out;
  int total = 0;
  for (const char* a : actions) {
    const int n = svc.Count(a) - before[a];
    before[a] += n;
    total += n;
    if (n > 0) out += std::string(" ") + a + "=" + std::to_string(n);
  }
  return std::to_string(total) + " (" + out.substr(out.empty() ? 0 : 1) + ")";
}

}  // namespace bench
