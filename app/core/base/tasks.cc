/*
 * Tracks tasks by a count rather than by thread handles, since the default starter detaches its
 * threads. GoWith raises running_ under mu_, the task body lowers it through finished(), and
 * waiters sleep on cv_ until it is zero. closed_ shares that mutex, so a start is either refused
 * or already counted when CancelAndWait begins to wait.
 */
#include "core/base/tasks.h"

#include <system_error>
#include <thread>

namespace base {

TaskGroup::TaskGroup(const Context& parent, StartThread start)
    : ctx_(WithCancel(parent)), start_(std::move(start)) {
  if (!start_) {
    start_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  }
}

TaskGroup::~TaskGroup() { CancelAndWait(); }

Result<void> TaskGroup::Go(std::function<void(const Context&)> fn) {
  return GoWith(ctx_.ctx, std::move(fn));
}

void TaskGroup::finished() {
  std::lock_guard lk(mu_);
  // Notifies under the lock, so a waiting destructor cannot go on to destroy cv_ during the call.
  if (--running_ == 0) cv_.notify_all();
}

Result<void> TaskGroup::GoWith(const Context& ctx, std::function<void(const Context&)> fn) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(Error("task group closed", ErrorKind::kCanceled));
    // Counted before the thread exists, so a CancelAndWait that starts now
    // waits for this task too.
    ++running_;
  }
  // The task's context ends with the group and with ctx.
  auto task_ctx = WithCancel(ctx_.ctx);
  try {
    start_([this, task_ctx, ctx, fn = std::move(fn)] {
      {
        auto link = ctx.OnDone([c = task_ctx.cancel] { c(); });
        fn(task_ctx.ctx);
      }
      task_ctx.cancel();
      finished();
    });
  } catch (const std::system_error& e) {
    task_ctx.cancel();
    // The body never ran, so its count is undone here; otherwise CancelAndWait would wait forever.
    finished();
    return Fail(Error(std::string("cannot start a thread: ") + e.code().message()));
  }
  return {};
}

void TaskGroup::CancelAndWait() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  ctx_.cancel();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

bool TaskGroup::WaitIdle(Clock::duration timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return running_ == 0; });
}

int TaskGroup::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace base
