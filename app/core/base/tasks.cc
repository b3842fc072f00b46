#include "core/base/tasks.h"

#include <thread>

namespace base {

TaskGroup::TaskGroup(const Context& parent) : ctx_(WithCancel(parent)) {}

TaskGroup::~TaskGroup() { CancelAndWait(); }

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  return GoWith(ctx_.ctx, std::move(fn));
}

bool TaskGroup::GoWith(const Context& ctx, std::function<void(const Context&)> fn) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    ++running_;
  }
  // The task's context ends with the group and with ctx.
  auto task_ctx = WithCancel(ctx_.ctx);
  std::thread([this, task_ctx, ctx, fn = std::move(fn)] {
    {
      auto link = ctx.OnDone([c = task_ctx.cancel] { c(); });
      fn(task_ctx.ctx);
    }
    task_ctx.cancel();
    std::lock_guard lk(mu_);
    if (--running_ == 0) cv_.notify_all();
  }).detach();
  return true;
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
