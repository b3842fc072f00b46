/*
 * Tests how cancellation and deadlines spread through a context tree, and how a task group starts,
 * ends and refuses tasks. Callbacks and tasks report through counters and flags, atomic where
 * another thread may write them. Cancels made by the test thread run their callbacks before
 * returning and can be checked at once, while deadline callbacks run on the timer thread and have
 * to be polled for.
 */
#include "core/base/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "core/base/tasks.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndCallbacksOnce) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  auto grandchild = WithTimeout(child.ctx, 1h);
  std::atomic<int> calls{0};
  auto reg = grandchild.ctx.OnDone([&] { calls++; });
  EXPECT_FALSE(grandchild.ctx.Done());
  parent.cancel();
  parent.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(grandchild.ctx.Done());
  EXPECT_EQ(grandchild.ctx.Err().Text(), "context canceled");
  EXPECT_TRUE(grandchild.ctx.Err().Is(ErrorKind::kCanceled));
  // The second cancel must not run the callback again.
  EXPECT_EQ(calls.load(), 1);
  // A callback registered after the end runs at once.
  auto late = grandchild.ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, CancellingAChildLeavesTheParentAlone) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  child.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_FALSE(parent.ctx.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineFiresCallbacksAndInheritsDownward) {
  auto parent = WithTimeout(Context::Background(), 50ms);
  auto child = WithTimeout(parent.ctx, 1h);  // the earlier parent deadline wins
  ASSERT_TRUE(child.ctx.Deadline().has_value());
  // Both contexts should hold the parent's time point, so the one-hour request must not push the
  // child's deadline later.
  EXPECT_LE(*child.ctx.Deadline(), *parent.ctx.Deadline());
  std::atomic<bool> fired{false};
  auto reg = child.ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(child.ctx.WaitFor(5s));
  // Callbacks run on the timer thread right after the context is marked done.
  for (int i = 0; i < 500 && !fired.load(); i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load());
  EXPECT_EQ(child.ctx.Err().Text(), "deadline exceeded");
  EXPECT_TRUE(parent.ctx.Err().Is(ErrorKind::kDeadlineExceeded));
  auto expired = WithDeadline(Context::Background(), Clock::now() - 1s);
  // A deadline already past is handled while the context is being made, so no waiting is needed.
  EXPECT_TRUE(expired.ctx.Done());
}

TEST(ContextTest, ResetRegistrationStopsTheCallback) {
  auto c = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  {
    // The registration dies at the end of this block, which removes the callback before the
    // cancel.
    auto reg = c.ctx.OnDone([&] { calls++; });
  }
  c.cancel();
  EXPECT_EQ(calls.load(), 0);
}

TEST(TaskGroupTest, CancelAndWaitEndsEveryTask) {
  std::atomic<int> finished{0};
  TaskGroup g;
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(g.Go([&](const Context& ctx) {
      ctx.Wait();
      finished++;
    }));
  }
  // Each task blocks until its context ends, so none can have finished when the count is read.
  EXPECT_EQ(g.running(), 5);
  g.CancelAndWait();
  EXPECT_EQ(finished.load(), 5);
  EXPECT_FALSE(g.Go([](const Context&) {}));
}

TEST(TaskGroupTest, AThreadThatCannotStartIsNotWaitedFor) {
  std::atomic<bool> refuse{true};
  TaskGroup g(Context::Background(), [&](std::function<void()> body) {
    // Stands in for a system that is out of threads: the starter throws before the task body has
    // run, and Go must return that as an error.
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  });
  bool ran = false;
  auto r = g.Go([&](const Context&) { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("cannot start a thread: "));
  EXPECT_EQ(g.running(), 0);
  EXPECT_FALSE(ran);
  // The group still works, and closing it does not wait for the failed task.
  refuse = false;
  std::atomic<bool> other{false};
  ASSERT_TRUE(g.Go([&](const Context& ctx) {
    ctx.Wait();
    other = true;
  }));
  g.CancelAndWait();
  EXPECT_TRUE(other.load());
  // Once closed, the group refuses with the cancelled kind, which sets this apart from a failed
  // thread start.
  EXPECT_EQ(g.Go([](const Context&) {}).error().kind(), ErrorKind::kCanceled);
}

TEST(TaskGroupTest, TaskContextEndsWithEitherParent) {
  TaskGroup g;
  auto req = WithCancel(Context::Background());
  std::atomic<bool> ended{false};
  g.GoWith(req.ctx, [&](const Context& ctx) {
    ctx.Wait();
    ended = true;
  });
  // Only the request is cancelled, not the group, so the task can end only if its context follows
  // the request's too.
  req.cancel();
  EXPECT_TRUE(g.WaitIdle(5s));
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace base
