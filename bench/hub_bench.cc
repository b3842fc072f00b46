// Cost of one broadcast with 1, 10 and 100 subscribers whose feeds drain
// their queues concurrently (as connected browsers do).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/chatsvr/hub/hub.h"

namespace {

void BM_Broadcast(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  hub::Hub h;
  auto stop = base::WithCancel(base::Context::Background());
  std::vector<std::thread> readers;
  std::atomic<long> received{0};
  for (int i = 0; i < subs; i++) {
    auto q = h.Subscribe();
    readers.emplace_back([q, &received, ctx = stop.ctx] {
      hub::Frame f;
      while (q->Pop(&f, ctx) == base::PopStatus::kItem) received++;
    });
  }
  const nlohmann::json ev = {{"type", "delta"},     {"sessionId", "01JABCDEFGHJKMNPQRSTVWXYZ0"},
                             {"turnId", "01JABCDEFGHJKMNPQRSTVWXYZ1"},
                             {"index", 1},          {"kind", "text"},
                             {"text", "a token of text"}};
  for (auto _ : state) {
    h.Broadcast(ev);
  }
  stop.cancel();
  h.CloseAll();
  for (auto& t : readers) t.join();
  state.counters["delivered_ratio"] =
      static_cast<double>(received.load()) / (static_cast<double>(state.iterations()) * subs);
}
BENCHMARK(BM_Broadcast)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// The producer's own cost: subscribers that do not read (their queues fill
// up and then refuse), so no reader thread competes for the two cores.
void BM_BroadcastIdleReaders(benchmark::State& state) {
  hub::Hub h;
  std::vector<std::shared_ptr<hub::Queue>> qs;
  for (int i = 0; i < state.range(0); i++) qs.push_back(h.Subscribe());
  const nlohmann::json ev = {{"type", "delta"}, {"index", 1}, {"kind", "text"},
                             {"text", "a token of text"}};
  for (auto _ : state) h.Broadcast(ev);
}
BENCHMARK(BM_BroadcastIdleReaders)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
