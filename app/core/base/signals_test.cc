#include "core/base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// As in the program: blocked before any thread exists, so that no thread
// but the watcher ever takes them.
const bool kBlocked = [] {
  BlockTerminationSignals();
  return true;
}();

TEST(SignalsTest, EachTerminationSignalCancelsTheContext) {
  ASSERT_TRUE(kBlocked);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    SignalContext s;
    EXPECT_FALSE(s.ctx().WaitFor(50ms));
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(s.ctx().WaitFor(5s));
  }
}

TEST(SignalsTest, ReleaseCancelsAndASignalWithoutWatcherWaitsForTheNext) {
  {
    SignalContext s;
    s.Release();
    EXPECT_TRUE(s.ctx().Done());
    s.Release();  // idempotent
  }
  // Nobody watches: the signal stays pending instead of ending the process.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  std::this_thread::sleep_for(50ms);
  SignalContext next;
  EXPECT_TRUE(next.ctx().WaitFor(5s));
}

TEST(SignalsTest, WritingToAClosedPipeDoesNotEndTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace base
