// The local server under load, in one process with the real App:
//   1. p50/p99 of GET /api/health and of a session read with no load;
//   2. the same while 100 event feeds are open, an answer streams to them and
//      20 clients send requests as fast as they can (requests per second);
//   3. 2,000 idle connections opened at once: new requests are still
//      answered (p50/p99 on fresh connections), and the server's thread
//      count stays bounded.
// Usage: load_bench [seconds of load, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/sys.h"
#include "core/httpx/client.h"
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/store/store.h"
#include "testsupport/fake_llm.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HeaderList;
using testsupport::HttpClient;

// Summary of a set of latencies in microseconds: the median, the 99th percentile and the sample
// count. An empty set gives all zeros.
struct Stats {
  double p50 = 0, p99 = 0;
  size_t n = 0;
};
// Takes the samples by value, because sorting reorders them and the caller's vector should stay as
// it was.
Stats Summarize(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  // Integer division picks the ranks: 500 samples give indexes 250 and 495, a single sample gives
  // 0 for both. n * 99 / 100 stays below n for n > 0, so the index is in range.
  return {us[us.size() / 2], us[us.size() * 99 / 100], us.size()};
}

double Micros(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Linux keeps one entry per live thread in /proc/self/task. The count covers the whole process, so
// the benchmark's own threads are in it beside the server's.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A plain connected socket to the port (-1 on failure).
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sequential requests on one kept-alive connection; latencies in us.
std::vector<double> Measure(int port, const std::string& path, const HeaderList& auth, int rounds,
                            std::atomic<int>* failures) {
  std::vector<double> out;
  auto c = HttpClient::Connect(port);
  // Stops early if a reconnect fails, so the result can hold fewer than `rounds` samples.
  for (int i = 0; i < rounds && c; ++i) {
    auto t0 = Clock::now();
    auto r = c->Do("GET", path, auth);
    if (!r || r->status != 200) {
      // A failed request is counted but leaves no latency. The next round starts on a new
      // connection, whose setup is not timed because t0 is taken again after it.
      ++*failures;
      c = HttpClient::Connect(port);
      continue;
    }
    out.push_back(Micros(t0));
  }
  return out;
}

// A new connection for each request; latencies in us (connect included).
std::vector<double> MeasureFresh(int port, int rounds, std::atomic<int>* failures) {
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto cl = HttpClient::Connect(port);
    // A failed connect is turned into a failed Result, so both cases reach the same check below
    // and count as one failure.
    auto r = cl ? cl->Do("GET", "/api/health")
                : base::Result<testsupport::HttpResponse>(base::Fail("connect"));
    if (r && r->status == 200) {
      out.push_back(Micros(t0));
    } else {
      ++*failures;
    }
  }
  return out;
}

