/*
 * Runs a program to its end and collects its output through a pipe. The parent reads until end of
 * file before it waits, so a program with much output cannot block on a full pipe.
 */
#include "desktop/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/sys.h"

extern char** environ;

namespace desktop {

base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv, size_t output_limit,
                                       bool quiet_stderr) {
  if (argv.empty()) return base::Fail("no command");
  int fds[2];
  if (!base::sys::Pipe(fds)) {
    return base::Fail(base::Error::Sys(std::string("pipe: ") + std::strerror(errno), errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (quiet_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held this write end, the read loop would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return base::Fail(base::Error::Sys(argv[0] + ": " + std::strerror(rc), rc));
  }

  CommandResult res;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With a limit of 4 and 10 bytes read, 4 are kept; after that room is 0 and reading goes on.
    size_t room = output_limit - std::min(output_limit, res.output.size());
    res.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A program killed by SIGTERM, signal 15, gives 143.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

}  // namespace desktop
