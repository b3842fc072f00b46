#include "core/httpx/socket_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace httpx::internal {

using base::Clock;

WakeFd::WakeFd() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::Signal() {
  uint64_t one = 1;
  // The counter only has to become non-zero; a full counter is as good.
  [[maybe_unused]] ssize_t r = ::write(fd_, &one, sizeof one);
}

namespace {

// Milliseconds for poll() until the deadline (-1 = none), rounded up so a
// wait never ends just before the deadline.
int PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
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
    if (fds[1].revents != 0) {
      *err = ECANCELED;
      return -1;
    }
    if (r == 0) {
      if (Clock::now() >= deadline) {
        *err = ETIMEDOUT;
        return -1;
      }
      continue;
    }
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return got;
    if (errno == EINTR || errno == EAGAIN) continue;
    *err = errno;
    return -1;
  }
}

bool Socket::Send(std::initializer_list<std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view p : parts) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(sent);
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
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  char buf[8192];
  size_t drained = 0;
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
    fd_ = -1;
  }
}

}  // namespace httpx::internal
