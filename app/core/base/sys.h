// Descriptor calls that differ by platform: sys_linux.cc uses the Linux
// forms (pipe2), sys_posix.cc the portable ones (pipe and fcntl, as on
// macOS; also built on Linux with TESSIV_PORTABLE_POSIX).
#pragma once

#include <string>

namespace base::sys {

// Makes a pipe whose two ends are close-on-exec (and non-blocking when asked).
// False with errno set on failure; fds is then untouched.
bool Pipe(int fds[2], bool nonblock = false);

// Sets close-on-exec on fd. False with errno set on failure.
bool SetCloexec(int fd);

}  // namespace base::sys

namespace base::sys {

// Raises this process's soft limit of open descriptors to its hard limit
// (capped where the platform caps it), so that many idle connections fit.
// Best effort: nothing changes when the platform refuses.
void RaiseOpenFileLimit();

}  // namespace base::sys

namespace base::sys {

// The operating system's name as devices report it to the sync service:
// uname's system name in lower case ("linux", "darwin"); "unknown" when
// uname fails.
const std::string& PlatformName();

}  // namespace base::sys
