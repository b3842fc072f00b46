// Relay latency of one text delta: from the moment a stand-in LLM service
// writes it to the moment a reader of /api/events receives the frame, with 1
// and 10 feeds open, printed beside a direct loopback read of the same stream
// and beside the floor of any relay with one thread hop: a bare pass-through
// that reads the stream on one thread, hands each event through a queue to a
// second thread, which writes it to a second loopback connection (two
// crossings of loopback and one hand-off, as the app's generation thread →
// feed thread path has, without any of its work). With one feed, the relay
// up to an in-process hub queue is measured too, which splits the relay into
// the generation's part and the feed's. All are measured in interleaved
// rounds and printed as p50 and p90 with their ratios. Also the
// process CPU time per streamed token of a 10,000-token answer, beside the
// CPU of the direct read of that stream (medians of interleaved rounds).
//
// The stand-in service stamps each delta with the steady clock when it
// writes it; readers run in this process and read the same clock.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_app.h"
#include "core/base/queue.h"
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/store/store.h"
#include "core/httpx/client.h"
#include "core/httpx/server.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A stand-in LLM service: every messages request gets one text block of
// `deltas` deltas, each stamped "t<ns>" at write time, `gap_us` apart.
class StampingService {
 public:
  StampingService() {
    server_ = std::make_unique<httpx::Server>([this](httpx::Request& r, httpx::ResponseWriter& w) {
      (void)httpx::ReadAll(*r.body, 1 << 24);
      w.header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      auto frame = [&](const json& data) {
        w.Write("event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n");
        return w.Flush();
      };
      frame({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 1}}}}}});
      frame({{"type", "content_block_start"},
             {"index", 0},
             {"content_block", {{"type", "text"}, {"text", ""}}}});
      const int n = deltas.load();
      for (int i = 0; i < n && !r.ctx.Done(); i++) {
        if (gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us.load()));
        frame({{"type", "content_block_delta"},
               {"index", 0},
               {"delta", {{"type", "text_delta"}, {"text", "t" + std::to_string(NowNs())}}}});
      }
      frame({{"type", "content_block_stop"}, {"index", 0}});
      frame({{"type", "message_delta"},
             {"delta", {{"stop_reason", "end_turn"}}},
             {"usage", {{"output_tokens", n}}}});
      frame({{"type", "message_stop"}});
    });
    port_ = server_->Listen("127.0.0.1", 0).value();
    server_->Start();
  }
  ~StampingService() { server_->Shutdown(std::chrono::milliseconds(1000)); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::atomic<int> deltas{1000};
  std::atomic<int> gap_us{500};

 private:
  std::unique_ptr<httpx::Server> server_;
  int port_ = 0;
};

// Latency (us) of every stamped delta found in frames of a stream read with
// the raw client until `until` says the stream is over.
template <typename Done>
std::vector<double> ReadStamps(testsupport::HttpClient& c, Done until) {
  std::vector<double> out;
  for (;;) {
    auto ev = c.ReadEvent(std::chrono::seconds(30));
    if (!ev) break;
    const int64_t now = NowNs();
    const std::string key = "\"text\":\"t";
    size_t p = ev->find(key);
    if (p != std::string::npos) out.push_back((now - std::stoll(ev->substr(p + key.size()))) / 1000.0);
    if (until(*ev)) break;
  }
  return out;
}

struct Stats {
  double p50 = 0, p90 = 0;
};
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}
Stats Summarize(const std::vector<double>& v) { return {Quantile(v, 0.5), Quantile(v, 0.9)}; }

std::vector<double> DirectRead(const StampingService& svc) {
  auto c = testsupport::HttpClient::Connect(svc.port()).value();
  (void)c.Send("POST", "/anthropic/v1/messages", {{"Content-Type", "application/json"}}, "{}");
  (void)c.ReadHead();
  return ReadStamps(c, [](const std::string& ev) {
    return ev.find("message_stop") != std::string::npos;
  });
}

