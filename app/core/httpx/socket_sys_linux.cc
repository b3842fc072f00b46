// The Linux forms of the platform calls of socket_io.h.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "core/httpx/socket_io.h"

namespace httpx::internal {

int OpenStreamSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int AcceptConn(int listen_fd, sockaddr* sa, socklen_t* len) {
  return ::accept4(listen_fd, sa, len, SOCK_CLOEXEC);
}

ssize_t SendMsgNoSignal(int fd, const msghdr* msg) { return ::sendmsg(fd, msg, MSG_NOSIGNAL); }

WakeFd::WakeFd() {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  write_fd_ = fd_;
}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::Signal() {
  uint64_t one = 1;
  // The counter only has to become non-zero; a full counter is as good.
  [[maybe_unused]] ssize_t r = ::write(write_fd_, &one, sizeof one);
}

}  // namespace httpx::internal
