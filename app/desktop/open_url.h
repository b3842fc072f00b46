// Opening a URL in the user's browser through the desktop's own command:
// "open" on macOS, "xdg-open" elsewhere. The command is started and not
// waited for (a background thread reaps it).
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"

namespace desktop {

// The argument list that opens url on this platform.
std::vector<std::string> OpenCommand(const std::string& url);

// Starts a program with the arguments (no shell), without waiting for it.
base::Result<void> StartDetached(const std::vector<std::string>& argv);

// StartDetached(OpenCommand(url)).
base::Result<void> OpenURL(const std::string& url);

// The browser hand-off: OpenURL with a failure ignored (the user can click
// again).
void OpenBrowser(const std::string& url);

}  // namespace desktop
