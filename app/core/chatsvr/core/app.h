// App: the application object of the server core. It owns the store, the
// event hub, the HTTP server, the registries of running generations and the
// background tasks, and lives as long as the process. Every handler and
// background task reaches shared state only through App's operations.
//
// Lifecycle: New (store open, identity and settings loaded; nothing running)
// -> Start (listening, background tasks running) -> stopping (the context
// given to Start ends) -> Close (generations cancelled, server and tasks
// stopped, database closed).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/tasks.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/store/store.h"
#include "core/httpx/http.h"
#include "core/httpx/router.h"

namespace httpx {
class Server;
}

namespace chatsvr {

inline constexpr int kDefaultPort = 5217;
inline constexpr const char* kDefaultModel = "vantrel-flash";

// Log-in auto start facility; absent (nullptr) where the platform has none.
class AutoStart {
 public:
  virtual ~AutoStart() = default;
  virtual base::Result<bool> Enabled() = 0;
  virtual base::Result<void> Set(bool on) = 0;
};

struct Config {
  std::string DataDir;     // "" = ~/.tessiv/app
  int Port = 0;            // 0 = 5217
  std::string DeviceName;  // "" = the host name
  std::shared_ptr<chatsvr::AutoStart> AutoStart;
};

struct Settings {
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  bool Thinking = false;
  bool Search = false;
  bool SafetyCheck = true;
  std::string DeviceName;
};

// The LLM service's default base URL (a build setting).
std::string DefaultBaseURL();

// Knobs that tests shorten; the product uses the defaults.
struct Tuning {
  std::chrono::milliseconds ping_interval{20000};
  std::chrono::milliseconds shutdown_grace{3000};
  std::chrono::milliseconds header_timeout{10000};
};

// A running generation (filled in by the conversation engine).
struct ActiveTurn {
  std::string turn_id;
  base::CancelFunc cancel;
};

// One session with all its turns and its visible branch, as the browser
// opens it. Turns being generated carry their partial answer.
struct SessionDetail {
  model::Session Session;
  std::vector<model::Turn> Turns;
  std::vector<std::string> Path;
  bool ReadOnly = false;
  bool HasOpenTurn = false;
  std::map<std::string, std::vector<model::Block>> LocalOutput;
};
nlohmann::json ToJSON(const SessionDetail& d);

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

  // Repairs cut-off generations, binds the port, serves HTTP in the
  // background and watches ctx for shut-down. Returns at once.
  base::Result<void> Start(const base::Context& ctx);
  // Cancels generations, stops the server and background tasks, closes the
  // database and returns the error of closing it. Idempotent.
  base::Result<void> Close();

  // "http://127.0.0.1:<port>/auth?t=<token>": the link that admits a browser.
  std::string URL() const;
  chatsvr::Settings Settings() const;
  std::string currentLanguage() const;
  void setLanguage(std::string tag);
  // Base context of all background work (Background() before Start).
  base::Context baseCtx() const;
  // Broadcasts one event (an object with "type") to every open feed.
  void emit(const nlohmann::json& event);

  // Creates an empty local session owned by this device ("session_created").
  base::Result<model::Session> CreateSession(const std::string& title);

  base::Result<chatsvr::SessionDetail> SessionDetail(const std::string& id);
  // Shows the branch of turnID: the selection under its parent changes.
  base::Result<void> SelectVersion(const std::string& sessionID, const std::string& turnID);
  // A copy of the partial answer of a running generation of the turn.
  std::optional<model::Answer> partialAnswer(const std::string& turnID) const;

  // The complete handler: the route table behind the origin guard.
  httpx::Handler Handler();

  // Accessors for the desktop shell and tests.
  int port() const { return port_.load(); }
  const std::string& token() const { return token_; }
  const std::string& deviceID() const { return deviceID_; }
  std::string device() const;
  const std::string& dataDir() const { return cfg_.DataDir; }
  store::Store& db() { return *store_; }
  hub::Hub& events() { return hub_; }

 private:
  App() = default;
  base::Result<std::string> ensureKV(const std::string& key, const std::string& proposal);
  base::Result<void> ensureToken();
  void loadSettings();
  void selfCheck();

  // Local API frame.
  void buildRoutes();
  bool allowedOrigin(std::string_view origin) const;
  bool authorized(const httpx::Request& r) const;
  void handleLogin(httpx::Request& r, httpx::ResponseWriter& w);
  void handleAuth(httpx::Request& r, httpx::ResponseWriter& w);
  void handleHealth(httpx::Request& r, httpx::ResponseWriter& w);
  void handleEvents(httpx::Request& r, httpx::ResponseWriter& w);
  void handleCreateSession(httpx::Request& r, httpx::ResponseWriter& w);
  void handleSessionDetail(httpx::Request& r, httpx::ResponseWriter& w);
  void handleSelect(httpx::Request& r, httpx::ResponseWriter& w);
  void staticHandler(httpx::Request& r, httpx::ResponseWriter& w);
  void setSessionCookie(httpx::ResponseWriter& w) const;

  Config cfg_;
  Tuning tuning_;
  std::unique_ptr<store::Store> store_;
  hub::Hub hub_;
  std::string deviceID_;
  std::string device_;
  std::string token_;
  std::atomic<int> port_{0};

  mutable std::shared_mutex setMu_;
  chatsvr::Settings set_;
  mutable std::shared_mutex langMu_;
  std::string language_ = "zh-CN";
  mutable std::shared_mutex blockMu_;
  std::string blocked_, blockedDetail_;

  mutable std::mutex ctxMu_;
  std::optional<base::Context> ctx_;

  std::mutex mu_;  // guards active_ and sending_
  std::map<std::string, std::shared_ptr<ActiveTurn>> active_;
  std::map<std::string, bool> sending_;
  mutable std::mutex partialMu_;  // guards partials_
  std::map<std::string, model::Answer> partials_;  // turn id -> partial answer

  httpx::Router routes_;
  std::unique_ptr<httpx::Server> server_;
  std::unique_ptr<base::TaskGroup> tasks_;
  std::once_flag closeOnce_;
  base::Result<void> closeResult_;
};

}  // namespace chatsvr
