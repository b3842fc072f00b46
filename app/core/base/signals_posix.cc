// The watcher thread is the only one with SIGINT and SIGTERM unblocked, so
// the kernel delivers them to it; their handler writes the signal to a pipe
// that the thread polls beside a second pipe that releases it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "core/base/signals.h"
#include "core/base/sys.h"

namespace base {

namespace {

std::atomic<int> g_signal_write_fd{-1};

extern "C" void OnTerminationSignal(int sig) {
  int saved = errno;
  int fd = g_signal_write_fd.load();
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    [[maybe_unused]] ssize_t r = ::write(fd, &b, 1);
  }
  errno = saved;
}

void ClosePair(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

}  // namespace

struct SignalContext::Impl {
  int sig_pipe[2] = {-1, -1};
  int release_pipe[2] = {-1, -1};
  std::thread watcher;
  struct sigaction old_int {}, old_term {};
};

SignalContext::SignalContext() : c_(WithCancel(Context::Background())), impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  if (!sys::Pipe(im->sig_pipe, /*nonblock=*/true) || !sys::Pipe(im->release_pipe, true)) {
    ClosePair(im->sig_pipe);
    return;  // no watcher: only Release() ends the context
  }
  g_signal_write_fd = im->sig_pipe[1];
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &im->old_int);
  sigaction(SIGTERM, &sa, &im->old_term);

  im->watcher = std::thread([im, cancel = c_.cancel] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
      pollfd fds[2] = {{im->sig_pipe[0], POLLIN, 0}, {im->release_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;  // the handler ran on this thread
        break;
      }
      if (fds[0].revents != 0 || fds[1].revents != 0) break;
    }
    // From here on the signals wait, blocked, for the next watcher.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    cancel();
  });
}

SignalContext::~SignalContext() { Release(); }

void SignalContext::Release() {
  Impl* im = impl_.get();
  if (im->watcher.joinable()) {
    char one = 1;
    [[maybe_unused]] ssize_t r = ::write(im->release_pipe[1], &one, 1);
    im->watcher.join();
    sigaction(SIGINT, &im->old_int, nullptr);
    sigaction(SIGTERM, &im->old_term, nullptr);
    g_signal_write_fd = -1;
  }
  ClosePair(im->sig_pipe);
  ClosePair(im->release_pipe);
  c_.cancel();
}

}  // namespace base
