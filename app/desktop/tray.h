// Tray: the desktop's menu-bar (status-bar) icon with its menu.
//
// The facility owns an event loop that must run on the main thread. Run()
// starts it, calls the ready hook from the loop once the icon can be set up,
// and returns after Quit(), calling the exit hook last. The icon, tooltip,
// items and separators are set up from the loop's thread (in the ready hook).
//
// Each menu item has its own queue of clicks: the loop's thread pushes a
// click when the user picks the item, and any other thread takes clicks off
// with WaitClick(), which waits on several items at once. Quit() may be
// called from any thread, any number of times; only the first call acts: it
// ends the loop and closes every click queue, so waiters return nullptr.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace desktop {

class Tray;

// A menu entry. Owned by its tray and valid as long as the tray is.
class TrayItem {
 public:
  const std::string& title() const { return title_; }
  const std::string& tooltip() const { return tooltip_; }

 private:
  friend class Tray;
  TrayItem(std::string title, std::string tooltip)
      : title_(std::move(title)), tooltip_(std::move(tooltip)) {}
  std::string title_;
  std::string tooltip_;
  int pending_ = 0;  // queued clicks; guarded by the tray's mutex
};

class Tray {
 public:
  virtual ~Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the event loop on the calling thread until Quit(); on_ready runs on
  // the loop once it is ready, on_exit after the loop has ended. Returns at
  // once (after on_exit) when Quit() came first.
  virtual void Run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  // The icon from PNG bytes, as a template image (tinted by the desktop).
  virtual void SetTemplateIcon(std::span<const unsigned char> png) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Appends an item; its clicks arrive on its own queue.
  TrayItem* AddMenuItem(const std::string& title, const std::string& tooltip);
  virtual void AddSeparator() = 0;
  // Ends the loop and closes the click queues; only the first call acts.
  void Quit();

  // Waits for a click on one of items and takes it off that item's queue
  // (earlier items first when several have clicks); nullptr once the tray has
  // quit. Any thread.
  TrayItem* WaitClick(std::span<TrayItem* const> items);
  bool quitting() const;

 protected:
  Tray() = default;
  // Called by the event loop when the user picked item.
  void clicked(TrayItem* item);
  // The platform's part of AddMenuItem: show the entry; clicks go to clicked().
  virtual void addItem(TrayItem* item) = 0;
  // The platform's part of Quit: make Run's loop return (from any thread).
  virtual void quitLoop() = 0;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<TrayItem>> items_;
  bool quit_ = false;
};

// The tray of this desktop: an indicator on the status-notifier bus (GTK 3)
// on Linux, the status bar on macOS. Call on the main thread. Fails when
// there is no graphical session (Linux: neither DISPLAY nor WAYLAND_DISPLAY
// is set, or GTK cannot open the display).
base::Result<std::unique_ptr<Tray>> NewTray();

}  // namespace desktop
