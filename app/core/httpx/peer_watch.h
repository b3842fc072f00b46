// PeerWatch: one thread that notices when the client of a running request
// goes away (private to httpx).
//
// While a handler runs, its connection is registered here. The thread waits
// with epoll for the peer's close (EPOLLRDHUP), a hang-up or an error — never
// for incoming data, so pipelined bytes or an unread body do not wake it —
// and calls the registered callback once, within milliseconds, whether or
// not the handler is writing at that moment.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/httpx/socket_io.h"

namespace httpx::internal {

class PeerWatch {
 public:
  PeerWatch();
  ~PeerWatch();  // Stop()
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  bool ok() const { return epfd_ >= 0; }
  void Start();
  // Ends the thread; registrations are dropped without callbacks.
  void Stop();

  // Watches fd under the id (unique for the server's lifetime) until Unwatch.
  // on_gone runs at most once, on the watcher thread, outside any lock; it
  // may still be running while Unwatch returns, so it must own (not borrow)
  // what it touches.
  void Watch(uint64_t id, int fd, std::function<void()> on_gone);
  void Unwatch(uint64_t id, int fd);

 private:
  void Loop();

  int epfd_ = -1;
  WakeFd stop_;
  std::thread thread_;
  std::mutex mu_;
  std::map<uint64_t, std::function<void()>> watched_;
};

}  // namespace httpx::internal
