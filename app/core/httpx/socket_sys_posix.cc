// The portable POSIX forms of the platform calls of socket_io.h (macOS, and
// Linux when built with TESSIV_PORTABLE_POSIX).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/sys.h"
#include "core/httpx/socket_io.h"

namespace httpx::internal {

namespace {

// Close-on-exec, and (where the platform has it) no SIGPIPE on writes.
int Prepare(int fd) {
  if (fd < 0) return fd;
  if (!base::sys::SetCloexec(fd)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

}  // namespace

int OpenStreamSocket(int family) { return Prepare(::socket(family, SOCK_STREAM, 0)); }

int AcceptConn(int listen_fd, sockaddr* sa, socklen_t* len) {
  return Prepare(::accept(listen_fd, sa, len));
}

ssize_t SendMsgNoSignal(int fd, const msghdr* msg) {
#ifdef SO_NOSIGPIPE
  return ::sendmsg(fd, msg, 0);  // the socket carries SO_NOSIGPIPE
#else
  // Hold SIGPIPE back on this thread for the call and take away one that
  // the call itself raised, so no handler or default action sees it.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::sendmsg(fd, msg, 0);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      int sig = 0;
      sigwait(&pipe_set, &sig);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
#endif
}

WakeFd::WakeFd() {
  int fds[2];
  if (base::sys::Pipe(fds, /*nonblock=*/true)) {
    fd_ = fds[0];
    write_fd_ = fds[1];
  }
}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void WakeFd::Signal() {
  // One byte keeps the read end readable for good (nobody reads it); a full
  // pipe is as good.
  char one = 1;
  [[maybe_unused]] ssize_t r = ::write(write_fd_, &one, 1);
}

}  // namespace httpx::internal
