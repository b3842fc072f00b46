// The menu-bar loop of the process body: the tray icon with the entries
// "打开" (open the web client), "配置" (open it on its settings panel), a
// separator and "退出" (quit). Every entry opens the admission link of the
// local server, so the user never types the address or the token.
#pragma once

#include <functional>
#include <string>

#include "core/base/context.h"
#include "desktop/tray.h"

namespace desktop {

struct MenuBarOptions {
  std::string url;           // the admission link, App::URL()
  bool open_browser = true;  // open url once the icon is shown
  // Opens a link in the browser; started and not waited for.
  std::function<void(const std::string&)> open;
};

// Runs tray on the calling thread (the main thread) until "退出" is clicked
// or stop ends (a signal); then the click loop has ended too. The ready hook
// sets the icon and the tooltip "tessiv", adds the entries and starts the
// click loop.
void RunMenuBar(Tray& tray, const base::Context& stop, const MenuBarOptions& opt);

}  // namespace desktop
