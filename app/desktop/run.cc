#include "desktop/run.h"

#include <signal.h>

#include <atomic>
#include <thread>

#include "core/base/log.h"
#include "core/chatsvr/core/app.h"
#include "desktop/autostart.h"
#include "desktop/menu_bar.h"
#include "desktop/open_url.h"
#include "desktop/startup_error.h"
#include "desktop/tray.h"

namespace desktop {

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

namespace {

// A context cancelled by SIGINT or SIGTERM, or when the hook is released.
class SignalContext {
 public:
  SignalContext() : c_(base::WithCancel(base::Context::Background())) {
    watcher_ = std::thread([this] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      timespec tick{0, 200 * 1000 * 1000};
      while (!released_) {
        if (sigtimedwait(&set, nullptr, &tick) > 0) break;
      }
      c_.cancel();
    });
  }
  ~SignalContext() { Release(); }
  void Release() {
    released_ = true;
    if (watcher_.joinable()) watcher_.join();
  }
  const base::Context& ctx() const { return c_.ctx; }

 private:
  base::ContextWithCancel c_;
  std::atomic<bool> released_{false};
  std::thread watcher_;
};

}  // namespace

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

  SignalContext sig;
  if (auto r = (*app)->Start(sig.ctx()); !r) {
    sig.Release();
    (void)(*app)->Close();
    if (tray) ShowStartupError(r.error(), port);
    return r;
  }
  if (tray) {
    RunMenuBar(*tray, sig.ctx(),
               {.url = (*app)->URL(), .open_browser = opt.open_browser, .open = OpenBrowser});
  } else {
    if (opt.open_browser) OpenBrowser((*app)->URL());
    sig.ctx().Wait();
  }
  sig.Release();
  (void)(*app)->Close();
  return {};
}

}  // namespace desktop
