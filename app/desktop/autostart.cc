/*
 * Switches the log-in item on and off by writing or deleting a single file, a launch agent
 * property list or an XDG desktop entry. Both classes work alike: they derive the file's path from
 * the injected paths or the environment, Enabled looks whether that file exists, and Set removes
 * it or writes it anew with the path of the executable. Nothing is cached between calls, so the
 * file itself is the only record of the setting.
 */
#include "desktop/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "core/base/fs.h"

namespace desktop {
namespace {

// An injected home wins over the environment. An empty HOME counts as unset, since the item's path
// would otherwise start at the root directory.
base::Result<std::string> Home(const AutoStartPaths& p) {
  if (!p.home.empty()) return p.home;
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return base::Fail("$HOME is not defined");
  return std::string(h);
}

base::Result<std::string> Executable(const AutoStartPaths& p) {
  if (!p.executable.empty()) return p.executable;
#ifdef __APPLE__
  char buf[4096];
  uint32_t size = sizeof buf;
  // A nonzero result means that the path does not fit into buf.
  if (_NSGetExecutablePath(buf, &size) != 0) return base::Fail("executable path too long");
  char real[PATH_MAX];
  // The path from the loader may contain symbolic links or relative parts; realpath resolves them,
  // so the item holds an absolute path.
  if (realpath(buf, real) == nullptr) return base::Fail(base::Error::Sys(std::strerror(errno), errno));
  return std::string(real);
#else
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Fail(base::Error::Sys(std::string("readlink /proc/self/exe: ") + std::strerror(errno), errno));
  // readlink does not terminate the buffer, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
#endif
}

// Whether a file exists: missing is false without error.
base::Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a directory, so the item cannot exist either.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::Fail(base::Error::Sys("stat " + path + ": " + std::strerror(errno), errno));
}

base::Result<void> Remove(const std::string& path) {
  // A file that is already gone counts as removed, which lets Set(false) be repeated.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Fail(base::Error::Sys("remove " + path + ": " + std::strerror(errno), errno));
}

base::Result<void> WriteItem(const std::string& path, const std::string& content) {
  // Both path builders put a slash before the file name, so the search finds one.
  auto dir = path.substr(0, path.find_last_of('/'));
  if (auto r = base::fs::MkdirAll(dir, 0755); !r) return r;
  return base::fs::WriteFile(path, content, 0644);
}

// One argument of a desktop entry's Exec key: quoted when it holds anything
// but plain characters, with the quoting escapes, then the string-value
// escape of backslashes; "%" doubled (it starts field codes).
std::string ExecArg(const std::string& arg) {
  // An empty argument is not plain: without quotes it would vanish from the command line.
  bool plain = !arg.empty();
  for (char c : arg) {
    // The cast matters because isalnum is undefined for negative values, which bytes of non-ASCII
    // text can have as plain char.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:@", c) != nullptr)) {
      plain = false;
    }
  }
  std::string quoted;
  if (plain) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      // First layer: inside double quotes these four characters need a backslash. The path a$b
      // becomes "a\$b" with its quotes.
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  // Second layer, over the quoted text: "a\$b" becomes "a\\$b". A backslash in the path passes
  // both layers and ends up as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      // A raw line break would end the Exec line in the middle of the argument.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string XMLEscape(const std::string& s) {
  std::string out;
  // Unsigned, so that the bytes of multibyte UTF-8 characters, 0x80 and up, are not taken for
  // control characters by the test below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      // A raw carriage return would reach the reader as a newline, because XML parsers normalize
      // line ends.
      case '\r': out += "&#xD;"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\xEF\xBF\xBD";  // not representable in XML 1.0
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// The executable is an array element of its own, so spaces in it need no quoting, only XML
// escaping. RunAtLoad makes launchd start the program as soon as it loads the agent.
std::string LaunchAgentPlist(const std::string& executable) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n"
             "<dict>\n"
             "\t<key>Label</key>\n"
             "\t<string>") +
         kLaunchAgentLabel +
         "</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" +
         XMLEscape(executable) +
         "</string>\n"
         "\t\t<string>-no-open</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "</dict>\n"
         "</plist>\n";
}

// The option stays outside the quotes that ExecArg may add, so it remains a separate argument.
std::string DesktopEntry(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=tessiv\n"
         "Comment=Start tessiv at log-in\n"
         "Exec=" +
         ExecArg(executable) +
         " -no-open\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

base::Result<std::string> LaunchAgent::launchAgentPath() const {
  auto home = Home(paths_);
  if (!home) return base::Fail(home.error());
  return *home + "/Library/LaunchAgents/" + kLaunchAgentLabel + ".plist";
}

// Only existence counts: the content is not compared with the current executable.
base::Result<bool> LaunchAgent::Enabled() {
  auto path = launchAgentPath();
  if (!path) return base::Fail(path.error());
  return Exists(*path);
}

base::Result<void> LaunchAgent::Set(bool on) {
  auto path = launchAgentPath();
  if (!path) return base::Fail(path.error());
  // Switching off returns before the executable is looked up, so it works even when that lookup
  // would fail.
  if (!on) return Remove(*path);
  auto exe = Executable(paths_);
  if (!exe) return base::Fail(exe.error());
  return WriteItem(*path, LaunchAgentPlist(*exe));
}

// The injected folder comes first, then an absolute XDG_CONFIG_HOME, then .config in the home
// folder. Home is asked only in the last case, so a missing HOME does no harm when one of the
// others is set.
base::Result<std::string> XDGAutostart::entryPath() const {
  std::string config = paths_.config_home;
  if (config.empty()) {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    if (x != nullptr && x[0] == '/') config = x;  // only absolute paths count
  }
  if (config.empty()) {
    auto home = Home(paths_);
    if (!home) return base::Fail(home.error());
    config = *home + "/.config";
  }
  return config + "/autostart/tessiv.desktop";
}

base::Result<bool> XDGAutostart::Enabled() {
  auto path = entryPath();
  if (!path) return base::Fail(path.error());
  return Exists(*path);
}

// Switching on again rewrites the entry, which brings it up to date after the executable has
// moved.
base::Result<void> XDGAutostart::Set(bool on) {
  auto path = entryPath();
  if (!path) return base::Fail(path.error());
  if (!on) return Remove(*path);
  auto exe = Executable(paths_);
  if (!exe) return base::Fail(exe.error());
  return WriteItem(*path, DesktopEntry(*exe));
}

// The managers get empty paths, so each call looks up the environment and the executable afresh.
std::shared_ptr<chatsvr::AutoStart> autoStartManager() {
#ifdef __APPLE__
  return std::make_shared<LaunchAgent>();
#else
  return std::make_shared<XDGAutostart>();
#endif
}

}  // namespace desktop
