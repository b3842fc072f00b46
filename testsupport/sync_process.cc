/*
 * Runs a server binary as a child process and learns its address by polling the log file that
 * receives its standard error. Init must succeed on a data directory before Start can serve it.
 * Start leaves the child's pid for Kill and the destructor, and pid_ holds one child, so a running
 * one needs Kill before the next Start.
 */
#include "testsupport/sync_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

pid_t Spawn(const std::string& binary, const std::vector<std::string>& args, const std::string& errPath) {
  std::vector<std::string> all = {binary};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers refer to the strings in all, which must stay alive and unchanged until
  // posix_spawn returns.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Append mode keeps the output of earlier runs, which Start skips by its size.
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

SyncProcess::~SyncProcess() {
  if (pid_ > 0) Kill(SIGKILL);
}

int SyncProcess::Run(const std::string& binary, const std::vector<std::string>& args, std::string* log) {
  char tmpl[] = "/tmp/tessiv-sync-run-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  pid_t pid = Spawn(binary, args, tmpl);
  // Stays -1 when nothing was spawned; Init's WIFEXITED test then counts it as a failure.
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  if (log) *log = Slurp(tmpl);
  unlink(tmpl);
  return status;
}

base::Result<void> SyncProcess::Init(const std::string& binary, const std::string& dataDir,
                                     const std::string& password) {
  const std::string pwFile = dataDir + ".password";
  {
    // The inner scope closes the stream, so the password is on disk before the child reads it.
    std::ofstream f(pwFile);
    f << password << "\n";
  }
  std::string log;
  int st = Run(binary, {"-init", "-data", dataDir, "-password-file", pwFile}, &log);
  unlink(pwFile.c_str());
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return base::Fail("tessiv-sync -init failed: " + log);
  return {};
}

base::Result<std::string> SyncProcess::Start(const std::string& binary, const std::string& dataDir,
                                             const std::vector<std::string>& extra, int port) {
  log_path_ = dataDir + ".log";
  // After a restart on the same directory the log still holds the old listening line; searching
  // only past this offset avoids returning a stale address.
  const auto startAt = Slurp(log_path_).size();
  std::vector<std::string> args = {"-data", dataDir};
  bool hasListen = false;
  for (const auto& a : extra) hasListen |= a == "-listen";
  if (!hasListen) {
    args.push_back("-listen");
    args.push_back("127.0.0.1:" + std::to_string(port));
  }
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = Spawn(binary, args, log_path_);
  if (pid_ <= 0) return base::Fail("cannot start " + binary);
  const std::string marker = "tessiv-sync listening on ";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::string text = Slurp(log_path_).substr(startAt);
    if (auto i = text.find(marker); i != std::string::npos) {
      auto end = text.find('\n', i);
      if (end != std::string::npos) {
        url_ = text.substr(i + marker.size(), end - i - marker.size());
        port_ = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
        return url_;
      }
    }
    int st;
    // This wait also reaps the child, so pid_ is reset to keep Kill from signalling a pid that is
    // no longer ours.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Fail("tessiv-sync ended at start: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill(SIGKILL);
  return base::Fail("tessiv-sync did not start in time: " + log());
}

int SyncProcess::Kill(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int st = -1;
  // Blocks without a limit, so sig must be one that ends the child.
  waitpid(pid_, &st, 0);
  pid_ = -1;
  return st;
}

std::string SyncProcess::log() const { return Slurp(log_path_); }

}  // namespace testsupport
