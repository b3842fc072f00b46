/*
 * Assembles the server, runs it and takes it down. New prepares the data directory and the store,
 * then creates the components in dependency order, because later ones take references to earlier
 * ones. Start binds the port, repairs what an earlier run left, then serves and begins syncing;
 * Close undoes this and also runs from the destructor. Callbacks given to components hold a plain
 * App pointer, so the tasks that may use it are waited for in Close.
 */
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
#include "core/httpx/server.h"
#include "core/model/id.h"

namespace chatsvr {

base::Error PortInUseError(int port, const base::Error& err) {
  std::string text = err.Text();
  if (text.empty()) {
    text = "listen 127.0.0.1:" + std::to_string(port) + ": address already in use";
  }
  return base::Error::WrapAs(base::ErrorKind::kPortInUse, err, text).set_value(port);
}

// Follows the cause() chain for the errno first. The text search is the fallback for errors that
// carry only a message; the second phrase is the Windows wording.
bool isAddrInUse(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sys_errno() == EADDRINUSE) return true;
  }
  std::string lower = err.Text();
  // The cast matters: tolower is undefined for negative char values, which non-ASCII bytes can
  // give.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("address already in use") != std::string::npos ||
         lower.find("only one usage of each socket address") != std::string::npos;
}

namespace {

// An unset or empty HOME falls back to the user's entry in the password database.
base::Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (struct passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return base::Fail("$HOME is not defined");
}

// The buffer starts zeroed and its last byte is held back, so a name that gets cut is still
// terminated. Returns "" on failure.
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
    // Folds "." and ".." by text alone, without looking at the disk. The next line drops a
    // trailing slash, so "/data/x/" becomes "/data/x", while the size test keeps the root "/".
    cfg.DataDir = abs.lexically_normal().string();
    if (cfg.DataDir.size() > 1 && cfg.DataDir.ends_with('/')) cfg.DataDir.pop_back();
  }
  if (auto r = base::fs::MkdirAll(cfg.DataDir, 0700); !r) return base::Fail(r.error());
  auto st = store::OpenStore(cfg.DataDir);
  if (!st) return base::Fail(st.error());

  std::unique_ptr<App> a(new App());
  // Port 0 means "not set" here and becomes the default; it does not ask the system for a free
  // port.
  if (cfg.Port == 0) cfg.Port = kDefaultPort;
  a->cfg_ = std::move(cfg);
  a->tuning_ = tuning;
  a->store_ = std::move(*st);
  a->tasks_ = std::make_unique<base::TaskGroup>(base::Context::Background(), tuning.start_thread);

  a->health_ = std::make_unique<SyncHealth>(*a->store_, a->hub_);
  a->journal_ = std::make_unique<SyncJournal>(*a->store_);
  a->attachments_ = std::make_unique<Attachments>(*a->store_, a->cfg_.DataDir);
  // The callbacks below capture this pointer. It stays valid after New returns, since only the
  // unique_ptr moves, not the App.
  App* app = a.get();
  // These callbacks look up replicator_ and health_ when they run, which is why the queue can be
  // made before the replicator exists.
  a->downloads_ = std::make_unique<DownloadQueue>(
      [app](DownloadQueue::Job job) { return app->tasks_->Go(std::move(job)); },
      [app](const std::string& id) {
        // An attachment counts as present only with both a record and a regular file at its path;
        // a record whose file is gone does not.
        auto rec = app->store_->Attachment(id);
        return rec && IsRegularFile(rec->Path);
      },
      [app](const base::Context& ctx, const model::Attachment& att, const std::string& sid) {
        if (auto rec = app->replicator_->ensureLocalAttachment(ctx, att, sid); !rec) {
          base::Log("pull attachment " + att.ID + ": " + rec.error().Text());
          app->health_->Note(rec.error());  // a missing attachment is not a fault of the service
        }
      });

  // The new ID is only a proposal: one stored by an earlier run wins, so the device keeps its
  // identity across restarts.
  auto id = a->ensureKV("device_id", model::NewID());
  if (!id) {
    (void)a->store_->Close();
    return base::Fail(id.error());
  }
  a->deviceID_ = *id;

  // The configured name is a proposal too: with "desk" stored and "lap" configured, "desk" is
  // used. A failed or empty lookup is not fatal and leaves the proposed name.
  std::string proposed = a->cfg_.DeviceName.empty() ? HostName() : a->cfg_.DeviceName;
  auto name = a->ensureKV("device_name", proposed);
  a->prefs_ = std::make_unique<Preferences>(*a->store_, a->cfg_.AutoStart,
                                            (name && !name->empty()) ? *name : proposed);

  if (auto t = a->ensureToken(); !t) {
    (void)a->store_->Close();
    return base::Fail(t.error());
  }
  // First non-empty value wins: the configuration, then the stored key, then the built-in address.
  // A failed read of the key counts as empty.
  std::string officialURL = a->cfg_.OfficialSyncURL;
  if (officialURL.empty()) officialURL = a->store_->KV("dev_official_sync_url").value_or("");
  if (officialURL.empty()) officialURL = OfficialSyncURL();
  a->link_ = std::make_unique<SyncLink>(SyncLink::Deps{
      .store = *a->store_, .prefs = *a->prefs_, .health = *a->health_, .tuning = a->tuning_});
  a->replicator_ = std::make_unique<Replicator>(Replicator::Deps{
      .store = *a->store_,
      .hub = a->hub_,
      .registry = a->registry_,
      .health = *a->health_,
      .journal = *a->journal_,
      .link = *a->link_,
      .prefs = *a->prefs_,
      .attachments = *a->attachments_,
      .tasks = *a->tasks_,
      .tuning = a->tuning_,
      .deviceID = a->deviceID_,
      .baseCtx = [app] { return app->baseCtx(); },
      .officialURL = officialURL,
  });
  // Importer, Sessions and Generations receive the replicator through this interface.
  Outbox& outbox = *a->replicator_;
  a->importer_ = std::make_unique<Importer>(*a->store_, a->hub_, *a->attachments_, outbox,
                                            a->deviceID_);
  a->sessions_ = std::make_unique<Sessions>(*a->store_, a->hub_, a->registry_, a->partials_,
                                            *a->journal_, *a->health_, outbox, a->deviceID_,
                                            Sessions::Hooks{a->tuning_.after_delete_record});
  // Closes a cycle: Sessions takes the replicator as its outbox and so must be made after it, and
  // the replicator gets Sessions here.
  a->replicator_->Attach(*a->sessions_, *a->downloads_);
  a->generations_ = std::make_unique<Generations>(Generations::Deps{
      .store = *a->store_,
      .hub = a->hub_,
      .registry = a->registry_,
      .partials = a->partials_,
      .prefs = *a->prefs_,
      .attachments = *a->attachments_,
      .sessions = *a->sessions_,
      .journal = *a->journal_,
      .outbox = outbox,
      .tasks = *a->tasks_,
      .baseCtx = [app] { return app->baseCtx(); },
      .fetchMissing =
          [app](const base::Context& ctx, const model::Attachment& att, const std::string& sid) {
            return app->replicator_->ensureLocalAttachment(ctx, att, sid);
          },
      .deviceID = a->deviceID_,
      .sendWindow = a->tuning_.send_window,
  });
  a->search_ = std::make_unique<Search>(*a->store_, a->hub_);
  a->exporter_ = std::make_unique<Exporter>(Exporter::Deps{
      .store = *a->store_, .hub = a->hub_, .prefs = *a->prefs_, .deviceID = a->deviceID_});
  a->backups_ = std::make_unique<Backups>(a->cfg_.DataDir, a->hub_);
  // Must come before the Client() test below, which decides whether synced sessions are detached.
  a->link_->Load();
  // Without a pairing every synced session becomes local.
  if (!a->link_->Client()) (void)a->store_->DetachSyncedSessions(a->deviceID_);
  a->buildRoutes();
  return a;
}

