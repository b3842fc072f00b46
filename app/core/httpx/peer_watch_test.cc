// The watcher of departed clients, with real loopback connections.
#include "core/httpx/peer_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/httpx/socket_io.h"

namespace httpx::internal {
namespace {

using namespace std::chrono_literals;

// Both ends of one loopback connection; -1 marks an end that is not open.
struct Pair {
  int client = -1, server = -1;
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

Pair Connected(const Listener& l) {
  Pair p;
  p.client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(l.port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // The kernel completes the handshake through the listen queue, so one thread can connect first
  // and accept afterwards.
  EXPECT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  p.server = AcceptConn(l.fd, nullptr, nullptr);
  EXPECT_GE(p.server, 0);
  return p;
}

// Waits for exactly want; a counter that has already gone past it runs into the limit and gives
// false.
bool WaitFor(const std::atomic<int>& v, int want, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (v.load() != want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(PeerWatchTest, ReportsCloseResetAndNotDataOrUnwatched) {
  auto l = OpenListener("127.0.0.1", 0, "listen");
  ASSERT_TRUE(l);
  PeerWatch watch;
  ASSERT_TRUE(watch.ok());
  watch.Start();

  struct Case {
    std::string name;
    bool send_first;  // unread bytes arrive before anything else
    int how;          // 0 = stays, 1 = close, 2 = reset, 3 = unwatched, then closed
    bool reported;
  };
  const Case cases[] = {
      {"idle peer closes", false, 1, true},
      {"peer resets", false, 2, true},
      {"peer sends a pipelined request and stays", true, 0, false},
      {"unwatched before the close", false, 3, false},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Connected(*l);
    // Shared with the callback, which may still be running on the watcher thread when this round
    // ends.
    auto calls = std::make_shared<std::atomic<int>>(0);
    watch.Watch(id, p.server, [calls] { ++*calls; });
    if (c.send_first) {
      ASSERT_EQ(::send(p.client, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
    }
    if (c.how == 3) watch.Unwatch(id, p.server);
    if (c.how == 2) {
      // Lingering for zero seconds makes close send a reset instead of an orderly end.
      linger lg{1, 0};
      ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    if (c.how != 0) {
      ::close(p.client);
      // Keeps the destructor from closing the same number again, which might belong to another
      // socket by then.
      p.client = -1;
    }
    if (c.reported) {
      EXPECT_TRUE(WaitFor(*calls, 1, 2s));
    } else {
      // A missing report can only be shown by waiting; 300 ms also spans one 200 ms recheck of the
      // poll-based watcher.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(calls->load(), 0);
    }
    // Gives a wrong second call time to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(calls->load(), 1);  // once at most
    if (c.how != 3) watch.Unwatch(id, p.server);
    // A new id each round keeps a late event from matching the next connection.
    ++id;
  }
  // The data was never read by the watcher.
  Pair p = Connected(*l);
  ASSERT_EQ(::send(p.client, "abc", 3, 0), 3);
  watch.Watch(id, p.server, [] {});
  std::this_thread::sleep_for(100ms);
  watch.Unwatch(id, p.server);
  char buf[8] = {};
  // All three bytes must still be there after the watch.
  EXPECT_EQ(::recv(p.server, buf, sizeof buf, 0), 3);
  watch.Stop();
  ::close(l->fd);
}

}  // namespace
}  // namespace httpx::internal
