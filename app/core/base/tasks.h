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
#include "core/base/error.h"

namespace base {

class TaskGroup {
 public:
  // Runs body on a new thread, or throws std::system_error when no thread
  // can be made (the default does exactly what std::thread does). Tests
  // swap in one that fails.
  using StartThread = std::function<void(std::function<void()> body)>;

  explicit TaskGroup(const Context& parent = Context::Background(), StartThread start = {});
  ~TaskGroup();  // CancelAndWait()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread. Fails (and does not run fn) once the group
  // has been cancelled (kCanceled, "task group closed"), or when the thread
  // cannot be made ("cannot start a thread: <reason>"); a failed start
  // leaves nothing counted, so CancelAndWait does not wait for it.
  Result<void> Go(std::function<void(const Context&)> fn);
  // Like Go, with the task's context derived from ctx as well as the group.
  Result<void> GoWith(const Context& ctx, std::function<void(const Context&)> fn);

  // Cancels every task and waits for all of them to return.
  void CancelAndWait();
  // Waits for all tasks without cancelling them, up to timeout; true if idle.
  bool WaitIdle(Clock::duration timeout);

  const Context& context() const { return ctx_.ctx; }
  int running() const;

 private:
  void finished();

  ContextWithCancel ctx_;
  StartThread start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace base
