/*
 * Builds the platform's opener command line, spawns it directly through PATH, and leaves a
 * detached thread to collect the exit status.
 */
#include "desktop/open_url.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace desktop {

std::vector<std::string> OpenCommand(const std::string& url) {
#ifdef __APPLE__
  return {"open", url};
#else
  return {"xdg-open", url};
#endif
}

base::Result<void> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("no command");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns the error number instead of setting errno, so rc feeds strerror.
  if (rc != 0) return base::Fail(base::Error::Sys(argv[0] + ": " + std::strerror(rc), rc));
  // Without waitpid the finished child would stay a zombie while this process runs. pid is
  // captured by value because the function returns first.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

base::Result<void> OpenURL(const std::string& url) { return StartDetached(OpenCommand(url)); }

void OpenBrowser(const std::string& url) { (void)OpenURL(url); }

}  // namespace desktop
