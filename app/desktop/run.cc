#include "desktop/run.h"

#include <unistd.h>

#include "core/base/log.h"
#include "core/base/signals.h"
#include "core/chatsvr/core/app.h"
#include "desktop/autostart.h"
#include "desktop/menu_bar.h"
#include "desktop/open_url.h"
#include "desktop/startup_error.h"
#include "desktop/terminal_link.h"
#include "desktop/tray.h"

namespace desktop {

void BlockTerminationSignals() { base::BlockTerminationSignals(); }

base::Result<void> Run(const RunOptions& opt) {
  // The menu bar needs a graphical session; without one the process serves
  // headless as with -serve (no icon, no dialogs) rather than failing.
  std::unique_ptr<Tray> tray;
  if (opt.menu_bar) {
    auto t = NewTray();
    if (t) {
      tray = std::move(*t);
    } else {
      base::Log("menu bar unavailable: " + t.error().Text() + "; serving without it");
    }
  }
  const int port = opt.port == 0 ? chatsvr::kDefaultPort : opt.port;

  chatsvr::Config cfg;
  cfg.DataDir = opt.data_dir;
  cfg.Port = opt.port;
  cfg.DeviceName = opt.device_name;
  cfg.AutoStart = autoStartManager();
  auto app = chatsvr::App::New(cfg);
  if (!app) {
    if (tray) ShowStartupError(app.error(), port);
    return base::Fail(app.error());
  }

  base::SignalContext sig;
  if (auto r = (*app)->Start(sig.ctx()); !r) {
    sig.Release();
    (void)(*app)->Close();
    if (tray) ShowStartupError(r.error(), port);
    return r;
  }
  // Started from a terminal: the link that admits a browser is shown there
  // (the log, which may go to a file, never holds it).
  ShowLinkOnTerminal(STDERR_FILENO, (*app)->URL());
  // Serving ends on a signal, the menu's quit entry, or when the server
  // stopped on its own (its listener failed): then the process has nothing
  // left to do and ends with that error.
  auto stop = base::WithCancel(sig.ctx());
  base::CancelRegistration failed = (*app)->failed().OnDone([c = stop.cancel] { c(); });
  if (tray) {
    RunMenuBar(*tray, stop.ctx,
               {.url = (*app)->URL(), .open_browser = opt.open_browser, .open = OpenBrowser});
  } else {
    if (opt.open_browser) OpenBrowser((*app)->URL());
    stop.ctx.Wait();
  }
  failed.Reset();
  sig.Release();
  std::optional<base::Error> failure = (*app)->failure();
  (void)(*app)->Close();
  if (failure) return base::Fail(*failure);
  return {};
}

}  // namespace desktop
