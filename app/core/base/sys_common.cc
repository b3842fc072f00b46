#include <limits.h>
#include <sys/resource.h>

#include "core/base/sys.h"

namespace base::sys {

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = rl.rlim_max;
#ifdef OPEN_MAX
  // macOS refuses a soft limit above OPEN_MAX, whatever the hard limit says.
  if (want == RLIM_INFINITY || want > OPEN_MAX) want = OPEN_MAX;
#endif
  if (want == RLIM_INFINITY || want <= rl.rlim_cur) return;
  rl.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace base::sys
