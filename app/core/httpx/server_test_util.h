// Shared pieces of the server tests: a real server on a loopback port of
// the system's choosing, driven with the raw test client.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/log.h"
#include "core/httpx/server.h"
#include "testsupport/http_client.h"

namespace httpx::testing_util {

using namespace std::chrono_literals;
using testsupport::HttpClient;

// A one-shot signal between the test and a handler thread.
class Event {
 public:
  void Set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lk(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Collects the process log while a test runs.
class LogCapture {
 public:
  LogCapture() { base::SetLogSink(&Sink); }
  ~LogCapture() {
    base::SetLogSink(nullptr);
    std::lock_guard lk(mu_);
    text_.clear();
  }
  static std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  static void Sink(std::string_view line) {
    std::lock_guard lk(mu_);
    text_.append(line);
  }
  static inline std::mutex mu_;
  static inline std::string text_;
};

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Handler h, ServerOptions opt = {}) {
    server_ = std::make_unique<Server>(std::move(h), opt);
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
    server_->Start();
  }

  HttpClient Connect() {
    auto c = HttpClient::Connect(port_);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : HttpClient();
  }

  // Waits until every connection has been closed on the server's side.
  bool WaitNoConnections(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (server_->open_connections() != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  void TearDown() override {
    if (server_) server_->Shutdown(1s);
  }

  int port_ = 0;
  std::unique_ptr<Server> server_;
};

// Makes the listening socket on the loopback port fail as a broken listener
// does: its accept() now reports an error. False when no such socket is open
// in this process.
inline bool BreakListener(int port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) continue;
    if (sa.sin_family != AF_INET || ntohs(sa.sin_port) != port) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || !listening) continue;
    return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

// Answers with what the server made of the request.
inline void Echo(Request& r, ResponseWriter& w) {
  auto body = ReadAll(*r.body, 1 << 20);
  std::string out = "method=" + r.method + "\npath=" + r.path + "\nquery=" + r.raw_query +
                    "\ntarget=" + r.target + "\nremote=" + r.remote_addr +
                    "\nbody=" + (body ? *body : "ERROR " + body.error().Text()) + "\n";
  w.header().Set("Content-Type", "text/plain");
  w.Write(out);
}

inline std::string Hex(size_t n) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// The value of "key=" in an Echo body.
inline std::string Field(const std::string& echo, const std::string& key) {
  size_t at = echo.find(key + "=");
  if (at == std::string::npos) return "<missing>";
  at += key.size() + 1;
  return echo.substr(at, echo.find('\n', at) - at);
}

}  // namespace httpx::testing_util
