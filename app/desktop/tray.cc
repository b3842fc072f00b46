/*
 * Keeps the click counts and the quit flag that the event loop shares with waiting threads. One
 * mutex guards both, and the platform hooks run after it is released.
 */
#include "desktop/tray.h"

namespace desktop {

TrayItem* Tray::AddMenuItem(const std::string& title, const std::string& tooltip) {
  TrayItem* item;
  {
    std::lock_guard lk(mu_);
    items_.push_back(std::unique_ptr<TrayItem>(new TrayItem(title, tooltip)));
    item = items_.back().get();
  }
  addItem(item);
  return item;
}

void Tray::Quit() {
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    quit_ = true;
    cv_.notify_all();
  }
  quitLoop();
}

bool Tray::quitting() const {
  std::lock_guard lk(mu_);
  return quit_;
}

void Tray::clicked(TrayItem* item) {
  std::lock_guard lk(mu_);
  if (quit_) return;
  item->pending_++;
  // Wakes every waiter, because each may watch different items and a single wake-up could reach
  // the wrong one.
  cv_.notify_all();
}

TrayItem* Tray::WaitClick(std::span<TrayItem* const> items) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (quit_) return nullptr;
    for (TrayItem* item : items) {
      if (item->pending_ > 0) {
        item->pending_--;
        return item;
      }
    }
    cv_.wait(lk);
  }
}

}  // namespace desktop
