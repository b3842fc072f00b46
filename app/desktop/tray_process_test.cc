// The real program in menu-bar mode on a virtual X server (Xvfb), with a
// private session bus (dbus-daemon) on which this test plays the
// status-notifier watcher: the program's indicator registers there, and the
// test reads its properties and menu and clicks entries over D-Bus, exactly
// as a desktop panel would. Browser and dialog programs are fakes on PATH
// that record their arguments.
//
// Tests that need Xvfb or dbus-daemon are skipped (with the reason) when the
// programs are not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/fs.h"
#include "desktop/command.h"
#include "desktop/startup_error.h"
#include "desktop/tray_icon.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The full path of a program found on PATH, or "".
std::string which(const std::string& name) {
  // Tries each PATH entry in turn: "/a:/b" with the name "x" tests "/a/x", then "/b/x". An unset
  // PATH acts as one empty entry, which leaves the bare name and so the current folder.
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  size_t at = 0;
  // The test is <= so that an empty last entry still gets its turn; at then becomes size + 1 and
  // ends the loop.
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path p = std::filesystem::path(dirs.substr(at, end - at)) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
    at = end + 1;
  }
  return "";
}

// The environment of this process with some variables replaced or removed
// (an empty value removes the variable).
std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    // Drops each variable named in changes, even one that gets a new value below, so that no name
    // ends up in the list twice.
    if (!changes.contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  for (const auto& [k, v] : changes) {
    if (!v.empty()) env.push_back(k + "=" + v);
  }
  return env;
}

