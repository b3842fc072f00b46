// Start-up failure reporting of the menu-bar mode: the process has no
// terminal that anyone looks at, so a failure of New or Start is written to
// standard error and shown in a modal dialog just before the process ends.
// A busy port gets a message that names the occupant (see port_owner.h) and
// says whether it is another copy of this program.
//
// The message builders and the dialog's argument lists are pure functions;
// ShowStartupError and showErrorDialog run programs and wait for them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "desktop/port_owner.h"

namespace desktop {

inline constexpr const char* kStartupErrorTitle = "tessiv 无法启动";

// The occupant as one phrase: label ("未知程序" when empty), then in
// full-width brackets the details "PID <id>" (positive id) and the path,
// joined by "，". Without details the label alone.
std::string describe(const Occupant& o, const std::string& label);

// The port-busy message for port: the first paragraph, the occupant line and
// advice (another copy / another known program / not found), then the
// underlying listen error of port_err (a port-in-use error) when it has one.
std::string buildPortBusyMessage(int port, const base::Error& port_err, const Occupant& o);

// whoIsOnPort(port) and buildPortBusyMessage.
std::string portBusyMessage(int port, const base::Error& port_err, const PortTools& tools = {});

// The osascript call that shows a critical alert with one button "好"; the
// title and the message are script arguments, never script text.
std::vector<std::string> osascriptAlertCommand(const std::string& title,
                                               const std::string& message);
// The zenity call that shows an error dialog with one button "好"; the
// message is shown as plain text (no markup).
std::vector<std::string> zenityErrorCommand(const std::string& title, const std::string& message);
// The dialog command of this platform: osascript on macOS, zenity elsewhere.
std::vector<std::string> errorDialogCommand(const std::string& title, const std::string& message);

// Shows a modal critical alert and waits until it is dismissed. When the
// dialog program cannot be run or fails, writes "<title>: <message>\n" to
// err instead.
void showErrorDialog(const std::string& title, const std::string& message, std::FILE* err = stderr);

// Writes "tessiv 无法启动：<message>\n" to err and shows the dialog. For a
// port-in-use error (also when wrapped) the message is the port-busy
// message for the error's port; for any other error its text. `port` is the
// port that was tried, used when the error does not carry one.
void ShowStartupError(const base::Error& error, int port, std::FILE* err = stderr);

}  // namespace desktop
