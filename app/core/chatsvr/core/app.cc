#include "core/chatsvr/core/app.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <openssl/rand.h>

#include "core/base/log.h"
#include "core/base/strings.h"
#include "core/base/fs.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/chatsvr/sync/work_queue.h"
#include "core/httpx/server.h"
#include "core/model/id.h"

namespace chatsvr {

std::string DefaultBaseURL() { return TESSIV_DEFAULT_LLM_BASE_URL; }

base::Error PortInUseError(int port, const base::Error& err) {
  std::string text = err.Text();
  if (text.empty()) {
    text = "listen 127.0.0.1:" + std::to_string(port) + ": address already in use";
  }
  return base::Error::WrapAs(base::ErrorKind::kPortInUse, err, text).set_value(port);
}

bool isAddrInUse(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sys_errno() == EADDRINUSE) return true;
  }
  std::string lower = err.Text();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("address already in use") != std::string::npos ||
         lower.find("only one usage of each socket address") != std::string::npos;
}

namespace {

base::Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (struct passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return base::Fail("$HOME is not defined");
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

base::Result<std::unique_ptr<App>> App::New(Config cfg, Tuning tuning) {
  if (cfg.DataDir.empty()) {
    auto home = HomeDir();
    if (!home) return base::Fail(home.error());
    cfg.DataDir = *home + "/.tessiv/app";
  }
  // Paths kept in the database (attachment files) must not depend on the
  // folder the process happens to start in.
  {
    std::error_code ec;
    auto abs = std::filesystem::absolute(cfg.DataDir, ec);
    if (ec) return base::Fail(base::Error("data directory " + cfg.DataDir + ": " + ec.message()));
    cfg.DataDir = abs.lexically_normal().string();
    if (cfg.DataDir.size() > 1 && cfg.DataDir.ends_with('/')) cfg.DataDir.pop_back();
  }
  if (auto r = base::fs::MkdirAll(cfg.DataDir, 0700); !r) return base::Fail(r.error());
  auto st = store::OpenStore(cfg.DataDir);
  if (!st) return base::Fail(st.error());

  std::unique_ptr<App> a(new App());
  if (cfg.Port == 0) cfg.Port = kDefaultPort;
  a->cfg_ = std::move(cfg);
  a->tuning_ = tuning;
  a->store_ = std::move(*st);
  a->tasks_ = std::make_unique<base::TaskGroup>(base::Context::Background(), tuning.start_thread);
  a->sync_.work = std::make_unique<SyncWork>(tuning.sync_workers, [app = a.get()](SyncWork::Job job) {
    return app->tasks_->Go(std::move(job));
  });

  // Unreadable keys count as empty here.
  if (auto v = a->store_->KV("ui_language"); v && !v->empty()) a->language_ = *v;
  a->blocked_ = a->store_->KV("sync_blocked").value_or("");
  a->blockedDetail_ = a->store_->KV("sync_blocked_detail").value_or("");

  auto id = a->ensureKV("device_id", model::NewID());
  if (!id) {
    (void)a->store_->Close();
    return base::Fail(id.error());
  }
  a->deviceID_ = *id;

  std::string proposed = a->cfg_.DeviceName.empty() ? HostName() : a->cfg_.DeviceName;
  auto name = a->ensureKV("device_name", proposed);
  a->device_ = (name && !name->empty()) ? *name : proposed;

  if (auto t = a->ensureToken(); !t) {
    (void)a->store_->Close();
    return base::Fail(t.error());
  }
  a->loadSettings();
  a->loadShareBase();
  a->officialURL_ = a->cfg_.OfficialSyncURL;
  if (a->officialURL_.empty()) a->officialURL_ = a->store_->KV("dev_official_sync_url").value_or("");
  if (a->officialURL_.empty()) a->officialURL_ = OfficialSyncURL();
  a->loadSync();
  // Without a pairing every synced session becomes local.
  if (!a->Sync()) (void)a->store_->DetachSyncedSessions(a->deviceID_);
  a->buildRoutes();
  return a;
}

App::~App() { (void)Close(); }

base::Result<std::string> App::ensureKV(const std::string& key, const std::string& proposal) {
  auto v = store_->KV(key);
  if (!v) return base::Fail(v.error());
  if (!v->empty()) return *v;
  if (auto w = store_->SetKV(key, proposal); !w) return base::Fail(w.error());
  return proposal;
}

base::Result<void> App::ensureToken() {
  const std::string path = cfg_.DataDir + "/api-token";
  if (auto cur = base::fs::ReadFile(path)) {
    // A token edited by hand usually ends in a line end that no link or
    // cookie can carry: one trailing LF or CRLF is not part of the token.
    std::string tok = std::move(*cur);
    if (tok.ends_with("\r\n")) {
      tok.resize(tok.size() - 2);
    } else if (tok.ends_with('\n')) {
      tok.pop_back();
    }
    if (tok.size() >= 32) {
      token_ = std::move(tok);
      return {};
    }
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Fail("random source failed");
  static const char* kHex = "0123456789abcdef";
  std::string tok;
  for (unsigned char c : raw) {
    tok += kHex[c >> 4];
    tok += kHex[c & 15];
  }
  if (auto w = base::fs::WriteFile(path, tok, 0600); !w) return base::Fail(w.error());
  token_ = tok;
  return {};
}

void App::loadSettings() {
  auto kv = [&](const char* k) { return store_->KV(k).value_or(""); };
  chatsvr::Settings s;
  s.APIKey = kv("api_key");
  s.BaseURL = kv("base_url");
  if (s.BaseURL.empty()) s.BaseURL = DefaultBaseURL();
  s.Model = kv("model");
  if (s.Model.empty()) s.Model = kDefaultModel;
  s.Thinking = kv("thinking") == "1";
  s.Search = kv("search") == "1";
  s.SafetyCheck = kv("safety_check") != "0";
  s.DeviceName = kv("device_name");
  if (s.DeviceName.empty()) s.DeviceName = device();
  std::unique_lock lk(setMu_);
  set_ = std::move(s);
}

chatsvr::Settings App::Settings() const {
  std::shared_lock lk(setMu_);
  return set_;
}

std::string App::device() const {
  std::shared_lock lk(setMu_);
  return device_;
}

std::string App::currentLanguage() const {
  std::shared_lock lk(langMu_);
  return language_.empty() ? "zh-CN" : language_;
}

void App::setLanguage(std::string tag) {
  tag = base::TrimSpace(tag);
  if (tag.empty()) return;
  bool changed;
  {
    std::unique_lock lk(langMu_);
    changed = tag != language_;
    language_ = tag;
  }
  if (changed) (void)store_->SetKV("ui_language", tag);
  if (auto c = Sync(); changed && c) c->SetLanguage(tag);
}

base::Context App::baseCtx() const {
  std::lock_guard lk(ctxMu_);
  return ctx_ ? *ctx_ : base::Context::Background();
}

void App::emit(const nlohmann::json& event) { hub_.Broadcast(event); }

std::string App::URL() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/auth?t=" + token_;
}

base::Result<void> App::Start(const base::Context& ctx) {
  {
    std::lock_guard lk(ctxMu_);
    ctx_ = ctx;
  }
  // The port first: a second copy on the same data directory must fail here,
  // before it touches the turns that the first copy is answering.
  httpx::ServerOptions opt;
  opt.header_timeout = tuning_.header_timeout;
  opt.on_error = [this](const base::Error& err) {
    {
      std::lock_guard lk(failMu_);
      failure_ = base::Error::Wrap(err, "http server");
    }
    failed_.cancel();
  };
  server_ = std::make_unique<httpx::Server>(Handler(), opt);
  auto bound = server_->Listen("127.0.0.1", cfg_.Port);
  if (!bound) {
    server_.reset();
    if (isAddrInUse(bound.error())) return base::Fail(PortInUseError(cfg_.Port, bound.error()));
    return base::Fail(
        base::Error::Wrap(bound.error(), "listen 127.0.0.1:" + std::to_string(cfg_.Port)));
  }
  port_ = *bound;
  // Connections wait in the listen queue until the repair is done.
  selfCheck();
  server_->Start();
  base::Log("tessiv listening on http://127.0.0.1:" + std::to_string(port()));
  // The event stream; its first connection starts a full pass, which pushes
  // what an earlier run left unpushed and catches up.
  if (auto c = Sync()) startStream(c);

  // Shut-down watcher: a graceful stop once the base context ends.
  (void)tasks_->GoWith(base::Context::Background(), [this, ctx](const base::Context& task) {
    auto either = base::WithCancel(task);
    auto link = ctx.OnDone([c = either.cancel] { c(); });
    either.ctx.Wait();
    if (ctx.Done()) {
      hub_.CloseAll();
      server_->Shutdown(tuning_.shutdown_grace);
    }
  });
  return {};
}

std::optional<base::Error> App::failure() const {
  std::lock_guard lk(failMu_);
  return failure_;
}

base::Result<void> App::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lk(mu_);
      for (auto& [sid, turn] : active_) turn->cancel();
      active_.clear();
    }
    if (auto c = Sync()) c->Close();
    hub_.CloseAll();
    if (server_) server_->Shutdown(tuning_.shutdown_grace);
    if (tasks_) tasks_->CancelAndWait();
    closeResult_ = store_ ? store_->Close() : base::Result<void>{};
  });
  return closeResult_;
}

}  // namespace chatsvr
