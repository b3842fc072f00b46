// /api/health round trip on a kept-alive connection, beside a raw loopback
// echo of a message of the same size measured in the same run. The ratio is
// the cost of the HTTP stack and routing over the bare socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_app.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// A one-connection echo server on loopback; answers each message of `size`
// bytes with `reply` bytes.
class EchoServer {
 public:
  // Binds with port 0, so the kernel picks a free port, and getsockname reads it back into port_.
  // The socket already listens when the constructor returns, so a client may connect before the
  // thread reaches accept.
  EchoServer(size_t size, size_t reply) : size_(size), reply_(reply) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 1);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] {
      int c = accept(lfd_, nullptr, nullptr);
      int one = 1;
      // Without this, Nagle's algorithm may hold a small reply back until earlier data is
      // acknowledged, and that wait would count as round-trip time.
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string in(size_, '\0'), out(reply_, 'x');
      for (;;) {
        size_t got = 0;
        // TCP carries a byte stream, so one message may arrive over several reads; the reply goes
        // out only when size_ bytes are in. A read of 0, when the client has closed, ends the
        // thread.
        while (got < size_) {
          ssize_t n = read(c, in.data() + got, size_ - got);
          if (n <= 0) {
            close(c);
            return;
          }
          got += static_cast<size_t>(n);
        }
        if (write(c, out.data(), out.size()) < 0) break;
      }
      close(c);
    });
  }
  // The shutdown wakes a thread still waiting in accept. It does not touch an accepted connection,
  // so the client must close its end first or the join waits.
  ~EchoServer() {
    shutdown(lfd_, SHUT_RDWR);
    close(lfd_);
    t_.join();
  }
  int port() const { return port_; }

 private:
  size_t size_, reply_;
  int lfd_ = -1;
  int port_ = 0;
  // Its lambda captures this, so the object must stay in place until the destructor has joined the
  // thread.
  std::thread t_;
};

// Sends the next message only after the last reply, so one is under way at a time. The close of fd
// comes before srv is destroyed, which lets the server's thread end.
std::vector<double> EchoRoundTrips(size_t req, size_t reply, int rounds) {
  EchoServer srv(req, reply);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(srv.port()));
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string msg(req, 'r'), in(reply, '\0');
  std::vector<double> out;
  for (int i = 0; i < rounds; i++) {
    auto t0 = Clock::now();
    if (write(fd, msg.data(), msg.size()) < 0) break;
    size_t got = 0;
    while (got < reply) {
      ssize_t n = read(fd, in.data() + got, reply - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  return out;
}

// Mean and p50/p99 of the round trips, in microseconds.
struct Stats {
  double mean, p50, p99;
};
// Takes a copy, since sorting reorders it, and needs at least one value. Of 20,000 sorted values,
// p50 is the one at index 10,000 and p99 the one at 19,800.
Stats Summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {sum / us.size(), us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main() {
  constexpr int kRounds = 20000;
  testsupport::TempDir dir;
  auto app = bench::BenchApp::Start(dir.path().string());
  if (!app) return 1;
  auto c = testsupport::HttpClient::Connect(app->port());
  std::vector<double> http;
  size_t request_size = 0, response_size = 0;
  for (int i = 0; i < kRounds + 1000; i++) {
    auto t0 = Clock::now();
    auto r = c->Do("GET", "/api/health");
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (!r || r->status != 200) {
      std::fprintf(stderr, "health failed\n");
      return 1;
    }
    if (i >= 1000) http.push_back(us);  // after warm-up
    response_size = r->body.size();
    // The 4 counts the colon, the space and the line end of a header: "Content-Length: 15" comes
    // to 14 + 2 + 4 = 20 bytes. The status line is not in the sum.
    for (const auto& [k, v] : r->headers) response_size += k.size() + v.size() + 4;
  }
  // Only the length of this text matters, 50 bytes; the port in it is never contacted.
  request_size = std::string("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:5217\r\n\r\n").size();
  c->Close();
  // Stopped before the echo runs, so that the App does not compete with it for the processor.
  app->Stop();

  std::vector<double> echo = EchoRoundTrips(request_size, response_size + 20, kRounds);
  Stats h = Summarize(http), e = Summarize(echo);
  std::printf("GET /api/health kept-alive round trip: mean %.1f us, p50 %.1f us, p99 %.1f us (%d rounds)\n",
              h.mean, h.p50, h.p99, kRounds);
  std::printf("raw loopback echo (%zu B out, %zu B back): mean %.1f us, p50 %.1f us, p99 %.1f us\n",
              request_size, response_size + 20, e.mean, e.p50, e.p99);
  std::printf("ratio health/echo: mean %.2fx, p50 %.2fx\n", h.mean / e.mean, h.p50 / e.p50);
  return 0;
}
