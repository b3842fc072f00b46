// tessiv: the entry point. Parses the flags and runs the process body.
#include "core/httpx/client.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/base/sys.h"
#include "core/chatsvr/archive/backups.h"
#include "desktop/run.h"
#include "osx/flags.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  osx::ParseResult parsed = osx::ParseFlags(args);
  // Help (0) and a bad command line (2) both end here, before any data is touched.
  if (parsed.exit_code >= 0) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_code;
  }
  // A restore is a whole run of its own: it returns before signals are blocked or the app starts,
  // so -port, -serve and -no-open have no effect on it.
  if (!parsed.flags.restore.empty()) {
    std::string data = parsed.flags.data;
    if (data.empty()) {
      const char* home = std::getenv("HOME");
      // An empty HOME would turn the default below into "/.tessiv/app", at the root of the disk.
      if (home == nullptr || *home == '\0') {
        std::fputs("restore: $HOME is not defined; give -data\n", stderr);
        return 1;
      }
      data = std::string(home) + "/.tessiv/app";
    }
    if (auto r = chatsvr::RestoreBackup(parsed.flags.restore, data); !r) {
      std::fputs((r.error().Text() + "\n").c_str(), stderr);
      return 1;
    }
    std::fputs(("restored " + parsed.flags.restore + " into " + data + "\n").c_str(), stderr);
    return 0;
  }
  // Before any other thread exists.
  desktop::BlockTerminationSignals();
  // Every idle browser connection holds a descriptor.
  base::sys::RaiseOpenFileLimit();
  httpx::InitClientLibrary();

  desktop::RunOptions opt;
  opt.data_dir = parsed.flags.data;
  opt.port = parsed.flags.port;
  // The flags switch things off and the options switch them on, so with no flags both the browser
  // and the menu bar are wanted.
  opt.open_browser = !parsed.flags.no_open;
  opt.menu_bar = !parsed.flags.serve;
  auto r = desktop::Run(opt);
  if (!r) {
    base::Log(r.error().Text());
    return 1;
  }
  return 0;
}
