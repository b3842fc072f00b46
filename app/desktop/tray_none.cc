// Builds without a menu-bar facility: the process always serves headless.
#include "desktop/tray.h"

namespace desktop {

base::Result<std::unique_ptr<Tray>> NewTray() {
  return base::Fail("this build has no menu-bar facility");
}

}  // namespace desktop
