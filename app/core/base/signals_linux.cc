// The watcher waits for the blocked signals with sigtimedwait, waking every
// 200 ms to see whether it was released.
#include <signal.h>

#include <atomic>
#include <thread>

#include "core/base/signals.h"

namespace base {

struct SignalContext::Impl {
  std::atomic<bool> released{false};
  std::thread watcher;
};

SignalContext::SignalContext() : c_(WithCancel(Context::Background())), impl_(std::make_unique<Impl>()) {
  impl_->watcher = std::thread([im = impl_.get(), cancel = c_.cancel] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    timespec tick{0, 200 * 1000 * 1000};
    while (!im->released) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) break;
    }
    cancel();
  });
}

SignalContext::~SignalContext() { Release(); }

void SignalContext::Release() {
  impl_->released = true;
  if (impl_->watcher.joinable()) impl_->watcher.join();
  c_.cancel();
}

}  // namespace base
