// PeerWatch with poll(): readable plus a peeked read of 0 bytes is the
// peer's close. Sockets with unread bytes are left out of the read wait for a
// while (they would wake the thread at once) and peeked again later.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/sys.h"
#include "core/httpx/peer_watch.h"
#include "core/httpx/socket_io.h"

namespace httpx::internal {

namespace {
constexpr auto kRecheck = std::chrono::milliseconds(200);
}  // namespace

struct PeerWatch::Impl {
  struct Entry {
    int fd;
    std::function<void()> on_gone;
    base::Clock::time_point parked_until{};  // not read-waited before this
  };

  WakeFd stop;
  int change_r = -1, change_w = -1;  // wakes the loop when the set changes
  std::thread thread;
  std::mutex mu;
  std::map<uint64_t, Entry> watched;  // guarded by mu

  void Poke() {
    char one = 1;
    [[maybe_unused]] ssize_t r = ::write(change_w, &one, 1);
  }
  void Loop();
};

PeerWatch::PeerWatch() : impl_(std::make_unique<Impl>()) {
  int fds[2];
  if (base::sys::Pipe(fds, /*nonblock=*/true)) {
    impl_->change_r = fds[0];
    impl_->change_w = fds[1];
  }
}

PeerWatch::~PeerWatch() {
  Stop();
  if (impl_->change_r >= 0) ::close(impl_->change_r);
  if (impl_->change_w >= 0) ::close(impl_->change_w);
}

bool PeerWatch::ok() const { return impl_->change_r >= 0 && impl_->stop.fd() >= 0; }

void PeerWatch::Start() {
  if (ok() && !impl_->thread.joinable()) {
    impl_->thread = std::thread([im = impl_.get()] { im->Loop(); });
  }
}

void PeerWatch::Stop() {
  impl_->stop.Signal();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard lk(impl_->mu);
  impl_->watched.clear();
}

void PeerWatch::Watch(uint64_t id, int fd, std::function<void()> on_gone) {
  if (!ok()) return;
  {
    std::lock_guard lk(impl_->mu);
    impl_->watched[id] = Impl::Entry{fd, std::move(on_gone)};
  }
  impl_->Poke();
}

void PeerWatch::Unwatch(uint64_t id, int fd) {
  if (!ok()) return;
  {
    std::lock_guard lk(impl_->mu);
    impl_->watched.erase(id);
  }
  impl_->Poke();
}

void PeerWatch::Impl::Loop() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    fds.assign({{stop.fd(), POLLIN, 0}, {change_r, POLLIN, 0}});
    ids.assign(2, 0);
    int timeout = -1;
    const auto now = base::Clock::now();
    {
      std::lock_guard lk(mu);
      for (const auto& [id, e] : watched) {
        const bool parked = now < e.parked_until;
        // A hang-up or an error is reported even with no events asked for.
        fds.push_back({e.fd, static_cast<short>(parked ? 0 : POLLIN), 0});
        ids.push_back(id);
        if (parked) {
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(e.parked_until - now).count();
          timeout = timeout < 0 ? static_cast<int>(ms) : std::min(timeout, static_cast<int>(ms));
        }
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      char buf[64];
      while (::read(change_r, buf, sizeof buf) > 0) {
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        auto it = watched.find(ids[i]);
        // Unwatched meanwhile: its descriptor may already be closed or reused.
        if (it == watched.end() || it->second.fd != fds[i].fd) continue;
        bool gone = (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (!gone) {
          char b;
          ssize_t r = ::recv(fds[i].fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            gone = true;
          } else if (r > 0) {
            it->second.parked_until = base::Clock::now() + kRecheck;
          }
        }
        if (!gone) continue;
        fn = std::move(it->second.on_gone);
        watched.erase(it);
      }
      fn();
    }
  }
}

}  // namespace httpx::internal
