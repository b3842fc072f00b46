/*
 * Sends one line to a descriptor that proves to be a terminal, looping until the whole line is
 * out.
 */
#include "desktop/terminal_link.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace desktop {

bool ShowLinkOnTerminal(int fd, std::string_view url) {
  if (::isatty(fd) != 1) return false;
  std::string line = "Open " + std::string(url) + " in a browser to use tessiv.\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    // A signal that struck before any byte moved leaves rest unchanged, so the retry repeats
    // nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace desktop
