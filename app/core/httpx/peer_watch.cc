/*
 * Runs one epoll thread that calls a callback when the peer of a registered socket closes, hangs
 * up or fails. Watch and Unwatch keep the callback map and the epoll set in step under mu_; Loop
 * takes a callback out of the map under the same lock and runs it after unlocking. Stop wakes the
 * thread through the stop fd.
 */
#include "core/httpx/peer_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace httpx::internal {

namespace {
// epoll data of the stop fd; connection ids start at 1.
constexpr uint64_t kStopId = 0;
}  // namespace

PeerWatch::PeerWatch() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStopId;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, stop_.fd(), &ev);
  }
}

PeerWatch::~PeerWatch() {
  Stop();
  if (epfd_ >= 0) ::close(epfd_);
}

void PeerWatch::Start() {
  if (epfd_ >= 0 && !thread_.joinable()) thread_ = std::thread([this] { Loop(); });
}

void PeerWatch::Stop() {
  stop_.Signal();
  // Joined before mu_ is taken: Loop may need that lock to finish its current event.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  watched_.clear();
}

void PeerWatch::Watch(uint64_t id, int fd, std::function<void()> on_gone) {
  if (epfd_ < 0) return;
  std::lock_guard lk(mu_);
  watched_[id] = std::move(on_gone);
  epoll_event ev{};
  // One report is enough; EPOLLONESHOT keeps a half-closed socket from
  // waking the thread over and over.
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
  ev.data.u64 = id;
  // If the descriptor cannot be added, no event would ever remove the entry.
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) watched_.erase(id);
}

void PeerWatch::Unwatch(uint64_t id, int fd) {
  if (epfd_ < 0) return;
  std::lock_guard lk(mu_);
  watched_.erase(id);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void PeerWatch::Loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epfd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kStopId) return;
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        auto it = watched_.find(id);
        if (it == watched_.end()) continue;
        fn = std::move(it->second);
        watched_.erase(it);
      }
      fn();
    }
  }
}

}  // namespace httpx::internal
