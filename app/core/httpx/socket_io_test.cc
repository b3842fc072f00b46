// The server's socket layer with plain sockets on loopback.
#include "core/httpx/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace httpx::internal {
namespace {

using namespace std::chrono_literals;

// A connected pair: the client end (plain socket) and the accepted end.
struct Pair {
  int client = -1;
  int server = -1;
  // Closes only the ends still held here. A test that gives an end to another owner, or closes it
  // itself, must set the field back to -1 or the descriptor is closed twice.
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

class SocketIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port; listener_.port then holds the real number, which
    // Connect dials.
    auto l = OpenListener("127.0.0.1", 0, "listen");
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = *l;
  }
  void TearDown() override { ::close(listener_.fd); }

  // Needs no second thread: the kernel completes the loopback handshake from the listen queue, so
  // connect returns before AcceptConn runs.
  void Connect(Pair& p) {
    p.client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(listener_.port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    p.server = AcceptConn(listener_.fd, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(p.server, 0) << ErrnoText(errno);
  }

  Listener listener_{};
};

TEST_F(SocketIOTest, ListenerAndAcceptedSocketsAreCloseOnExecAndPortsAreExclusive) {
  EXPECT_GT(listener_.port, 0);
  EXPECT_NE(::fcntl(listener_.fd, F_GETFD) & FD_CLOEXEC, 0);
  Pair p;
  Connect(p);
  EXPECT_NE(::fcntl(p.server, F_GETFD) & FD_CLOEXEC, 0);

  // listener_ still holds this port, so the bind step must fail. The caller's label "listen tcp"
  // leads the error text.
  auto again = OpenListener("127.0.0.1", listener_.port, "listen tcp");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sys_errno(), EADDRINUSE);
  EXPECT_NE(again.error().Text().find("listen tcp: bind: address already in use"), std::string::npos)
      << again.error().Text();
  EXPECT_FALSE(OpenListener("localhost", 0, "listen"));  // numeric addresses only
}

TEST_F(SocketIOTest, RecvEndsOnDataDeadlineWakeAndClose) {
  Pair p;
  Connect(p);
  // Declared before s so that it is destroyed after it; s is given this descriptor to watch.
  WakeFd wake;
  ASSERT_GE(wake.fd(), 0);
  Socket s(p.server, wake.fd());
  p.server = -1;  // owned by s
  char buf[16];
  int err = 0;

  ASSERT_EQ(::send(p.client, "hi", 2, 0), 2);
  EXPECT_EQ(s.Recv(buf, sizeof buf, base::Clock::time_point::max(), &err), 2);

  auto t0 = base::Clock::now();
  // The two bytes sent above are already taken, so only the deadline can end this wait.
  EXPECT_EQ(s.Recv(buf, sizeof buf, t0 + 100ms, &err), -1);
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_GE(base::Clock::now() - t0, 100ms);

  // The pause makes it likely that Recv is already blocked when the signal comes. The result is
  // the same if it comes first, since the wake descriptor stays readable.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    wake.Signal();
  });
  EXPECT_EQ(s.Recv(buf, sizeof buf, base::Clock::time_point::max(), &err), -1);
  later.join();
  EXPECT_EQ(err, ECANCELED);
  // Signalled stays signalled.
  EXPECT_EQ(s.Recv(buf, sizeof buf, base::Clock::time_point::max(), &err), -1);
  EXPECT_EQ(err, ECANCELED);
}

TEST_F(SocketIOTest, SendGathersPartsAndFailsQuietlyOnADepartedPeer) {
  // The default action of SIGPIPE would end this test binary.
  struct sigaction dfl {}, old {};
  // Forces the default action even if the process inherited an ignored SIGPIPE, which would hide a
  // signal raised by Send.
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  Pair p;
  Connect(p);
  Socket s(p.server, -1);
  p.server = -1;
  const std::string big(1 << 20, 'x');
  // Drains while Send runs, because 1 MiB may not fit in the socket buffers and Send could then
  // wait forever.
  std::thread reader([&] {
    std::string got;
    char buf[65536];
    // The 3 counts "ab" and "c", giving 1048579 bytes in total; the empty part adds none.
    while (got.size() < big.size() + 3) {
      ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "ab" + big + "c");
  });
  EXPECT_TRUE(s.Send({"ab", "", big, "c"}));
  reader.join();

  ::close(p.client);
  p.client = -1;
  bool ok = true;
  // Later writes fail once the peer's reset has arrived; 50 rounds of 10 ms allow it about half a
  // second.
  for (int i = 0; i < 50 && ok; ++i) {  // the first write may still be taken
    ok = s.Send({big});
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(ok);
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace httpx::internal
