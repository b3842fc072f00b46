// TaskGroup: background tasks that are started and not awaited by their
// starter, but that the owner can cancel and wait for as a group.
//
// Each task runs on its own thread under a child of the group's context.
// CancelAndWait() cancels that context and waits until every task has
// returned, so the owner (App) can then free what the tasks used. Tasks must
// react to their context's end in bounded time.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/base/context.h"

namespace base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();  // CancelAndWait()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread. Returns false (and does not run fn) once the
  // group has been cancelled.
  bool Go(std::function<void(const Context&)> fn);
  // Like Go, with the task's context derived from ctx as well as the group.
  bool GoWith(const Context& ctx, std::function<void(const Context&)> fn);

  // Cancels every task and waits for all of them to return.
  void CancelAndWait();
  // Waits for all tasks without cancelling them, up to timeout; true if idle.
  bool WaitIdle(Clock::duration timeout);

  const Context& context() const { return ctx_.ctx; }
  int running() const;

 private:
  ContextWithCancel ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace base
