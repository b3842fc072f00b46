// The process body: builds the application, starts it, and serves until the
// process is signalled (SIGINT, SIGTERM) or, in menu-bar mode, until the
// menu's quit entry is picked. In menu-bar mode a start-up failure is also
// shown in a dialog; without a graphical session the menu-bar mode falls back
// to serving headless (a note on the log says so).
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

// Returns the start-up error, the error that stopped the server while
// serving ("http server: ..."; the caller logs it and ends the process with
// status 1), or nothing after a signal (or the quit entry) ended the process. Call on the main thread, after
// BlockTerminationSignals() and before any other thread exists.
base::Result<void> Run(const RunOptions& opt);

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts
// later) so that a signal watcher can receive them synchronously; ignores
// SIGPIPE.
void BlockTerminationSignals();

}  // namespace desktop
