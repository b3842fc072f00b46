// SyncProcess: the tessiv-sync binary as a child process for tests and
// benchmarks: its data directory initialised with a password, serving on a
// loopback port of the system's choosing, its log in a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/base/error.h"

namespace testsupport {

class SyncProcess {
 public:
  SyncProcess() = default;
  ~SyncProcess();  // Kill(SIGKILL) when still running
  SyncProcess(const SyncProcess&) = delete;
  SyncProcess& operator=(const SyncProcess&) = delete;

  // Runs `binary -init -password-file ...` for dataDir (once per directory).
  static base::Result<void> Init(const std::string& binary, const std::string& dataDir,
                                 const std::string& password);
  // Starts `binary -data dataDir -listen 127.0.0.1:<port> extra...` (port 0
  // unless extra gives -listen) and waits up to 20 s for its "listening on"
  // line; returns the base URL it printed.
  base::Result<std::string> Start(const std::string& binary, const std::string& dataDir,
                                  const std::vector<std::string>& extra = {}, int port = 0);
  // Sends sig and waits for the process to end; returns its wait status.
  int Kill(int sig);
  // Runs binary with args to its end; returns the exit status and fills
  // *log with what it wrote to standard error.
  static int Run(const std::string& binary, const std::vector<std::string>& args, std::string* log);

  pid_t pid() const { return pid_; }
  const std::string& base_url() const { return url_; }
  int port() const { return port_; }
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string url_, log_path_;
  int port_ = 0;
};

}  // namespace testsupport
