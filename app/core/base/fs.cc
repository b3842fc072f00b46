/*
 * Wraps POSIX file calls so that a failure comes back as an error with the operation, the path and
 * the errno. Reads and writes loop over partial transfers and retry when a signal interrupts them.
 */
#include "core/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base::fs {

namespace {
Error SysErr(const std::string& op, const std::string& path, int err) {
  return Error::Sys(op + " " + path + ": " + std::strerror(err), err);
}
}  // namespace

Result<void> MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysErr("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents come first: for "/a/b" this makes "/a", and the slash at position 0 ends the
    // recursion.
    if (auto r = MkdirAll(dir.substr(0, slash), mode); !r) return r;
  }
  // EEXIST is accepted because another process may have made the directory since the stat, and for
  // "a/b/" the recursion has just made it.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysErr("mkdir", dir, errno));
  return {};
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  Result<void> res;
  // open applies mode only to a new file, and the umask narrows it; this sets it exactly in both
  // cases.
  if (::fchmod(fd, mode) != 0) res = Fail(SysErr("chmod", path, errno));
  size_t off = 0;
  while (res && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      res = Fail(SysErr("write", path, errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && res) res = Fail(SysErr("close", path, errno));
  return res;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(SysErr("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace base::fs