// A started program; killed when still running at the end.
struct Proc {
  // Stays -1 while there is no child to wait for or kill.
  pid_t pid = -1;
  std::string err_path;
  std::string Stderr() const { return base::fs::ReadFile(err_path).value_or(""); }
  // The exit status, -1 on time-out.
  int Wait(std::chrono::milliseconds limit = 30s) {
    // Polls every 10 ms, as waitpid has no time limit of its own. Death by a signal is reported as
    // 128 plus its number, so SIGTERM (15) gives 143. After a time-out pid is kept, and end() can
    // still kill the child.
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        // The child is reaped and the system may reuse its number, so the destructor must not
        // signal it any more.
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  Proc() = default;
  // The source is left with -1, so each child has one owner and the moved-from object's destructor
  // kills nothing.
  Proc(Proc&& o) noexcept : pid(std::exchange(o.pid, -1)), err_path(std::move(o.err_path)) {}
  Proc& operator=(Proc&& o) noexcept {
    // Ends the child held so far; once pid is overwritten, nothing could stop or reap it.
    end();
    pid = std::exchange(o.pid, -1);
    err_path = std::move(o.err_path);
    return *this;
  }
  ~Proc() { end(); }
  // SIGTERM first (Xvfb then removes its lock and socket), SIGKILL when
  // that is not enough.
  void end() {
    // kill() takes 0 and negative numbers as groups of processes, and -1 as every process it may
    // signal, so they must not get past here.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // A negative result means that the 3 seconds ran out with pid still set; the blocking waitpid
    // then reaps the killed child, leaving no zombie.
    if (Wait(3s) < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

// Starts argv with env; standard error goes to err_path (or /dev/null), and
// with line_fd the write end of a pipe is the child's descriptor 3, whose
// first line is returned in *line (waiting up to 10 s).
Proc Spawn(std::vector<std::string> argv, const std::vector<std::string>& env,
           const std::string& err_path, std::string* line = nullptr) {
  Proc p;
  p.err_path = err_path;
  int fds[2] = {-1, -1};
  if (line != nullptr) {
    // Close-on-exec keeps both ends out of other children, where a copy of the write end would
    // hold back the end of file. The dup2 below gives this child a descriptor 3 without that flag.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.empty() ? "/dev/null" : err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (line != nullptr) posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  std::vector<char*> args, envp;
  // The arrays only point into argv and env, which both outlive the spawn call; each must end with
  // a null pointer.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] has to be a path, such as which() returns. EXPECT
  // is used because ASSERT cannot return from a function with a result.
  EXPECT_EQ(posix_spawn(&p.pid, args[0], &fa, nullptr, args.data(), envp.data()), 0) << argv[0];
  posix_spawn_file_actions_destroy(&fa);
  if (line != nullptr) {
    // While the parent held this end, a child that exits early would cause no end of file, and the
    // loop would run its full 10 seconds.
    close(fds[1]);
    auto until = Clock::now() + 10s;
    while (line->find('\n') == std::string::npos && Clock::now() < until) {
      pollfd pf{fds[0], POLLIN, 0};
      // Waits in slices of 100 ms, so that the deadline is checked even when the child writes
      // nothing.
      if (poll(&pf, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line->append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Cuts the line end and whatever follows it: "99\n" becomes "99". Without a line end, the text
    // received so far is returned as it is.
    if (size_t nl = line->find('\n'); nl != std::string::npos) line->resize(nl);
  }
  return p;
}

// The status-notifier watcher of a desktop panel, on the test's bus: it
// records every item that registers. Its connection runs on a thread of its
// own; the test makes synchronous calls on the same connection.
class FakeWatcher {
 public:
  struct Item {
    std::string bus_name;
    std::string path;
  };

  // Blocks until the thread has connected, registered its object and asked for the watcher's name,
  // or has failed. Only after a true result may conn() be used for calls.
  bool Start(const std::string& address) {
    thread_ = std::thread([this, address] { loop(address); });
    std::unique_lock lk(mu_);
    // The predicate also covers a thread that finished its set-up before this wait began; its
    // notification alone would be lost.
    cv_.wait_for(lk, 10s, [&] { return state_ != 0; });
    return state_ == 1;
  }
  ~FakeWatcher() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    // The thread works on this object's members, so it must end before they are destroyed.
    if (thread_.joinable()) thread_.join();
  }
  // Returns the first item that registered and leaves it in the list, so a later call gives the
  // same one. A limit of 0 ms just looks at what is there now.
  std::optional<Item> WaitItem(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }
  // Every NewStatus signal of the item so far.
  std::vector<std::string> Statuses() {
    std::lock_guard lk(mu_);
    return statuses_;
  }
  // Written by the watcher's thread before it publishes state_, so it can be read without the lock
  // once Start() has returned true.
  GDBusConnection* conn() const { return conn_; }

 private:
  // GDBus checks incoming calls against this description before it runs onCall or onGet, which is
  // why they can unpack their arguments without testing the types.
  static constexpr const char* kXML =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  void loop(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers calls and signals to the context that is the thread's default when they are
    // registered. With a context of its own, this thread keeps serving the program while the
    // test's thread is blocked in a synchronous call.
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    bool ok = conn_ != nullptr;
    if (ok) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
      static const GDBusInterfaceVTable vtable = {
          &FakeWatcher::onCall, &FakeWatcher::onGet, nullptr, {}};
      // The object is in place before the name is requested, so a program that sees the name also
      // finds the object. The registration keeps its own reference to the interface description,
      // and info can be released.
      ok = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0],
                                             &vtable, this, nullptr, nullptr) != 0;
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = ok && r != nullptr;
      if (r != nullptr) g_variant_unref(r);
      // The null sender and path accept the signal from any item. Subscribing before Start()
      // returns means that an item of a program started later has no status change missed.
      g_dbus_connection_signal_subscribe(conn_, nullptr, "org.kde.StatusNotifierItem", "NewStatus",
                                         nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                         &FakeWatcher::onStatus, this, nullptr);
    }
    if (err != nullptr) g_error_free(err);
    loop_ = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lk(mu_);
      // Published last, after conn_ and loop_ are set, so that a thread woken by it can use both.
      state_ = ok ? 1 : 2;
      cv_.notify_all();
    }
    if (ok) g_main_loop_run(loop_);
    // Reached when the destructor quits the loop, or at once after a failed start. The connection
    // is closed on its own thread, and the context is popped before its last reference goes.
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self) {
    auto* w = static_cast<FakeWatcher*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      std::lock_guard lk(w->mu_);
      // The argument is the item's object path (or a bus name, then the
      // path is the protocol's default).
      std::string a = arg;
      // From sender ":1.5", the argument "/a/b" gives {":1.5", "/a/b"}; the argument "org.x" gives
      // {"org.x", "/StatusNotifierItem"}.
      w->items_.push_back(a.starts_with("/") ? Item{sender, a} : Item{a, "/StatusNotifierItem"});
      w->cv_.notify_all();
    }
    // Neither method returns anything, so an empty reply fits both. A host's registration is
    // answered too, though not recorded; without an answer the caller would wait for its time-out.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* prop, GError**, gpointer self) {
    std::string p = prop;
    // Claims that a panel is present, so that the indicator library stays on D-Bus and does not
    // fall back to an XEmbed icon.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // The one property left is the list of items, which is reported as empty whatever has
    // registered.
    return g_variant_new_strv(nullptr, 0);
  }
  static void onStatus(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer self) {
    auto* w = static_cast<FakeWatcher*>(self);
    const gchar* status = nullptr;
    // "&s" lends a pointer into params; push_back copies the text, so it stays valid after the
    // signal is freed.
    g_variant_get(params, "(&s)", &status);
    std::lock_guard lk(w->mu_);
    w->statuses_.push_back(status);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  // Guards state_, items_ and statuses_, which the watcher's thread writes and the test's thread
  // reads.
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;  // 1 ready, 2 failed
  std::vector<Item> items_;
  std::vector<std::string> statuses_;
};

// One menu entry as exported over D-Bus.
struct MenuEntry {
  // The number that Click() sends back to name this entry.
  int id = 0;
  std::string label;
  std::string type;  // "separator" or ""
};

// Gives each test its own X server, bus, watcher and fake programs. A test starts the program,
// takes the item from watcher_, reads its properties and menu through Call(), and then judges
// clicks by the files that the fakes write or by the exit status.
class TrayProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (which("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    if (which("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    std::string display;
    // With -displayfd, Xvfb picks a free display itself and writes its number to descriptor 3, so
    // parallel runs do not collide. The answer "99" becomes ":99", and its arrival shows that the
    // server is up.
    xvfb_ =
        Spawn({which("Xvfb"), "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
              Environment({}), "", &display);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    display_ = ":" + display;
    std::string address;
    // --nofork keeps the daemon in the process that Proc knows and can kill.
    bus_ =
        Spawn({which("dbus-daemon"), "--session", "--nofork", "--nopidfile", "--print-address=3"},
              Environment({}), "", &address);
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    address_ = address;
    // Must come before the program starts, so that its indicator finds a watcher on the bus.
    ASSERT_TRUE(watcher_.Start(address_));

    bin_ = tmp_.Join("bin").string();
    std::filesystem::create_directories(bin_);
    runtime_ = tmp_.Join("run").string();
    std::filesystem::create_directories(runtime_);
    // The runtime folder is meant to be open to its owner alone, as the session's real one is.
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    opened_ = tmp_.Join("opened").string();
    dialog_ = tmp_.Join("dialog").string();
    // Appends one line per call, so that repeated opens can be counted.
    ASSERT_TRUE(base::fs::WriteFile(
        bin_ + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened_ + "'\n", 0755));
    // Separates the arguments with NUL, because the dialog's text contains line ends of its own.
    // Each call replaces the record of the one before.
    ASSERT_TRUE(base::fs::WriteFile(
        bin_ + "/zenity", "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + dialog_ + "'\n", 0755));
  }

  std::vector<std::string> Env(bool graphical = true) {
    const char* path = getenv("PATH");
    // Ties the program to the test's own display and bus: the Wayland variable is removed and GDK
    // held to X11, or a developer's real session could be used. bin_ comes first on PATH so that
    // the fakes win over installed programs.
    return Environment({{"DISPLAY", graphical ? display_ : ""},
                        {"WAYLAND_DISPLAY", ""},
                        {"DBUS_SESSION_BUS_ADDRESS", graphical ? address_ : ""},
                        {"XDG_RUNTIME_DIR", runtime_},
                        {"GDK_BACKEND", "x11"},
                        {"NO_AT_BRIDGE", "1"},
                        {"PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin")}});
  }

  Proc StartProgram(std::vector<std::string> args, bool graphical = true) {
    // Numbers the error files, so that two programs in one test do not overwrite each other's
    // output.
    static int n = 0;
    args.insert(args.begin(), TESSIV_BINARY);
    return Spawn(args, Env(graphical), tmp_.Join("stderr-" + std::to_string(n++)).string());
  }

  std::vector<std::string> Opened() {
    std::string raw = base::fs::ReadFile(opened_).value_or("");
    std::vector<std::string> out;
    // Relies on the fake ending every record with a line end: "a\nb\n" gives {"a", "b"}. Before
    // the first call there is no file, and the result is empty.
    for (size_t at = 0; at < raw.size();) {
      size_t end = raw.find('\n', at);
      out.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::vector<std::string> WaitOpened(size_t n) {
    // Waits 1000 times 20 ms, about 20 seconds, and then returns what is there. Callers must
    // compare the result, since a time-out is not reported.
    for (int i = 0; i < 1000 && Opened().size() < n; i++) std::this_thread::sleep_for(20ms);
    return Opened();
  }
  std::vector<std::string> DialogArgs() {
    std::string raw = base::fs::ReadFile(dialog_).value_or("");
    std::vector<std::string> out;
    // As in Opened(), but cut at NUL, which keeps empty arguments: "a\0\0" gives {"a", ""}.
    for (size_t at = 0; at < raw.size();) {
      size_t end = raw.find('\0', at);
      out.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  // A synchronous call on the test's bus; nullptr on failure (reported).
  GVariant* Call(const std::string& dest, const std::string& path, const char* iface,
                 const char* method, GVariant* params) {
    GError* err = nullptr;
    // The call takes over a floating params, so callers build it in place and do not free it. The
    // reply belongs to the caller, who must unref it.
    GVariant* r =
        g_dbus_connection_call_sync(watcher_.conn(), dest.c_str(), path.c_str(), iface, method,
                                    params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err != nullptr) {
      ADD_FAILURE() << method << ": " << err->message;
      g_error_free(err);
    }
    return r;
  }

  // The string and object-path properties of the indicator.
  std::map<std::string, std::string> ItemProperties(const FakeWatcher::Item& item) {
    std::map<std::string, std::string> out;
    GVariant* r = Call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (r == nullptr) return out;
    // GetAll answers with a tuple that holds one dictionary; child 0 takes it out.
    GVariant* dict = g_variant_get_child_value(r, 0);
    GVariantIter it;
    g_variant_iter_init(&it, dict);
    const gchar* key;
    GVariant* value;
    // Each step hands over a new reference in value, to be released below, while key is only lent
    // and is copied by the map. Values of other types are left out.
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        out[key] = g_variant_get_string(value, nullptr);
      }
      g_variant_unref(value);
    }
    g_variant_unref(dict);
    g_variant_unref(r);
    return out;
  }

  // The properties once the ready hook has run (status "Active").
  std::map<std::string, std::string> WaitActive(const FakeWatcher::Item& item) {
    std::map<std::string, std::string> props;
    // Polls for about 20 seconds or more. If the status never becomes "Active", the last
    // properties read are returned, so the caller has to check them.
    for (int i = 0; i < 1000; i++) {
      props = ItemProperties(item);
      if (props["Status"] == "Active") break;
      std::this_thread::sleep_for(20ms);
    }
    return props;
  }

  // The top level of the exported menu.
  std::vector<MenuEntry> Menu(const std::string& bus_name, const std::string& menu_path) {
    std::vector<MenuEntry> out;
    const gchar* none[] = {nullptr};
    // Asks from the root (id 0) one level down; the empty list of names requests all properties.
    GVariant* r = Call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii^as)", 0, 1, none));
    if (r == nullptr) return out;
    // Child 0 of the reply is the layout's revision and child 1 the root entry, itself made of id,
    // properties and children. Each child is boxed in a variant and must be unwrapped first.
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); i++) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      GVariant* id = g_variant_get_child_value(child, 0);
      e.id = g_variant_get_int32(id);
      g_variant_unref(id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* s = nullptr;
      // s points into props, so the text is copied before props is released. A property that is
      // absent leaves the field empty, as the label of a separator may be.
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
      // An entry counts as visible unless it says otherwise: a failed lookup leaves TRUE in place.
      gboolean visible = TRUE;
      g_variant_lookup(props, "visible", "b", &visible);
      if (visible) out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  void Click(const std::string& bus_name, const std::string& menu_path, int id) {
    // The reply tells nothing about what the click did, so callers watch the fakes' files or the
    // program's exit. The two zeros fill the event's data and time stamp.
    GVariant* r = Call(bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r != nullptr) g_variant_unref(r);
  }

  // Members are destroyed from the last to the first, and the order matters: the watcher closes
  // its connection while the bus still runs, then the bus and Xvfb end, and the folder they may
  // use goes last.
  testsupport::TempDir tmp_;
  Proc xvfb_, bus_;
  std::string display_, address_, bin_, runtime_, opened_, dialog_;
  FakeWatcher watcher_;
};

// A refused connection and an answer other than 200 both count as not ready yet. Gives up after
// 1000 tries with 20 ms between them.
bool WaitHealthy(int port) {
  for (int i = 0; i < 1000; i++) {
    if (auto c = testsupport::HttpClient::Connect(port)) {
      if (auto r = c->Do("GET", "/api/health", {}, {}, 1s); r && r->status == 200) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(TrayProcessTest, IconMenuClicksAndSIGTERM) {
  const int port = testsupport::FreePort();
  const std::string data = tmp_.Join("data").string();
  Proc p = StartProgram({"-no-open", "-data", data, "-port", std::to_string(port)});
  auto item = watcher_.WaitItem();
  ASSERT_TRUE(item.has_value()) << "the indicator never registered\n" << p.Stderr();

  auto props = WaitActive(*item);
  EXPECT_EQ(props["Status"], "Active") << p.Stderr();
  EXPECT_EQ(props["Id"], "tessiv");
  EXPECT_EQ(props["Title"], "tessiv");  // shown by panels on hover
  // The icon is our embedded image, served from the theme folder it names.
  auto icon = base::fs::ReadFile(props["IconThemePath"] + "/" + props["IconName"] + ".png");
  // Stops here on a missing file, because the next check dereferences icon.
  ASSERT_TRUE(icon.has_value()) << props["IconThemePath"] << " " << props["IconName"];
  auto want = TrayIcon();
  EXPECT_EQ(*icon, std::string(reinterpret_cast<const char*>(want.data()), want.size()));

  auto menu = Menu(item->bus_name, props["Menu"]);
  // Fatal on a wrong count, since the entries are indexed below.
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].label, "打开");
  EXPECT_EQ(menu[1].label, "配置");
  EXPECT_EQ(menu[2].type, "separator");
  EXPECT_EQ(menu[3].label, "退出");

  // -no-open: nothing opened until a click; then every click opens a page.
  ASSERT_TRUE(WaitHealthy(port));
  EXPECT_TRUE(Opened().empty());
  // Read after the health check has passed. If the file is missing, "?" makes the comparison of
  // links fail visibly.
  const std::string token = base::fs::ReadFile(data + "/api-token").value_or("?");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/auth?t=" + token;
  Click(item->bus_name, props["Menu"], menu[0].id);
  // Waits for the first open before clicking again, so that the later count of three is this one
  // plus the two clicks that follow.
  EXPECT_EQ(WaitOpened(1), std::vector<std::string>{url});
  Click(item->bus_name, props["Menu"], menu[0].id);
  Click(item->bus_name, props["Menu"], menu[1].id);
  auto opened = WaitOpened(3);
  // The two openers run side by side: their order is not fixed.
  std::sort(opened.begin(), opened.end());
  // url is a prefix of the settings link and so sorts before it.
  EXPECT_EQ(opened, (std::vector<std::string>{url, url, url + "&settings=1"}));
  // The settings link admits the browser and lands on the settings panel.
  auto c = testsupport::HttpClient::Connect(port);
  ASSERT_TRUE(c.has_value());
  const std::string settings = url + "&settings=1";
  // Cuts the scheme, host and port off the link, leaving the request target
  // "/auth?t=...&settings=1".
  auto r = c->Do("GET", settings.substr(settings.find("/auth")), {}, {}, 2s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/?settings=1");

  // SIGTERM hides the icon and ends the process with status 0.
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  auto statuses = watcher_.Statuses();
  for (int i = 0; i < 100 && (statuses.empty() || statuses.back() != "Passive"); i++) {
    std::this_thread::sleep_for(20ms);  // the watcher's thread may still be reading
    statuses = watcher_.Statuses();
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "Passive");
  EXPECT_FALSE(std::filesystem::exists(props["IconThemePath"]));  // its folder is removed
}

TEST_F(TrayProcessTest, OpensTheBrowserAtStartAndQuitsFromTheMenu) {
  const int port = testsupport::FreePort();
  Proc p = StartProgram({"-data", tmp_.Join("data").string(), "-port", std::to_string(port)});
  auto item = watcher_.WaitItem();
  ASSERT_TRUE(item.has_value()) << p.Stderr();
  auto props = WaitActive(*item);
  // No click was sent: without -no-open the program opens the page by itself.
  auto opened = WaitOpened(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("http://127.0.0.1:" + std::to_string(port) + "/auth?t="));

  auto menu = Menu(item->bus_name, props["Menu"]);
  ASSERT_EQ(menu.size(), 4u);
  Click(item->bus_name, props["Menu"], menu[3].id);  // 退出
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  // Still the one page from the start, so quitting opened nothing.
  EXPECT_EQ(Opened().size(), 1u);
}

// A silent listener of this process holds the port.
TEST_F(TrayProcessTest, BusyPortShowsTheDialogAndEndsWithStatusOne) {
  // Close-on-exec matters here: an inherited listener would make the started program a holder of
  // the port as well.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is still 0, so the kernel picks a free one; getsockname reads it back in network
  // byte order.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  Proc p = StartProgram({"-no-open", "-data", tmp_.Join("data").string(), "-port", port});
  EXPECT_EQ(p.Wait(), 1) << p.Stderr();
  // Closed only after the program has ended, or it could have found the port free.
  close(fd);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // This test process is the holder, so the message must carry its own file name, PID and full
  // path. From "/t/x_test" the name is "x_test".
  const std::string head = "本地端口 " + port + " 已被占用，tessiv 无法启动。\n\n占用者：" +
                           self.substr(self.rfind('/') + 1) + "（PID " + std::to_string(getpid()) +
                           "，" + self +
                           "）\n\n请退出该程序后重试，或用 -port 指定其他端口。\n\n错误信息：";
  auto args = DialogArgs();
  ASSERT_EQ(args.size(), 5u) << p.Stderr();
  EXPECT_EQ(args[0], "--error");
  EXPECT_EQ(args[1], "--title=tessiv 无法启动");
  EXPECT_TRUE(args[2].starts_with("--text=" + head)) << args[2];
  EXPECT_NE(args[2].find("address already in use"), std::string::npos) << args[2];
  // Standard error repeats the dialog's title and text, for those who start the program without
  // seeing a dialog.
  EXPECT_NE(p.Stderr().find("tessiv 无法启动：" + head), std::string::npos) << p.Stderr();
  EXPECT_FALSE(watcher_.WaitItem(0ms).has_value());  // no icon before the failure
}

// A data folder that cannot be made: the dialog shows the error's text.
TEST_F(TrayProcessTest, OtherStartFailureShowsItsText) {
  // A folder cannot be made below a regular file, not even by root, whereas permission bits would
  // not stop root.
  const std::string blocker = tmp_.Join("file").string();
  ASSERT_TRUE(base::fs::WriteFile(blocker, "not a folder", 0600));
  Proc p = StartProgram({"-no-open", "-data", blocker + "/data", "-port",
                         std::to_string(testsupport::FreePort())});
  EXPECT_EQ(p.Wait(), 1) << p.Stderr();
  auto args = DialogArgs();
  ASSERT_EQ(args.size(), 5u) << p.Stderr();
  EXPECT_EQ(args[1], "--title=tessiv 无法启动");
  ASSERT_TRUE(args[2].starts_with("--text=")) << args[2];
  // Skips the 7 characters of "--text=".
  const std::string text = args[2].substr(7);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("端口"), std::string::npos) << text;  // nothing about ports
  // The closing line end shows that standard error carries the same text as the dialog, with
  // nothing after it.
  EXPECT_NE(p.Stderr().find("tessiv 无法启动：" + text + "\n"), std::string::npos) << p.Stderr();
}

// A real first copy holds the port; the second, in menu-bar mode, names it.
TEST_F(TrayProcessTest, SecondCopyIsRecognised) {
  const int port = testsupport::FreePort();
  // The copies get separate data folders, so the port is all they compete for.
  Proc first = StartProgram(
      {"-serve", "-no-open", "-data", tmp_.Join("one").string(), "-port", std::to_string(port)});
  // The first copy must be serving before the second starts, or the second could take the port
  // itself.
  ASSERT_TRUE(WaitHealthy(port)) << first.Stderr();
  Proc second =
      StartProgram({"-no-open", "-data", tmp_.Join("two").string(), "-port", std::to_string(port)});
  EXPECT_EQ(second.Wait(), 1) << second.Stderr();
  // The message names the resolved path, so links and relative parts are removed from the expected
  // one too.
  const std::string binary = std::filesystem::canonical(TESSIV_BINARY).string();
  auto args = DialogArgs();
  ASSERT_EQ(args.size(), 5u) << second.Stderr();
  EXPECT_TRUE(args[2].starts_with("--text=本地端口 " + std::to_string(port) +
                                  " 已被占用，tessiv 无法启动。\n\n占用者：另一个 tessiv（PID " +
                                  std::to_string(first.pid) + "，" + binary +
                                  "）\n\n不能同时运行两个 tessiv。请先退出已运行的那个，再重新打开"
                                  "本程序。\n\n错误信息："))
      << args[2];
  kill(first.pid, SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// Our dialog arguments are accepted by the real zenity (it times out instead
// of refusing an option).
TEST_F(TrayProcessTest, RealZenityAcceptsTheArguments) {
  // which() reads this process's own PATH, which lacks bin_, and so does not pick up the fixture's
  // fake.
  std::string zenity = which("zenity");
  if (zenity.empty()) GTEST_SKIP() << "zenity is not installed";
  // The line ends, tag and ampersand try the characters that zenity could take for markup.
  auto argv =
      zenityErrorCommand("tessiv 无法启动", "本地端口 1 已被占用\n\n<b>not markup</b> & co");
  // Replaces the program with the full path, which Spawn needs.
  argv[0] = zenity;
  argv.push_back("--timeout=1");
  auto env = Env();
  Proc p = Spawn(argv, env, tmp_.Join("zenity-err").string());
  EXPECT_EQ(p.Wait(), 5) << p.Stderr();  // 5: closed by the time-out
}

// Without a graphical session the program says so and serves headless.
TEST(TrayHeadlessTest, NoDisplayServesWithoutTheMenuBar) {
  // Uses no fixture, so this test runs even where Xvfb and dbus-daemon are not installed.
  testsupport::TempDir tmp;
  const int port = testsupport::FreePort();
  Proc p =
      Spawn({TESSIV_BINARY, "-no-open", "-data", tmp.Join("data").string(), "-port",
             std::to_string(port)},
            Environment({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}), tmp.Join("stderr").string());
  ASSERT_TRUE(WaitHealthy(port)) << p.Stderr();
  EXPECT_NE(p.Stderr().find("menu bar unavailable: no graphical session"), std::string::npos)
      << p.Stderr();
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

}  // namespace
}  // namespace desktop