bool SendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The one-hop floor: a reader thread reads the service's stream and queues
// each event; a writer thread takes them and writes each as one chunk of an
// event-stream answer on a second loopback connection, which this thread
// reads the way it reads the app's feed.
std::vector<double> HopRead(const StampingService& svc) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 1) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (lfd >= 0) ::close(lfd);
    return {};
  }
  auto reader = testsupport::HttpClient::Connect(ntohs(addr.sin_port)).value();
  int cfd = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  if (cfd < 0) return {};
  (void)reader.Send("GET", "/", {});

  base::BoundedQueue<std::string> q(64);
  std::thread upstream([&] {
    auto c = testsupport::HttpClient::Connect(svc.port()).value();
    (void)c.Send("POST", "/anthropic/v1/messages", {{"Content-Type", "application/json"}}, "{}");
    (void)c.ReadHead();
    for (;;) {
      auto ev = c.ReadEvent(std::chrono::seconds(30));
      if (!ev) break;
      const bool last = ev->find("message_stop") != std::string::npos;
      q.Push(std::move(*ev), base::Context::Background());
      if (last) break;
    }
    q.Close();
  });
  std::thread downstream([&] {
    (void)SendAll(cfd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n");
    std::string ev;
    while (q.Pop(&ev, base::Context::Background()) == base::PopStatus::kItem) {
      const std::string body = ev + "\n\n";
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      if (!SendAll(cfd, size + body + "\r\n")) break;
    }
    (void)SendAll(cfd, "0\r\n\r\n");
  });
  (void)reader.ReadHead();
  auto out = ReadStamps(reader, [](const std::string& ev) {
    return ev.find("message_stop") != std::string::npos;
  });
  upstream.join();
  downstream.join();
  ::close(cfd);
  return out;
}

