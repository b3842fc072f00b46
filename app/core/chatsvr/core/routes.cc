// The route table of the local API and the two guards in front of it.
#include <unistd.h>

#include "core/apierr/apierr.h"
#include "core/base/log.h"
#include "core/base/strings.h"
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/archive/backup_routes.h"
#include "core/chatsvr/archive/export_routes.h"
#include "core/chatsvr/core/settings_routes.h"
#include "core/chatsvr/engine/attachment_routes.h"
#include "core/chatsvr/engine/generation_routes.h"
#include "core/chatsvr/engine/session_routes.h"
#include "core/chatsvr/import/import_routes.h"
#include "core/chatsvr/search/search_routes.h"
#include "core/chatsvr/llmproxy/proxy.h"
#include "core/chatsvr/sync/sync_routes.h"
#include "core/httpx/json.h"
#include "core/httpx/router.h"

namespace chatsvr {

bool App::allowedOrigin(std::string_view origin) const {
  const std::string port = std::to_string(this->port());
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (origin == "http://" + std::string(host) + ":" + port) return true;
  }
  return false;
}

// Fills routes_ once the parts it dereferences, such as importer_ and store_, exist. The handlers
// kept in the table capture this and the method pointer by value; the open and guarded helpers
// capture locals by reference and must not be kept after this call.
void App::buildRoutes() {
  httpx::Router& rt = routes_;
  using Method = void (App::*)(httpx::Request&, httpx::ResponseWriter&);

  // Open routes: origin guard only.
  auto open = [&](const char* method, const char* path, Method m) {
    rt.Handle(method, path, [this, m](httpx::Request& r, httpx::ResponseWriter& w) {
      (this->*m)(r, w);
    });
  };
  // Protected routes: the token guard in front of the handler.
  const Guard guard = [this](httpx::Handler h) -> httpx::Handler {
    return [this, h = std::move(h)](httpx::Request& r, httpx::ResponseWriter& w) {
      // The token is checked first, so a refused request cannot change the language and learns
      // nothing about its content type.
      if (!authorized(r)) {
        apierr::Write(w, apierr::New(401, "UNAUTHORIZED", "missing or invalid local token"));
        return;
      }
      // This runs before the content type check, so a request answered with 415 still sets the
      // language. A blank header leaves it as it was.
      if (std::string lang = base::TrimSpace(r.headers.Get("X-Language")); !lang.empty()) {
        setLanguage(lang);
      }
      if (r.method != "GET" && r.method != "HEAD") {
        std::string ct = r.headers.Get("Content-Type");
        // Matching the prefix lets parameters through, as in "application/json; charset=utf-8" or
        // a multipart boundary. A missing type passes too, and the body is left to the handler to
        // judge.
        if (!ct.empty() && !ct.starts_with("application/json") &&
            !ct.starts_with("multipart/form-data")) {
          apierr::Write(w, apierr::New(415, "UNSUPPORTED_MEDIA_TYPE", "unexpected content type"));
          return;
        }
      }
      h(r, w);
    };
  };
  auto guarded = [&](const char* method, const char* path, Method m) {
    rt.Handle(method, path, guard([this, m](httpx::Request& r, httpx::ResponseWriter& w) {
                (this->*m)(r, w);
              }));
  };

  open("GET", "/api/health", &App::handleHealth);
  open("POST", "/api/auth", &App::handleAuth);
  open("GET", "/auth", &App::handleLogin);
  guarded("GET", "/api/events", &App::handleEvents);
  RegisterImportRoutes(rt, guard, *importer_);
  RegisterSearchRoutes(rt, guard, *search_);
  RegisterExportRoutes(rt, guard, *exporter_);
  RegisterBackupRoutes(rt, guard, *backups_);
  RegisterSessionRoutes(rt, guard, *sessions_);
  RegisterGenerationRoutes(rt, guard, *generations_);
  guarded("GET", "/api/bootstrap", &App::handleBootstrap);
  RegisterProxyRoutes(rt, guard, *prefs_);
  RegisterSyncRoutes(rt, guard, *replicator_);
  RegisterSettingsRoutes(rt, guard,
                         SettingsDeps{.store = *store_,
                                      .prefs = *prefs_,
                                      .deviceID = deviceID_,
                                      .pairingView = [this] { return link_->View(); },
                                      .verifyTimeout = tuning_.verify_timeout});
  // The fetch runs under the App's base context and not under that of the request that asked for
  // it.
  RegisterAttachmentRoutes(rt, guard, *store_, *attachments_, [this](const std::string& id) {
    return replicator_->fetchRemoteAttachment(baseCtx(), id);
  });
}

void App::handleHealth(httpx::Request&, httpx::ResponseWriter& w) {
  httpx::WriteJSON(w, 200, {{"ok", true}, {"app", "tessiv"}, {"pid", static_cast<int>(getpid())}});
}

// The origin guard comes before the route lookup, so it covers open routes and static pages as
// well. Requests without an Origin header pass.
httpx::Handler App::Handler() {
  return [this](httpx::Request& r, httpx::ResponseWriter& w) {
    if (std::string origin = r.headers.Get("Origin"); !origin.empty() && !allowedOrigin(origin)) {
      apierr::Write(w, apierr::New(403, "BAD_ORIGIN", "origin not allowed"));
      return;
    }
    if (const httpx::Handler* h = routes_.Match(r)) {
      (*h)(r, w);
      return;
    }
    // A known path with another method ends here too: PUT /api/health gets a JSON 404, not a 405
    // and not a page from the static handler.
    if (r.path.starts_with("/api/")) {
      apierr::Write(w, apierr::New(404, "NOT_FOUND", "not found"));
      return;
    }
    staticHandler(r, w);
  };
}

}  // namespace chatsvr
