// Log-in auto start: the per-user log-in item that starts the program with
// -no-open when the user logs in. On macOS a launch agent property list in
// ~/Library/LaunchAgents; elsewhere an XDG autostart desktop entry in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart). Nothing is
// loaded at once: the item takes effect at the next log-in.
//
// Both writers are portable code so that both can be tested anywhere; the
// home folder, configuration folder and executable path are injectable.
#pragma once

#include <memory>
#include <string>

#include "core/chatsvr/core/app.h"

namespace desktop {

inline constexpr const char* kLaunchAgentLabel = "com.orbelle.tessiv";

// Text escaped for XML character data (&, <, >, quotes; other control
// characters as character references).
std::string XMLEscape(const std::string& s);
// The launch agent property list that runs `executable` with -no-open.
std::string LaunchAgentPlist(const std::string& executable);
// The XDG autostart desktop entry that runs `executable` with -no-open.
std::string DesktopEntry(const std::string& executable);

// Where things are; empty fields are found from the process (HOME,
// XDG_CONFIG_HOME, the running executable).
struct AutoStartPaths {
  std::string home;
  std::string config_home;
  std::string executable;
};

// macOS: ~/Library/LaunchAgents/com.orbelle.tessiv.plist (folder 0755, file 0644).
class LaunchAgent : public chatsvr::AutoStart {
 public:
  explicit LaunchAgent(AutoStartPaths paths = {}) : paths_(std::move(paths)) {}
  base::Result<std::string> launchAgentPath() const;
  base::Result<bool> Enabled() override;
  base::Result<void> Set(bool on) override;

 private:
  AutoStartPaths paths_;
};

// Linux and other XDG desktops: <config>/autostart/tessiv.desktop.
class XDGAutostart : public chatsvr::AutoStart {
 public:
  explicit XDGAutostart(AutoStartPaths paths = {}) : paths_(std::move(paths)) {}
  base::Result<std::string> entryPath() const;
  base::Result<bool> Enabled() override;
  base::Result<void> Set(bool on) override;

 private:
  AutoStartPaths paths_;
};

// The facility of this platform.
std::shared_ptr<chatsvr::AutoStart> autoStartManager();

}  // namespace desktop
