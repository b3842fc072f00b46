// PeerWatch with epoll: EPOLLRDHUP reports the peer's close without waking
// for incoming data.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "core/httpx/peer_watch.h"
#include "core/httpx/socket_io.h"

namespace httpx::internal {

namespace {
// epoll data of the stop fd; connection ids start at 1.
constexpr uint64_t kStopId = 0;
}  // namespace

struct PeerWatch::Impl {
  // Stays negative if epoll could not be set up; ok() is then false and Start, Watch and Unwatch
  // do nothing.
  int epfd = -1;
  WakeFd stop;
  std::thread thread;
  std::mutex mu;
  std::map<uint64_t, std::function<void()>> watched;  // guarded by mu

  void Loop();
};

PeerWatch::PeerWatch() : impl_(std::make_unique<Impl>()) {
  impl_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl_->epfd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStopId;
    ::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->stop.fd(), &ev);
  }
}

PeerWatch::~PeerWatch() {
  Stop();
  if (impl_->epfd >= 0) ::close(impl_->epfd);
}

bool PeerWatch::ok() const { return impl_->epfd >= 0; }

void PeerWatch::Start() {
  if (impl_->epfd >= 0 && !impl_->thread.joinable()) {
    // The thread borrows the Impl, which holds because the destructor joins it before impl_ is
    // freed.
    impl_->thread = std::thread([im = impl_.get()] { im->Loop(); });
  }
}

void PeerWatch::Stop() {
  impl_->stop.Signal();
  // Joining with mu held could deadlock, since Loop locks it for each event.
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard lk(impl_->mu);
  impl_->watched.clear();
}

void PeerWatch::Watch(uint64_t id, int fd, std::function<void()> on_gone) {
  if (impl_->epfd < 0) return;
  std::lock_guard lk(impl_->mu);
  // Stored before the descriptor is added, with mu held throughout, so an event that fires at once
  // still finds its callback.
  impl_->watched[id] = std::move(on_gone);
  epoll_event ev{};
  // One report is enough; EPOLLONESHOT keeps a half-closed socket from
  // waking the thread over and over.
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) impl_->watched.erase(id);
}

void PeerWatch::Unwatch(uint64_t id, int fd) {
  if (impl_->epfd < 0) return;
  std::lock_guard lk(impl_->mu);
  impl_->watched.erase(id);
  ::epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, fd, nullptr);
}

void PeerWatch::Impl::Loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epfd, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      // Ends at once; later events of the same batch get no callback.
      if (id == kStopId) return;
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        auto it = watched.find(id);
        // Unwatch may have run between epoll_wait returning and this lookup.
        if (it == watched.end()) continue;
        // Taking the callback out under the lock makes it run at most once, and calling it after
        // unlocking lets it use Watch or Unwatch itself.
        fn = std::move(it->second);
        watched.erase(it);
      }
      fn();
    }
  }
}

}  // namespace httpx::internal
