// Blocking socket I/O for the server: the listener and the connections'
// sockets (private to httpx).
//
// A Socket belongs to the connection thread that serves it: only that thread
// reads, writes and closes it. Other threads (the server during shut-down)
// may call Shutdown() at any time to make blocked reads and writes return;
// the mutex keeps that from racing with Close(), so a shut-down never reaches
// a file descriptor number that was already reused.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"

namespace httpx::internal {

// strerror text starting in lower case ("address already in use").
std::string ErrnoText(int err);

struct Listener {
  int fd;    // listening, close-on-exec
  int port;  // the port actually bound
};
// Binds and listens on a numeric IPv4 or IPv6 host (brackets allowed).
// SO_REUSEADDR only, never SO_REUSEPORT. Errors read `where` + ": bind: " +
// ErrnoText and record the errno.
base::Result<Listener> OpenListener(const std::string& host, int port, const std::string& where);

// The calls that differ by platform (socket_sys_linux.cc uses the Linux
// forms, socket_sys_posix.cc the portable ones, as on macOS).

// A new stream socket of the family, close-on-exec. -1 with errno on failure.
int OpenStreamSocket(int family);
// Accepts one connection: close-on-exec, and writes to it never raise
// SIGPIPE. -1 with errno on failure.
int AcceptConn(int listen_fd, sockaddr* sa, socklen_t* len);
// sendmsg() that reports a closed peer as EPIPE instead of raising SIGPIPE.
ssize_t SendMsgNoSignal(int fd, const msghdr* msg);

// A descriptor that, once signalled, stays readable for good: every poll()
// that includes it returns at once from then on (an eventfd on Linux, a pipe
// elsewhere).
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  void Signal();
  // The end to poll for POLLIN.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int write_fd_ = -1;  // the same as fd_ for an eventfd
};

class Socket {
 public:
  // Takes ownership of fd. wake_fd (not owned) interrupts reads when signalled.
  Socket(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  // Waits until data arrives, the deadline passes or the wake fd is
  // signalled, then reads once. Returns the byte count (0 = the peer closed
  // its side) or -1 with *err set: ETIMEDOUT, ECANCELED (woken), or errno.
  ssize_t Recv(void* buf, size_t n, base::Clock::time_point deadline, int* err);

  // Sends all parts in order (one gathered write where possible). False when
  // the connection failed; never raises SIGPIPE.
  bool Send(std::initializer_list<std::string_view> parts);

  // Thread-safe: ends blocked reads and writes on the socket.
  void Shutdown();
  // Ends the sending side and reads away what the peer still sends (up to a
  // bound, until its close, a short time or the wake fd), so that closing
  // does not reset a response the peer has not read yet; then closes.
  void LingeringClose();
  void Close();

 private:
  std::mutex mu_;  // guards fd_ against Shutdown() from other threads
  int fd_;
  const int wake_fd_;
};

}  // namespace httpx::internal
