// The process body: builds the application, starts it, and serves until the
// process is signalled (SIGINT, SIGTERM).
#pragma once

#include <string>

#include "core/base/error.h"

namespace desktop {

struct RunOptions {
  std::string data_dir;
  int port = 0;
  std::string device_name;
  bool open_browser = true;  // open the admission link at start
  bool menu_bar = true;      // show the menu-bar shell (headless when false)
};

// Returns the start-up error, or nothing after a signal ended the process.
// Call BlockTerminationSignals() first, before any thread exists.
base::Result<void> Run(const RunOptions& opt);

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts
// later) so that a signal watcher can receive them synchronously; ignores
// SIGPIPE.
void BlockTerminationSignals();

}  // namespace desktop
