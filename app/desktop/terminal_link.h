// The link that admits a browser, shown to the person who started the
// program from a terminal. It carries the local token, so it goes to a
// terminal only: never to a file or a pipe, where a log would keep it.
#pragma once

#include <string_view>

namespace desktop {

// Writes "Open <url> in a browser to use tessiv." and a line end to fd when
// fd is a terminal; otherwise writes nothing. Returns whether it wrote.
bool ShowLinkOnTerminal(int fd, std::string_view url);

}  // namespace desktop
