/*
 * Raises the descriptor limit and names the system through calls shared by both platform builds.
 */
#include <limits.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <cctype>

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
  // A soft limit already at the target stays as it is, so this never lowers it.
  if (want == RLIM_INFINITY || want <= rl.rlim_cur) return;
  rl.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

const std::string& PlatformName() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const std::string name = [] {
    utsname u{};
    if (::uname(&u) != 0 || u.sysname[0] == '\0') return std::string("unknown");
    std::string n = u.sysname;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
  }();
  return name;
}

}  // namespace base::sys
