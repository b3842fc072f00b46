/*
 * Shows the tray menu and turns clicks into opened links. The tray runs on the calling thread
 * while a second thread waits for clicks; both the quit entry and the stop context end the loop
 * through Quit.
 */
#include "desktop/menu_bar.h"

#include <array>
#include <thread>

#include "desktop/tray_icon.h"

namespace desktop {

void RunMenuBar(Tray& tray, const base::Context& stop, const MenuBarOptions& opt) {
  // The signal watcher: the first of a signal and "退出" wins; Quit acts once.
  base::CancelRegistration watcher = stop.OnDone([&tray] { tray.Quit(); });
  std::thread clicks;

  auto ready = [&] {
    tray.SetTemplateIcon(TrayIcon());
    tray.SetTooltip("tessiv");
    TrayItem* open = tray.AddMenuItem("打开", "打开 tessiv");
    TrayItem* settings = tray.AddMenuItem("配置", "打开设置");
    tray.AddSeparator();
    TrayItem* quit = tray.AddMenuItem("退出", "退出 tessiv");

    // The item pointers are copied because they are locals of ready, which returns while this
    // thread runs on.
    clicks = std::thread([&tray, &opt, open, settings, quit] {
      const std::array<TrayItem*, 3> items = {open, settings, quit};
      while (TrayItem* item = tray.WaitClick(items)) {
        if (item == open) {
          opt.open(opt.url);
        } else if (item == settings) {
          opt.open(opt.url + "&settings=1");
        } else {
          break;
        }
      }
      tray.Quit();
    });
    if (opt.open_browser) opt.open(opt.url);
  };

  tray.Run(ready, [] {});
  watcher.Reset();
  // Not joinable if ready never ran.
  if (clicks.joinable()) clicks.join();
}

}  // namespace desktop
