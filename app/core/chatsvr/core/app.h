// App: the composition root of the server core. New builds the components
// in order and hands each what it uses (the store, the hub, the leaf state
// of chatsvr_state, Attachments, DownloadQueue, SyncLink, the Replicator as everyone's
// Outbox, Importer, Sessions, Generations, Search, Exporter, Backups); App itself keeps only the HTTP
// frame (server, route table, origin and token guards, admission, the event
// feed, static files, the start-up snapshot), the lifecycle and the tasks.
// It lives as long as the process.
//
// Lifecycle: New (store open, identity and settings loaded; nothing running)
// -> Start (listening, background tasks running) -> stopping (the context
// given to Start ends) -> Close (generations cancelled, server and tasks
// stopped, database closed).
//
// Threads: New, Start and Close on the main thread; handlers on connection
// threads; components on the threads their headers name. App's own locks
// (ctxMu_, failMu_) are leaves held only to copy a value.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/tasks.h"
#include "core/chatsvr/state/config.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/archive/backups.h"
#include "core/chatsvr/archive/exporter.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/chatsvr/engine/generations.h"
#include "core/chatsvr/engine/sessions.h"
#include "core/chatsvr/import/importer.h"
#include "core/chatsvr/search/search.h"
#include "core/chatsvr/state/partials.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/state/sync_health.h"
#include "core/chatsvr/state/sync_journal.h"
#include "core/chatsvr/state/turn_registry.h"
#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/download_queue.h"
#include "core/chatsvr/sync/replicator.h"
#include "core/chatsvr/sync/sync_link.h"
#include "core/httpx/http.h"
#include "core/httpx/router.h"

namespace httpx {
class Server;
}

namespace chatsvr {

// Makes the port-in-use start failure: kind kPortInUse, value() = port,
// wrapping err. Its text is err's, or "listen 127.0.0.1:<port>: address
// already in use" when err has none.
base::Error PortInUseError(int port, const base::Error& err);
// True when err is or wraps EADDRINUSE or its text says the address is in use.
bool isAddrInUse(const base::Error& err);

class App {
 public:
  static base::Result<std::unique_ptr<App>> New(Config cfg, Tuning tuning = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Binds the port, then repairs cut-off generations, serves HTTP in the
  // background and watches ctx for shut-down. Returns at once. A busy port
  // fails before anything in the database is touched.
  base::Result<void> Start(const base::Context& ctx);
  // Ends when serving HTTP stopped on its own (the listener failed); the
  // process then has nothing left to do and should end. failure() tells why:
  // "http server: <error>" (nothing before that).
  const base::Context& failed() const { return failed_.ctx; }
  std::optional<base::Error> failure() const;
  // Cancels generations, stops the server and background tasks, closes the
  // database and returns the error of closing it. Idempotent.
  base::Result<void> Close();

  // "http://127.0.0.1:<port>/auth?t=<token>": the link that admits a browser.
  std::string URL() const;
  // Base context of all background work (Background() before Start).
  base::Context baseCtx() const;
  // Broadcasts one event (an object with "type") to every open feed.
  void emit(const nlohmann::json& event);

  // The complete handler: the route table behind the origin guard.
  httpx::Handler Handler();

  // Accessors for the desktop shell, tests and benchmarks: the components.
  int port() const { return port_.load(); }
  const std::string& token() const { return token_; }
  const std::string& deviceID() const { return deviceID_; }
  const std::string& dataDir() const { return cfg_.DataDir; }
  store::Store& db() { return *store_; }
  hub::Hub& events() { return hub_; }
  TurnRegistry& registry() { return registry_; }
  Partials& partials() { return partials_; }
  SyncHealth& health() { return *health_; }
  Preferences& prefs() { return *prefs_; }
  SyncJournal& journal() { return *journal_; }
  chatsvr::Attachments& attachments() { return *attachments_; }
  DownloadQueue& downloads() { return *downloads_; }
  Importer& importer() { return *importer_; }
  chatsvr::Sessions& sessions() { return *sessions_; }
  Generations& generations() { return *generations_; }
  SyncLink& link() { return *link_; }
  Replicator& replicator() { return *replicator_; }
  chatsvr::Search& search() { return *search_; }
  chatsvr::Backups& backups() { return *backups_; }

 private:
  App() = default;
  base::Result<std::string> ensureKV(const std::string& key, const std::string& proposal);
  base::Result<void> ensureToken();
  // Uses a language tag from the browser (stored, and told to the sync client).
  void setLanguage(const std::string& tag);
  // Start-up repair (core/self_check.cc): closes turns cut off by an earlier
  // exit, then sweeps orphaned attachment files in a background task.
  void selfCheck();

  // Local API frame.
  void buildRoutes();
  bool allowedOrigin(std::string_view origin) const;
  bool authorized(const httpx::Request& r) const;
  void handleLogin(httpx::Request& r, httpx::ResponseWriter& w);
  void handleAuth(httpx::Request& r, httpx::ResponseWriter& w);
  void handleHealth(httpx::Request& r, httpx::ResponseWriter& w);
  void handleEvents(httpx::Request& r, httpx::ResponseWriter& w);
  // Start-up snapshot (core/bootstrap.cc).
  base::Result<std::string> bootstrapJSON();
  void handleBootstrap(httpx::Request& r, httpx::ResponseWriter& w);
  void staticHandler(httpx::Request& r, httpx::ResponseWriter& w);
  void setSessionCookie(httpx::ResponseWriter& w) const;

  Config cfg_;
  Tuning tuning_;
  std::unique_ptr<store::Store> store_;
  hub::Hub hub_;
  std::string deviceID_;
  std::string token_;
  std::atomic<int> port_{0};

  mutable std::mutex ctxMu_;
  std::optional<base::Context> ctx_;
  base::ContextWithCancel failed_ = base::WithCancel(base::Context::Background());
  mutable std::mutex failMu_;  // guards failure_
  std::optional<base::Error> failure_;

  TurnRegistry registry_;  // sends, generations and deletes under way
  Partials partials_;      // snapshots of the answers being generated
  std::unique_ptr<SyncHealth> health_;  // why syncing fails; made in New
  std::unique_ptr<Preferences> prefs_;  // settings, device name, language; made in New
  std::unique_ptr<SyncJournal> journal_;  // pending sync records; made in New
  std::unique_ptr<Attachments> attachments_;  // files and records; made in New
  std::unique_ptr<DownloadQueue> downloads_;  // bytes a pull found missing; made in New
  std::unique_ptr<SyncLink> link_;  // the sync client and stored pairing; made in New
  std::unique_ptr<Replicator> replicator_;  // replication and pairing; made in New
  std::unique_ptr<Importer> importer_;  // made in New
  std::unique_ptr<Sessions> sessions_;  // made in New
  std::unique_ptr<Generations> generations_;  // made in New
  std::unique_ptr<Search> search_;  // made in New
  std::unique_ptr<Exporter> exporter_;  // made in New
  std::unique_ptr<Backups> backups_;  // made in New

  httpx::Router routes_;
  std::unique_ptr<httpx::Server> server_;
  std::unique_ptr<base::TaskGroup> tasks_;
  std::once_flag closeOnce_;
  base::Result<void> closeResult_;
};

}  // namespace chatsvr
