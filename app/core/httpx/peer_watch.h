// PeerWatch: one thread that notices when the client of a running request
// goes away (private to httpx).
//
// While a handler runs, its connection is registered here. The thread waits
// for the peer's close, a hang-up or an error and calls the registered
// callback once, within milliseconds, whether or not the handler is writing
// at that moment. Incoming data (pipelined bytes, an unread body) never
// counts as a close.
//
// Two implementations: peer_watch_linux.cc waits with epoll for EPOLLRDHUP;
// peer_watch_posix.cc (macOS, or Linux with TESSIV_PORTABLE_POSIX) polls for
// readability and peeks: a read of 0 bytes is the close. A connection whose
// unread bytes are waiting is checked again every 200 ms instead; its close
// is seen once those bytes are read, or by a hang-up or error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace httpx::internal {

class PeerWatch {
 public:
  PeerWatch();
  ~PeerWatch();  // Stop()
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // False when the watcher could not be set up (nothing is ever reported).
  bool ok() const;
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
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpx::internal
