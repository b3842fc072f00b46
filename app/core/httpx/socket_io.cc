/*
 * Opens listening sockets and does the blocking reads and writes on connected ones. OpenListener
 * turns a numeric host and port into a bound descriptor, or an error that carries the errno. Recv
 * waits in poll() on the connection and the wake descriptor together, so a deadline or a shut-down
 * can end it, and LingeringClose reuses it to drain the peer. Shutdown and Close share a mutex
 * around the descriptor, which is -1 once closed.
 */
#include "core/httpx/socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace httpx::internal {

using base::Clock;

namespace {

// Milliseconds for poll() until the deadline (-1 = none), rounded up so a
// wait never ends just before the deadline.
int PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 1.2 ms left this gives 2; rounding down would make Recv spin through zero timeouts near
  // the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace

ssize_t Socket::Recv(void* buf, size_t n, Clock::time_point deadline, int* err) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int timeout = PollTimeout(deadline);
    int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return -1;
    }
    // Checked before the data, so a signalled wake ends the read even when bytes are waiting.
    if (fds[1].revents != 0) {
      *err = ECANCELED;
      return -1;
    }
    if (r == 0) {
      // A timeout cut to INT32_MAX can run out before the deadline; then the wait starts again.
      if (Clock::now() >= deadline) {
        *err = ETIMEDOUT;
        return -1;
      }
      continue;
    }
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return got;
    // Readiness can vanish between poll() and recv(); waiting again keeps the same deadline.
    if (errno == EINTR || errno == EAGAIN) continue;
    *err = errno;
    return -1;
  }
}

bool Socket::Send(std::initializer_list<std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view p : parts) {
    // Empty parts are dropped, so a list of only empty parts sends nothing and returns true.
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    ssize_t sent = SendMsgNoSignal(fd_, &msg);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(sent);
    // After a short write, whole parts are skipped and the next is trimmed: with parts of 10 and
    // 20 bytes and 15 sent, the second starts 5 bytes in with 15 left.
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

void Socket::Shutdown() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::LingeringClose() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  // Bounded so that a peer that keeps its side open cannot hold the thread.
  constexpr size_t kMaxDrain = 1 << 20;
  // One deadline covers the whole loop, so a peer that trickles bytes cannot extend it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  char buf[8192];
  size_t drained = 0;
  // Tested before each read, so the total can pass the bound by at most 8191 bytes.
  while (drained < kMaxDrain) {
    int err = 0;
    ssize_t got = Recv(buf, sizeof buf, deadline, &err);
    if (got <= 0) break;
    drained += static_cast<size_t>(got);
  }
  Close();
}

void Socket::Close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a repeated Close() harmless, as when the destructor follows LingeringClose().
    fd_ = -1;
  }
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Result<Listener> OpenListener(const std::string& host, int port, const std::string& where) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::string bare = host;
  // "[::1]" becomes "::1", the form inet_pton() accepts.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  auto* in = reinterpret_cast<sockaddr_in*>(&sa);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (::inet_pton(AF_INET, bare.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, bare.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return base::Fail(where + ": not a numeric IP address");
  }
  // The casts above wrap, 65536 becoming 0, so this must reject the port before bind() uses it.
  if (port < 0 || port > 65535) return base::Fail(where + ": invalid port");

  int fd = OpenStreamSocket(sa.ss_family);
  if (fd < 0) {
    int err = errno;
    return base::Fail(base::Error::Sys(where + ": socket: " + ErrnoText(err), err));
  }
  // SO_REUSEADDR lets a restart bind over connections in TIME_WAIT; unlike
  // SO_REUSEPORT (never set) it does not let two listeners share the port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::Sys(where + ": bind: " + ErrnoText(err), err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::Sys(where + ": listen: " + ErrnoText(err), err));
  }
  // Port 0 lets the system choose, so the real port is read back from the socket.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  int bound_port = bound.ss_family == AF_INET6
                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The caller now owns fd; Listener does not close it.
  return Listener{fd, bound_port};
}

}  // namespace httpx::internal
