// The tray on Linux desktops: an application indicator (status-notifier
// item on the session bus, with its menu exported over D-Bus; the library
// falls back to an XEmbed status icon where no notifier host runs) and a
// GTK 3 menu. GTK is not thread-safe: everything but Quit runs on the
// thread that runs the loop.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/base/fs.h"
#include "desktop/tray.h"

namespace desktop {

namespace {

// True when the session bus has an address: the variable, or the socket
// that GLib looks for in the runtime folder.
bool sessionBusKnown() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  std::error_code ec;
  return std::filesystem::exists(std::string(g_get_user_runtime_dir()) + "/bus", ec);
}

class LinuxTray : public Tray {
 public:
  LinuxTray() = default;
  ~LinuxTray() override {
    if (!icon_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir_, ec);
    }
  }

  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    indicator_ = app_indicator_new("tessiv", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);  // ours as well as the indicator's
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    on_ready_ = std::move(on_ready);
    if (!quitting()) {
      ready_source_ = g_idle_add(&LinuxTray::readyCb, this);
      gtk_main();
      // Quit came before the loop got to the ready hook: it must not run now.
      if (ready_source_ != 0) g_source_remove(ready_source_);
    }
    // Hide the icon and drop the item from the bus before returning.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    // The status change must leave before the process does. (Only where a
    // session bus is known, so that asking for it launches none.)
    if (sessionBusKnown()) {
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
    }
    g_object_unref(indicator_);
    indicator_ = nullptr;
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (on_exit) on_exit();
  }

  void SetTemplateIcon(std::span<const unsigned char> png) override {
    // The indicator takes icons by name from a theme folder: the bytes go to
    // a private folder that lives as long as the tray. A new name per call
    // keeps hosts from showing a cached older image.
    if (icon_dir_.empty()) {
      std::string tmpl = std::string(g_get_user_runtime_dir()) + "/tessiv-tray-XXXXXX";
      if (mkdtemp(tmpl.data()) == nullptr) {
        tmpl = (std::filesystem::temp_directory_path() / "tessiv-tray-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) return;
      }
      icon_dir_ = tmpl;
    }
    std::string name = "tessiv-tray-" + std::to_string(++icon_serial_);
    std::string data(reinterpret_cast<const char*>(png.data()), png.size());
    if (!base::fs::WriteFile(icon_dir_ + "/" + name + ".png", data, 0600)) return;
    app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), tooltip_.c_str());
  }

  void SetTooltip(const std::string& text) override {
    // The notifier protocol's title is what hosts show on hover.
    tooltip_ = text;
    app_indicator_set_title(indicator_, text.c_str());
  }

  void AddSeparator() override {
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_widget_show(sep);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
  }

 protected:
  void addItem(TrayItem* item) override {
    GtkWidget* mi = gtk_menu_item_new_with_label(item->title().c_str());
    gtk_widget_set_tooltip_text(mi, item->tooltip().c_str());
    bindings_.push_back(std::make_unique<Binding>(Binding{this, item}));
    g_signal_connect(mi, "activate", G_CALLBACK(&LinuxTray::activateCb), bindings_.back().get());
    gtk_widget_show(mi);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
  }

  void quitLoop() override {
    // Any thread: the loop picks the request up on its own thread.
    g_idle_add(&LinuxTray::quitCb, nullptr);
  }

 private:
  struct Binding {
    LinuxTray* tray;
    TrayItem* item;
  };

  static gboolean readyCb(gpointer self) {
    auto* t = static_cast<LinuxTray*>(self);
    t->ready_source_ = 0;
    if (t->on_ready_) t->on_ready_();
    app_indicator_set_status(t->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return G_SOURCE_REMOVE;
  }
  static gboolean quitCb(gpointer) {
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  static void activateCb(GtkMenuItem*, gpointer data) {
    auto* b = static_cast<Binding*>(data);
    b->tray->clicked(b->item);
  }

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<void()> on_ready_;
  guint ready_source_ = 0;  // pending ready hook, 0 once it ran
  std::vector<std::unique_ptr<Binding>> bindings_;
  std::string icon_dir_;
  int icon_serial_ = 0;
  std::string tooltip_ = "tessiv";
};

}  // namespace

base::Result<std::unique_ptr<Tray>> NewTray() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return base::Fail("no graphical session (DISPLAY and WAYLAND_DISPLAY are not set)");
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Fail("cannot open the display");
  }
  return std::unique_ptr<Tray>(new LinuxTray());
}

}  // namespace desktop
