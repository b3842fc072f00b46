// The menu-bar icon: a 64x64 grey-and-alpha PNG (black speech bubble on
// transparency) drawn by tray_icon.py, which also writes tray_icon.cc. The
// same bytes serve as the template image and as the regular image.
#pragma once

#include <span>

namespace desktop {

std::span<const unsigned char> TrayIcon();

}  // namespace desktop
