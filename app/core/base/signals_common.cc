/*
 * Prepares signal handling: the mask is per thread and inherited, while ignoring SIGPIPE holds
 * process-wide.
 */
#include <signal.h>

#include "core/base/signals.h"

namespace base {

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace base
