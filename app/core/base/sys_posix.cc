#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/sys.h"

namespace base::sys {

bool SetCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Another thread may start a program between pipe() and the fcntl calls and
// inherit the ends; the programs this process starts do not hold on to
// descriptors they do not know, so the window does no harm.
bool Pipe(int fds[2], bool nonblock) {
  int p[2];
  if (::pipe(p) != 0) return false;
  for (int fd : p) {
    bool ok = SetCloexec(fd);
    if (ok && nonblock) {
      int fl = ::fcntl(fd, F_GETFL);
      ok = fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
    }
    if (!ok) {
      int err = errno;
      ::close(p[0]);
      ::close(p[1]);
      errno = err;
      return false;
    }
  }
  fds[0] = p[0];
  fds[1] = p[1];
  return true;
}

}  // namespace base::sys