App::~App() { (void)Close(); }

// A stored empty value counts as absent, so the proposal replaces it. An empty proposal is stored
// and returned as it is, which is why New tests the device name for emptiness again.
base::Result<std::string> App::ensureKV(const std::string& key, const std::string& proposal) {
  auto v = store_->KV(key);
  if (!v) return base::Fail(v.error());
  if (!v->empty()) return *v;
  if (auto w = store_->SetKV(key, proposal); !w) return base::Fail(w.error());
  return proposal;
}

// Reuses the token file when it holds enough characters; a file that is missing, unreadable or too
// short is replaced with 32 random bytes written as 64 hex digits.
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
    // Measured after the line end is cut: 32 characters plus LF pass, 31 plus LF lead to a new
    // token.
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
  // token_ is set only after the write succeeded, so a token in use is also the one on disk.
  if (auto w = base::fs::WriteFile(path, tok, 0600); !w) return base::Fail(w.error());
  token_ = tok;
  return {};
}

// Does nothing more when the preferences do not take the tag. The client is told what prefs_
// reports afterwards, not the tag as it came in.
void App::setLanguage(const std::string& tag) {
  if (!prefs_->SetLanguage(tag)) return;
  if (auto c = link_->Client()) c->SetLanguage(prefs_->Language());
}