// Opens `feeds` event feeds, sends one question, and returns the latencies
// seen by the first feed (all feeds are read to the end).
std::vector<double> RelayRead(chatsvr::App& app, int feeds) {
  std::vector<testsupport::HttpClient> cs;
  for (int i = 0; i < feeds; i++) {
    auto c = testsupport::HttpClient::Connect(app.port()).value();
    (void)c.Send("GET", "/api/events", {{"Authorization", "Bearer " + app.token()}});
    (void)c.ReadHead();
    (void)c.ReadEvent();  // hello
    cs.push_back(std::move(c));
  }
  while (app.events().subscribers() < static_cast<size_t>(feeds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto sid = app.sessions().Create("bench").value().ID;
  std::vector<std::vector<double>> got(feeds);
  std::vector<std::thread> readers;
  for (int i = 0; i < feeds; i++) {
    readers.emplace_back([&, i] {
      got[i] = ReadStamps(cs[i], [](const std::string& ev) {
        return ev.find("\"turn_finished\"") != std::string::npos;
      });
    });
  }
  chatsvr::SendRequest req;
  req.Text = "go";
  if (auto t = app.Send(sid, req); !t) std::fprintf(stderr, "send: %s\n", t.error().Text().c_str());
  for (auto& t : readers) t.join();
  return got[0];
}

// The relay up to the hub only: a queue subscribed in this process, read by
// a thread of its own (the stream read, the event's parse and encoding and
// one hand-off; no feed connection, no second crossing of loopback).
std::vector<double> HubRead(chatsvr::App& app) {
  auto q = app.events().Subscribe();
  auto sid = app.sessions().Create("bench").value().ID;
  std::vector<double> out;
  std::thread reader([&] {
    const std::string key = "\"text\":\"t";
    hub::Frame f;
    while (q->Pop(&f, base::Context::Background(), Clock::now() + std::chrono::seconds(30)) ==
           base::PopStatus::kItem) {
      const int64_t now = NowNs();
      size_t p = f->find(key);
      if (p != std::string::npos) out.push_back((now - std::stoll(f->substr(p + key.size()))) / 1000.0);
      if (f->find("\"turn_finished\"") != std::string::npos) break;
    }
  });
  chatsvr::SendRequest req;
  req.Text = "go";
  if (auto t = app.Send(sid, req); !t) std::fprintf(stderr, "send: %s\n", t.error().Text().c_str());
  reader.join();
  app.events().Unsubscribe(q);
  return out;
}

}  // namespace

int main() {
  httpx::InitClientLibrary();
  StampingService svc;
  testsupport::TempDir dir;
  {
    auto st = store::OpenStore(dir.path().string());
    (void)(*st)->SetKV("api_key", "bench-key");
    (void)(*st)->SetKV("base_url", svc.url());
    (void)(*st)->Close();
  }
  auto bench_app = bench::BenchApp::Start(dir.path().string());
  if (!bench_app) return 1;
  chatsvr::App* app = &bench_app->app();

  // Rounds of the reads in turn (the order rotating), so that all of them
  // see the same load of this shared machine; the figures pool every
  // round, and the per-round ratio (relay p50 over the others' p50 in the
  // same round) is given as its median over the rounds.
  constexpr int kRounds = 10;
  svc.deltas = 400;
  svc.gap_us = 300;
  (void)DirectRead(svc);  // warm-up
  (void)HopRead(svc);
  (void)RelayRead(*app, 1);
  for (int feeds : {1, 10}) {
    std::vector<double> direct, hop, relay, to_hub, per_direct, per_hop;
    for (int round = 0; round < kRounds; round++) {
      std::vector<double> d, h, r, u;
      for (int k = 0; k < 4; k++) {
        switch ((round + k) % 4) {
          case 0: d = DirectRead(svc); break;
          case 1: h = HopRead(svc); break;
          case 2: r = RelayRead(*app, feeds); break;
          default: if (feeds == 1) u = HubRead(*app); break;
        }
      }
      const double rp = Quantile(r, 0.5);
      per_direct.push_back(rp / Quantile(d, 0.5));
      per_hop.push_back(rp / Quantile(h, 0.5));
      direct.insert(direct.end(), d.begin(), d.end());
      hop.insert(hop.end(), h.begin(), h.end());
      relay.insert(relay.end(), r.begin(), r.end());
      to_hub.insert(to_hub.end(), u.begin(), u.end());
    }
    const Stats d = Summarize(direct), h = Summarize(hop), r = Summarize(relay);
    std::printf("relay of one delta, %d feed(s), %d interleaved rounds of %d deltas:\n", feeds,
                kRounds, svc.deltas.load());
    std::printf("  direct loopback read of the stream:   p50 %4.0f us, p90 %5.0f us\n", d.p50,
                d.p90);
    std::printf(
        "  one-hop floor (bare pass-through):    p50 %4.0f us, p90 %5.0f us (%.2fx the direct "
        "read)\n",
        h.p50, h.p90, h.p50 / d.p50);
    if (!to_hub.empty()) {
      const Stats u = Summarize(to_hub);
      std::printf(
          "  app up to an in-process hub queue:    p50 %4.0f us, p90 %5.0f us (stream read, "
          "parse, encode, one hand-off; no feed write)\n",
          u.p50, u.p90);
    }
    std::printf("  relay through the app to a feed:      p50 %4.0f us, p90 %5.0f us\n", r.p50,
                r.p90);
    std::printf(
        "  relay / direct: p50 %.2fx, p90 %.2fx (median of rounds %.2fx) | relay / floor: p50 "
        "%.2fx, p90 %.2fx (median of rounds %.2fx)\n",
        r.p50 / d.p50, r.p90 / d.p90, Quantile(per_direct, 0.5), r.p50 / h.p50, r.p90 / h.p90,
        Quantile(per_hop, 0.5));
  }

  // CPU per token: a 10,000-delta answer, 100 us between deltas so that
  // each is read on its own, as a model's tokens are (written back to back,
  // how many deltas one read takes varies with who runs ahead, and with it
  // the CPU of both ends). The direct read and the relay take turns over
  // several rounds and the medians are printed.
  svc.deltas = 10000;
  svc.gap_us = 100;
  constexpr int kCpuRounds = 5;
  std::vector<double> direct_cpu, hop_cpu, relay_cpu;
  for (int round = 0; round < kCpuRounds; round++) {
    for (int k = 0; k < 3; k++) {
      const double c0 = CpuSeconds();
      switch ((round + k) % 3) {
        case 0:
          (void)DirectRead(svc);
          direct_cpu.push_back((CpuSeconds() - c0) / 10000 * 1e6);
          break;
        case 1:
          (void)HopRead(svc);
          hop_cpu.push_back((CpuSeconds() - c0) / 10000 * 1e6);
          break;
        default:
          (void)RelayRead(*app, 1);
          relay_cpu.push_back((CpuSeconds() - c0) / 10000 * 1e6);
          break;
      }
    }
  }
  const double d = Quantile(direct_cpu, 0.5), h = Quantile(hop_cpu, 0.5), r = Quantile(relay_cpu, 0.5);
  std::printf(
      "CPU per streamed token (10,000 tokens 100 us apart, 1 feed, medians of %d rounds), whole "
      "process: direct read %.1f us | one-hop floor %.1f us (+%.1f) | relay through the app %.1f us "
      "(+%.1f over the direct read, %.2fx the floor's addition)\n",
      kCpuRounds, d, h, h - d, r, r - d, (r - d) / (h - d));
  bench_app->Stop();
  return 0;
}
