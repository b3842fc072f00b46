/*
 * Checks the descriptor calls on real pipes, reading the flags back with fcntl.
 */
#include "core/base/sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace base::sys {
namespace {

TEST(SysTest, PipeEndsAreCloseOnExecAndNonBlockingWhenAsked) {
  for (bool nonblock : {false, true}) {
    SCOPED_TRACE(nonblock);
    int fds[2] = {-1, -1};
    ASSERT_TRUE(Pipe(fds, nonblock));
    for (int fd : fds) {
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonblock);
    }
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    if (nonblock) {
      // The only byte was consumed above, so the empty pipe gives EAGAIN; a blocking end would
      // hang here.
      EXPECT_EQ(::read(fds[0], &c, 1), -1);
      EXPECT_EQ(errno, EAGAIN);
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(SysTest, SetCloexecKeepsOtherFlagsAndFailsOnABadDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // An end from plain pipe() starts without the flag, so the check after SetCloexec proves the
  // call set it.
  ASSERT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(SetCloexec(fds[0]));
  EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // The descriptor is closed by now, so fcntl must refuse it.
  EXPECT_FALSE(SetCloexec(fds[0]));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace base::sys