void Print(const char* what, const Stats& s) {
  std::printf("  %-34s p50 %8.1f us   p99 %8.1f us   (%zu requests)\n", what, s.p50, s.p99, s.n);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and the max raises that to one second.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Both ends of each loopback connection live in this process, so 2,000 idle connections take
  // about 4,000 descriptors.
  base::sys::RaiseOpenFileLimit();
  httpx::InitClientLibrary();

  testsupport::FakeLLM llm;
  const std::string llm_url = llm.Start();
  testsupport::TempDir dir;
  {
    // Writes the key and the fake service's address into the data directory before the App is
    // built on it. The store is closed again first.
    auto st = store::OpenStore(dir.path().string());
    if (!st) return 1;
    (void)(*st)->SetKV("api_key", "bench-key");
    (void)(*st)->SetKV("base_url", llm_url);
    (void)(*st)->Close();
  }
  chatsvr::Config cfg;
  cfg.DataDir = dir.path().string();
  cfg.Port = testsupport::FreePort();
  auto app = chatsvr::App::New(cfg);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().Text().c_str());
    return 1;
  }
  auto run = base::WithCancel(base::Context::Background());
  if (auto r = (*app)->Start(run.ctx); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  const int port = (*app)->port();
  const HeaderList auth = {{"Authorization", "Bearer " + (*app)->token()}};

  // A session with ten answered turns to read.
  auto c = HttpClient::Connect(port);
  const std::string sid = json::parse(c->Do("POST", "/api/sessions", auth, "{}")->body)["id"];
  for (int i = 0; i < 10; ++i) {
    json q = {{"text", "question " + std::to_string(i)}};
    auto sent = c->Do("POST", "/api/sessions/" + sid + "/turns", auth, q.dump());
    if (!sent || sent->status != 200) {
      std::fprintf(stderr, "send failed: %s\n", sent ? sent->body.c_str() : "no answer");
      return 1;
    }
    // Waits for the answer to finish before the next question is sent, polling at 10 ms intervals
    // for at most 500 tries, about 5 s of sleeping.
    for (int k = 0; k < 500; ++k) {
      auto d = c->Do("GET", "/api/sessions/" + sid, auth);
      if (d && json::parse(d->body)["hasOpenTurn"] == false) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::string session_path = "/api/sessions/" + sid;
  // Shared by all phases and raised from several threads. The exit status depends on it.
  std::atomic<int> failures{0};

  std::printf("No load:\n");
  Print("GET /api/health", Summarize(Measure(port, "/api/health", {}, 3000, &failures)));
  Print("GET /api/sessions/{id} (10 turns)", Summarize(Measure(port, session_path, auth, 1000, &failures)));
  Print("new connection + GET /api/health", Summarize(MeasureFresh(port, 500, &failures)));

  // 100 feeds, drained by one reader.
  std::vector<int> feeds;
  // Written by hand because the feeds are bare sockets that one thread polls together. auth[0] is
  // the bearer token header.
  const std::string feed_req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                               auth[0].second + "\r\n\r\n";
  for (int i = 0; i < 100; ++i) {
    int fd = Dial(port);
    if (fd < 0 || ::send(fd, feed_req.data(), feed_req.size(), 0) < 0) {
      std::fprintf(stderr, "feed %d failed\n", i);
      return 1;
    }
    feeds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> feed_bytes{0};
  std::thread reader([&] {
    std::vector<pollfd> fds;
    for (int fd : feeds) fds.push_back({fd, POLLIN, 0});
    char buf[65536];
    while (!stop) {
      // The 100 ms timeout bounds how long the reader takes to notice `stop` when no feed has
      // data.
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (auto& p : fds) {
        if (p.revents == 0) continue;
        // One read of up to 64 KiB per ready feed and pass. Anything left makes the next poll
        // return at once, so no feed holds up the others.
        ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) feed_bytes += n;
      }
    }
  });

  // An answer that streams to the feeds for the whole load.
  testsupport::SSEScript script;
  script.MessageStart().BlockStart(0, {{"type", "text"}, {"text", ""}});
  // One delta per 20 ms is 50 a second, and the extra 50 outlast the load by about a second: 5 s
  // of load gives 300 deltas, or 6 s.
  for (int i = 0; i < seconds * 50 + 50; ++i) script.Delay(20).TextDelta(0, "word ");
  script.BlockStop(0).MessageDelta("end_turn").MessageStop();
  // Set only now, so the ten turns above were not answered with this long stream.
  llm.SetDefaultMessages(testsupport::FakeReply::Stream(script));
  (void)c->Do("POST", "/api/sessions/" + sid + "/turns", auth,
              json({{"text", "stream"}}).dump());

  std::atomic<long> requests{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 20; ++t) {
    // `t` is captured by value because the loop changes it. Even clients ask for health and odd
    // ones read the session, ten of each.
    clients.emplace_back([&, t] {
      auto cl = HttpClient::Connect(port);
      while (!stop && cl) {
        auto r = t % 2 == 0 ? cl->Do("GET", "/api/health") : cl->Do("GET", session_path, auth);
        if (r && r->status == 200) {
          ++requests;
        } else {
          ++failures;
          cl = HttpClient::Connect(port);
        }
      }
    });
  }
  const auto load_start = Clock::now();
  std::vector<double> health_load, session_load;
  {
    // Latency under load is taken on a separate connection with one request at a time. These
    // requests are not part of the clients' rate.
    auto m = HttpClient::Connect(port);
    while (Clock::now() - load_start < std::chrono::seconds(seconds)) {
      auto t0 = Clock::now();
      auto r = m->Do("GET", "/api/health");
      if (r && r->status == 200) health_load.push_back(Micros(t0)); else ++failures;
      t0 = Clock::now();
      r = m->Do("GET", session_path, auth);
      if (r && r->status == 200) session_load.push_back(Micros(t0)); else ++failures;
    }
  }
  stop = true;
  for (auto& t : clients) t.join();
  reader.join();
  // Taken after the joins, so the time also covers requests that were still in flight when `stop`
  // was set.
  const double elapsed = std::chrono::duration<double>(Clock::now() - load_start).count();
  std::printf("Load: 100 open feeds, one answer streaming, 20 clients for %d s:\n", seconds);
  std::printf("  %.0f requests/s from the 20 clients, %ld feed bytes read\n", requests / elapsed,
              feed_bytes.load());
  Print("GET /api/health", Summarize(health_load));
  Print("GET /api/sessions/{id} (10 turns)", Summarize(session_load));
  // Closed only after the reader has been joined, since it polls these descriptors.
  for (int fd : feeds) ::close(fd);
  // Gives the server time to let go of the closed feeds before the threads are counted as the
  // baseline.
  std::this_thread::sleep_for(500ms);

  // 2,000 idle connections at once.
  const int threads_before = ThreadCount();
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = Dial(port);
    if (fd < 0) {
      // A failed dial counts as a failure too, and `idle` keeps only the sockets that really
      // connected.
      ++failures;
      continue;
    }
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  std::vector<double> fresh = MeasureFresh(port, 500, &failures);
  std::printf("2,000 idle connections open (%zu connected):\n", idle.size());
  Print("new connection + GET /api/health", Summarize(fresh));
  std::printf("  threads in the process: %d before, %d with the idle connections\n", threads_before,
              ThreadCount());
  // The sockets stay open until here so that the fresh requests and the second thread count both
  // see them.
  for (int fd : idle) ::close(fd);

  std::printf("Failed requests: %d\n", failures.load());
  c->Close();
  run.cancel();
  (void)(*app)->Close();
  return failures.load() == 0 ? 0 : 1;
}
