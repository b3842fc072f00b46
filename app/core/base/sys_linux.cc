/*
 * Makes pipes with pipe2, so no program started concurrently can inherit an end before its flags
 * are set.
 */
#include <fcntl.h>
#include <unistd.h>

#include "core/base/sys.h"

namespace base::sys {

bool Pipe(int fds[2], bool nonblock) {
  return ::pipe2(fds, O_CLOEXEC | (nonblock ? O_NONBLOCK : 0)) == 0;
}

bool SetCloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

}  // namespace base::sys
