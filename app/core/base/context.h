// Cancellation contexts: a tree of cancellation scopes with optional
// deadlines. A Context is a cheap, copyable handle; cancelling a context
// cancels all of its children. Every outgoing call, background task and
// request takes one.
//
// Thread safety: every operation may be called from any thread. Callbacks
// registered with OnDone run exactly once, on the thread that cancels (or on
// the deadline timer thread), outside the context's lock, just after the
// context is marked done: a waiter may see Done() before they have run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/error.h"

namespace base {

namespace internal {
struct ContextState;
}

using Clock = std::chrono::steady_clock;

// Handle returned by OnDone; destroying or Reset()ing it unregisters the
// callback. After Reset() returns the callback is not running and will not
// run (unless it is the calling thread that is running it).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<internal::ContextState> st, uint64_t id)
      : st_(std::move(st)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<internal::ContextState> st_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();
  // Same as Background().
  Context() : Context(Background()) {}

  // True once cancelled or past its deadline.
  bool Done() const;
  // Canceled() or DeadlineExceeded() once Done(); a generic empty error before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until Done() or the timeout elapses; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until Done().
  void Wait() const;
  // Runs fn once when the context ends (at once, on this thread, if it already
  // has). Keep the registration alive as long as fn may run.
  [[nodiscard]] CancelRegistration OnDone(std::function<void()> fn) const;

  const std::shared_ptr<internal::ContextState>& state() const { return st_; }

 private:
  friend class CancelFunc;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<internal::ContextState> st) : st_(std::move(st)) {}
  std::shared_ptr<internal::ContextState> st_;
};

// Cancels the context it was made with; copyable, idempotent.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<internal::ContextState> st) : st_(std::move(st)) {}
  void operator()() const;
  explicit operator bool() const { return st_ != nullptr; }

 private:
  std::shared_ptr<internal::ContextState> st_;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextWithCancel WithCancel(const Context& parent);
ContextWithCancel WithDeadline(const Context& parent, Clock::time_point deadline);
ContextWithCancel WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace base
