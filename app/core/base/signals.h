// Termination signals: SIGINT and SIGTERM are blocked in every thread and
// taken by one watcher thread, which turns them into a cancelled context.
//
// Two implementations: signals_linux.cc waits with sigtimedwait;
// signals_posix.cc (macOS, or Linux with TESSIV_PORTABLE_POSIX) lets only the
// watcher thread take the signals, through a handler that writes to a pipe
// the thread polls.
#pragma once

#include <memory>

#include "core/base/context.h"

namespace base {

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts
// later) so that only a SignalContext's watcher receives them; ignores
// SIGPIPE. Call in main before any other thread exists.
void BlockTerminationSignals();

// A context cancelled by SIGINT or SIGTERM, or when the hook is released.
// At most one exists at a time. Signals that arrive while none exists stay
// pending (blocked) until the next one takes them.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();  // Release()
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Ends the watcher thread and cancels the context. Idempotent.
  void Release();
  const Context& ctx() const { return c_.ctx; }

 private:
  struct Impl;
  ContextWithCancel c_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
