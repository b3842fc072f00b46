// Pairing with a sync service, the stored pairing, and the account views:
// POST /api/server/login, /api/server/officialLogin, /api/server/disconnect,
// GET /api/server/devices, DELETE /api/server/devices/{id},
// GET /api/server/account.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/apierr/apierr.h"
#include "core/base/strings.h"
#include "core/base/sys.h"
#include "core/chatsvr/sync/replicator.h"
#include "core/chatsvr/sync/sync_link.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/chatsvr/engine/sessions.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/state/sync_health.h"
#include "core/chatsvr/state/sync_journal.h"
#include "core/chatsvr/state/turn_registry.h"
#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/download_queue.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/httpx/json.h"

namespace chatsvr {

using json = nlohmann::json;

namespace {

base::Error BadURL(const char* message = "url must be an http(s) URL") {
  return apierr::New(400, "BAD_URL", message);
}

// The self-hosted address in its normalised text form, or the refusal.
base::Result<std::string> ParseServiceURL(const std::string& text) {
  const std::string trimmed = base::TrimSpace(text);  // parse results point into it
  auto u = boost::urls::parse_absolute_uri(trimmed);
  if (!u) return base::Fail(BadURL());
  boost::urls::url url(*u);
  std::string scheme(url.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if ((scheme != "http" && scheme != "https") || url.encoded_host().empty()) {
    return base::Fail(BadURL());
  }
  // The address is shown in the browser and kept in the database: it must
  // not carry credentials.
  if (url.has_userinfo()) return base::Fail(BadURL("url must not contain a user name or password"));
  url.normalize_scheme();
  url.normalize_authority();
  return std::string(url.buffer());
}

}  // namespace

void Replicator::retireSyncClient() {
  auto old = link_.Client();
  if (!old) return;
  // From here on link_.Current(old) is false: every write of its work that
  // has not passed its check yet is refused, and its calls end.
  old->Close();
  // Every such write happens under a sync lock, after the check: once each
  // lock was free, none that passed its check before the Close is still
  // under way. Locks are never removed, so the pointers stay valid; a lock
  // added later is taken by work that checks after the Close.
  std::vector<std::pair<std::string, std::mutex*>> locks;
  {
    std::lock_guard lk(sync_.opsMu);
    for (const auto& [name, m] : sync_.ops) locks.emplace_back(name, m.get());
  }
  for (const auto& [name, m] : locks) {
    if (!m->try_lock()) {
      if (tuning_.pairing_lock_wait) tuning_.pairing_lock_wait(name);
      m->lock();
    }
    m->unlock();
  }
  // The service's updatedAt at the last pulls belongs to the old pairing:
  // sessions detached meanwhile, or another service's, must be pulled again.
  std::lock_guard lk(sync_.seenMu);
  sync_.seen.clear();
}

std::mutex& Replicator::sessionSyncLock(const std::string& name) {
  std::lock_guard lk(sync_.opsMu);
  auto& m = sync_.ops[name];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

base::Result<void> Replicator::pairServer(const std::string& rawBaseURL,
                                   const sessionsvr::LoginResult& login, const std::string& kind,
                                   std::optional<uint64_t> startedAt) {
  // One pairing change at a time; the login's network call is behind us.
  auto change = link_.Begin(startedAt);
  if (!change) return base::Fail(change.error());
  registry_.CancelAll();
  retireSyncClient();
  const std::string baseURL = base::TrimTrailingSlashes(rawBaseURL);
  const std::string newID = login.ServerID.empty() ? baseURL : login.ServerID;
  if (link_.ChangesService(baseURL, newID)) {
    const std::string owner = login.DeviceID.empty() ? deviceID_ : login.DeviceID;
    if (auto r = store_.DetachSyncedSessions(owner); !r) return r;
    hub_.Broadcast({{"type", "sessions_changed"}});
  }
  link_.Store(baseURL, kind, newID, login);
  health_.Set("", "");
  auto client = link_.NewClient(baseURL, login.AccessToken, login.RefreshToken,
                                login.AccessExpiresAt, login.DeviceID);
  link_.Set(client);
  startStream(client);
  return {};
}

void Replicator::handleServerLogin(httpx::Request& r, httpx::ResponseWriter& w) {
  auto body = httpx::ReadJSONObject(r);
  if (!body) return apierr::Write(w, body.error());
  auto url = httpx::JSONString(*body, "url");
  auto password = httpx::JSONString(*body, "password");
  auto name = httpx::JSONString(*body, "name");
  for (auto* f : {&url, &password, &name}) {
    if (!*f) return apierr::Write(w, f->error());
  }
  auto parsed = ParseServiceURL(*url);
  if (!parsed) return apierr::Write(w, parsed.error());
  std::string display = base::TrimSpace(*name);
  if (display.empty()) display = prefs_.Device();
  const uint64_t started = link_.Generation();
  auto call = base::WithTimeout(baseCtx(), tuning_.sync_call_timeout);
  auto login = sessionsvr::Login(call.ctx, *parsed, *password, display, base::sys::PlatformName(),
                                 deviceID_, prefs_.Language());
  call.cancel();
  if (!login) return apierr::Write(w, remoteAPIError(login.error()));
  const std::string baseURL = base::TrimTrailingSlashes(*parsed);
  if (auto p = pairServer(baseURL, *login, "selfHosted", started); !p) {
    return apierr::Write(w, p.error());
  }
  httpx::WriteJSON(w, 200,
                   {{"paired", true}, {"url", baseURL}, {"deviceId", login->DeviceID}, {"kind", "selfHosted"}});
}

void Replicator::handleOfficialLogin(httpx::Request& r, httpx::ResponseWriter& w) {
  auto body = httpx::ReadJSONObject(r);
  if (!body) return apierr::Write(w, body.error());
  auto phone = httpx::JSONString(*body, "phone");
  auto password = httpx::JSONString(*body, "password");
  auto name = httpx::JSONString(*body, "name");
  for (auto* f : {&phone, &password, &name}) {
    if (!*f) return apierr::Write(w, f->error());
  }
  if (base::TrimSpace(*phone).empty() || password->empty()) {
    return apierr::Write(w, apierr::New(400, "BAD_REQUEST", "phone and password are required"));
  }
  std::string display = base::TrimSpace(*name);
  if (display.empty()) display = prefs_.Device();
  const std::string baseURL = base::TrimTrailingSlashes(officialURL_);
  const uint64_t started = link_.Generation();
  auto call = base::WithTimeout(baseCtx(), tuning_.sync_call_timeout);
  auto login = sessionsvr::LoginOfficial(call.ctx, baseURL, sessionsvr::normalizePhone(*phone),
                                         *password, display, base::sys::PlatformName(), deviceID_,
                                         prefs_.Language());
  call.cancel();
  if (!login) return apierr::Write(w, remoteAPIError(login.error()));
  if (auto p = pairServer(baseURL, *login, "official", started); !p) {
    return apierr::Write(w, p.error());
  }
  httpx::WriteJSON(w, 200,
                   {{"paired", true}, {"url", baseURL}, {"deviceId", login->DeviceID}, {"kind", "official"}});
}

base::Result<void> Replicator::disconnect() {
  auto change = link_.Begin();
  if (!change) return base::Fail(change.error());
  registry_.CancelAll();
  retireSyncClient();
  link_.Set(nullptr);
  health_.Set("", "");
  if (auto r = store_.DetachSyncedSessions(deviceID_); !r) return r;
  hub_.Broadcast({{"type", "sessions_changed"}});
  link_.Forget();
  return {};
}

void Replicator::handleDisconnect(httpx::Request&, httpx::ResponseWriter& w) {
  // The answer is written after the pairing change ended.
  if (auto r = disconnect(); !r) return apierr::Write(w, r.error());
  httpx::WriteJSON(w, 200, {{"paired", false}});
}

namespace {
base::Error NotPaired() { return apierr::New(409, "NOT_PAIRED", "sync server is not connected"); }
}  // namespace

void Replicator::handleDevices(httpx::Request&, httpx::ResponseWriter& w) {
  auto c = link_.Client();
  if (!c) return apierr::Write(w, NotPaired());
  auto call = base::WithTimeout(baseCtx(), tuning_.sync_call_timeout);
  auto d = c->ListDevices(call.ctx);
  if (!d) return apierr::Write(w, remoteAPIError(d.error()));
  httpx::WriteJSON(w, 200, sessionsvr::ToJSON(*d));
}

void Replicator::handleRevokeDevice(httpx::Request& r, httpx::ResponseWriter& w) {
  auto c = link_.Client();
  if (!c) return apierr::Write(w, NotPaired());
  const std::string id = base::TrimSpace(r.Param("id"));
  if (id.empty()) return apierr::Write(w, apierr::New(400, "BAD_REQUEST", "deviceId is required"));
  auto call = base::WithTimeout(baseCtx(), tuning_.sync_call_timeout);
  if (auto res = c->RevokeDevice(call.ctx, id); !res) {
    return apierr::Write(w, remoteAPIError(res.error()));
  }
  httpx::WriteJSON(w, 200, {{"ok", true}});
}

void Replicator::handleAccount(httpx::Request&, httpx::ResponseWriter& w) {
  auto c = link_.Client();
  if (!c) return apierr::Write(w, NotPaired());
  auto call = base::WithTimeout(baseCtx(), tuning_.sync_call_timeout);
  auto a = c->AccountInfo(call.ctx);
  if (!a) return apierr::Write(w, remoteAPIError(a.error()));
  httpx::WriteJSON(w, 200, sessionsvr::ToJSON(*a));
}

}  // namespace chatsvr
