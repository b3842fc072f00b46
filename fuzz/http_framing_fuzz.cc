// The request framing of the local server: request lines, header fields,
// Content-Length and chunked bodies, pipelining and keep-alive, as the real
// httpx::Server reads them from a loopback connection.
//
// Input: the bytes a client sends on one connection, after which it closes
// its sending side and reads until the server closes. The handler reads the
// body of requests to "/read" (and leaves others unread, so the server must
// drain or close) and answers with what it saw, sometimes streamed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/httpx/http.h"
#include "core/httpx/server.h"

namespace {

int g_port = 0;
// Kept for the whole run: connection threads may still be ending when an
// input returns.
httpx::Server* g_server = nullptr;

void Handle(httpx::Request& r, httpx::ResponseWriter& w) {
  std::string seen = r.method + " " + r.path + "?" + r.raw_query + " v" + std::to_string(r.version);
  if (r.path == "/read") {
    auto body = httpx::ReadAll(*r.body, 1 << 20);
    seen += body ? " body " + std::to_string(body->size()) : " error " + body.error().Text();
  }
  seen += " host=" + r.headers.Get("Host");
  w.header().Set("Content-Type", "text/plain");
  if (r.path == "/stream") {
    w.WriteHeader(200);
    w.Write(seen);
    w.Flush();
    w.Write("\nmore");
    return;
  }
  w.WriteHeader(200);
  w.Write(seen);
}

void Start() {
  httpx::ServerOptions opt;
  opt.header_timeout = std::chrono::milliseconds(2000);
  opt.header_limit = 64 * 1024;
  auto* s = g_server = new httpx::Server(Handle, opt);
  auto port = s->Listen("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "listen: %s\n", port.error().Text().c_str());
    std::abort();
  }
  g_port = *port;
  s->Start();
}

// Reads until the server closes the connection; false after 10 s.
bool ReadToEnd(int fd) {
  char buf[64 * 1024];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early: a defined answer
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  if (!ReadToEnd(fd)) {
    std::fprintf(stderr, "the server kept a finished connection open for 10 s\n");
    std::abort();
  }
  ::close(fd);
  // Leak checks run between inputs: wait until the connection's thread has
  // returned, so its buffers are freed rather than merely unreachable from
  // the harness (at most 5 s; a thread stuck longer is reported by the next
  // input's time-out instead).
  for (int i = 0; i < 5000 && (g_server->open_connections() > 0 || g_server->connection_threads() > 0); ++i) {
    ::usleep(1000);
  }
  return 0;
}