base::Context App::baseCtx() const {
  std::lock_guard lk(ctxMu_);
  return ctx_ ? *ctx_ : base::Context::Background();
}

void App::emit(const nlohmann::json& event) { hub_.Broadcast(event); }

// port_ is 0 until Start has bound the port, so the link is usable only after that.
std::string App::URL() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/auth?t=" + token_;
}

base::Result<void> App::Start(const base::Context& ctx) {
  {
    // Set before anything is started, so work that asks baseCtx() during the run gets this context
    // and not Background().
    std::lock_guard lk(ctxMu_);
    ctx_ = ctx;
  }
  // The port first: a second copy on the same data directory must fail here,
  // before it touches the turns that the first copy is answering.
  httpx::ServerOptions opt;
  opt.header_timeout = tuning_.header_timeout;
  // The reason is stored before failed_ is cancelled, so whoever wakes on failed() finds failure()
  // filled in. The lock is released first, leaving the woken thread free to take it.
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
    // Dropping the server after a failed bind makes Close skip its shutdown step.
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
  if (auto c = link_->Client()) replicator_->startStream(c);

  // Shut-down watcher: a graceful stop once the base context ends.
  (void)tasks_->GoWith(base::Context::Background(), [this, ctx](const base::Context& task) {
    // Ends on either of two events: the task group is cancelled, as Close does, or ctx ends. The
    // Done() test below tells them apart, because Close shuts the server down itself.
    auto either = base::WithCancel(task);
    auto link = ctx.OnDone([c = either.cancel] { c(); });
    either.ctx.Wait();
    if (ctx.Done()) {
      // Event feeds are long-lived connections, so they are ended before the graceful stop waits
      // for the server's work.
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

// call_once makes a second caller wait for the first, and both return the stored result. The null
// checks serve an App whose New failed part-way.
base::Result<void> App::Close() {
  std::call_once(closeOnce_, [this] {
    registry_.CancelAndForgetAll();
    // link_ is made before replicator_, so testing the replicator also shows that link_ can be
    // used.
    if (replicator_) {
      if (auto c = link_->Client()) c->Close();
    }
    hub_.CloseAll();
    if (server_) server_->Shutdown(tuning_.shutdown_grace);
    if (tasks_) tasks_->CancelAndWait();
    // The store closes last, because request handlers and background tasks read it until they have
    // stopped.
    closeResult_ = store_ ? store_->Close() : base::Result<void>{};
  });
  return closeResult_;
}

}  // namespace chatsvr
