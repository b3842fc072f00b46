// Pairing with a sync service, the stored pairing, and the account views:
// POST /api/server/login, /api/server/officialLogin, /api/server/disconnect,
// GET /api/server/devices, DELETE /api/server/devices/{id},
// GET /api/server/account.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/apierr/apierr.h"
#include "core/base/strings.h"
#include "core/chatsvr/sync/replicator.h"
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

constexpr const char* kPlatform = "darwin";

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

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

std::shared_ptr<sessionsvr::Sync> Replicator::Sync() const {
  std::lock_guard lk(sync_.mu);
  return sync_.client;
}

void Replicator::setSync(std::shared_ptr<sessionsvr::Sync> client) {
  std::lock_guard lk(sync_.mu);
  sync_.client = std::move(client);
}

uint64_t Replicator::pairingGeneration() const {
  std::lock_guard lk(sync_.pairMu);
  return sync_.pairings;
}

void Replicator::retireSyncClient() {
  auto old = Sync();
  if (!old) return;
  // From here on syncCurrent(old) is false: every write of its work that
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

std::shared_ptr<sessionsvr::Sync> Replicator::newSyncClient(const std::string& baseURL,
                                                     const std::string& access,
                                                     const std::string& refresh,
                                                     int64_t expiresAt,
                                                     const std::string& deviceID) {
  auto c = std::make_shared<sessionsvr::Sync>(
      baseURL, access, refresh, expiresAt, deviceID, prefs_.Language(),
      sessionsvr::Options{.timeout = tuning_.sync_request_timeout,
                          .transfer = tuning_.transfer_limits});
  c->OnTokens = [this](const std::string& a, const std::string& r, int64_t exp) {
    saveServerTokens(a, r, exp);
  };
  c->OnError = [this](const base::Error& e) { health_.Note(e); };
  return c;
}

void Replicator::loadSync() {
  auto kv = [&](const char* k) { return store_.KV(k).value_or(""); };
  const std::string url = kv("server_url");
  const std::string access = kv("server_access_token"), refresh = kv("server_refresh_token");
  if (url.empty() || (access.empty() && refresh.empty())) return;
  int64_t expiresAt = 0;
  try {
    expiresAt = std::stoll(kv("server_access_expires_at"));
  } catch (const std::exception&) {
    expiresAt = 0;
  }
  setSync(newSyncClient(url, access, refresh, expiresAt, kv("server_device_id")));
}

void Replicator::saveServerTokens(const std::string& access, const std::string& refresh,
                           int64_t expiresAtMS) {
  (void)store_.SetKV("server_access_token", access);
  (void)store_.SetKV("server_refresh_token", refresh);
  (void)store_.SetKV("server_access_expires_at", std::to_string(expiresAtMS));
}

nlohmann::json Replicator::pairingView() const {
  auto c = Sync();
  if (!c) return {{"paired", false}, {"url", ""}, {"deviceId", ""}, {"kind", ""}};
  json v = {{"paired", true},
            {"url", c->BaseURL()},
            {"deviceId", c->DeviceID()},
            {"kind", store_.KV("server_kind").value_or("")}};
  // The health value, for the sync tab.
  if (std::string reason = health_.Reason(); !reason.empty()) {
    v["blocked"] = reason;
    v["blockedDetail"] = health_.Detail();
  }
  return v;
}

base::Result<void> Replicator::pairServer(const std::string& rawBaseURL,
                                   const sessionsvr::LoginResult& login, const std::string& kind,
                                   std::optional<uint64_t> startedAt) {
  // One pairing change at a time; the login's network call is behind us.
  std::lock_guard pairing(sync_.pairMu);
  if (startedAt && *startedAt != sync_.pairings) {
    return base::Fail(apierr::New(409, "PAIRING_CHANGED", "the sync pairing changed during the login"));
  }
  ++sync_.pairings;
  registry_.CancelAll();
  retireSyncClient();
  const std::string baseURL = TrimSlashes(rawBaseURL);
  const std::string storedID = store_.KV("server_id").value_or("");
  std::string previous = store_.KV("last_server_url").value_or("");
  if (previous.empty()) previous = store_.KV("server_url").value_or("");
  const std::string newID = login.ServerID.empty() ? baseURL : login.ServerID;
  const bool changed = !storedID.empty() ? storedID != newID
                                         : (!previous.empty() && TrimSlashes(previous) != baseURL);
  if (changed) {
    const std::string owner = login.DeviceID.empty() ? deviceID_ : login.DeviceID;
    if (auto r = store_.DetachSyncedSessions(owner); !r) return r;
    hub_.Broadcast({{"type", "sessions_changed"}});
  }
  (void)store_.SetKV("server_url", baseURL);
  (void)store_.SetKV("last_server_url", baseURL);
  (void)store_.SetKV("server_kind", kind);
  (void)store_.SetKV("server_id", newID);
  (void)store_.SetKV("server_device_id", login.DeviceID);
  saveServerTokens(login.AccessToken, login.RefreshToken, login.AccessExpiresAt);
  health_.Set("", "");
  auto client = newSyncClient(baseURL, login.AccessToken, login.RefreshToken,
                              login.AccessExpiresAt, login.DeviceID);
  setSync(client);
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
  const uint64_t started = pairingGeneration();
  auto call = base::WithTimeout(baseCtx(), tuning_.sync_call_timeout);
  auto login = sessionsvr::Login(call.ctx, *parsed, *password, display, kPlatform,
                                 deviceID_, prefs_.Language());
  call.cancel();
  if (!login) return apierr::Write(w, remoteAPIError(login.error()));
  const std::string baseURL = TrimSlashes(*parsed);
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
  const std::string baseURL = TrimSlashes(officialURL_);
  const uint64_t started = pairingGeneration();
  auto call = base::WithTimeout(baseCtx(), tuning_.sync_call_timeout);
  auto login = sessionsvr::LoginOfficial(call.ctx, baseURL, sessionsvr::normalizePhone(*phone),
                                         *password, display, kPlatform, deviceID_,
                                         prefs_.Language());
  call.cancel();
  if (!login) return apierr::Write(w, remoteAPIError(login.error()));
  if (auto p = pairServer(baseURL, *login, "official", started); !p) {
    return apierr::Write(w, p.error());
  }
  httpx::WriteJSON(w, 200,
                   {{"paired", true}, {"url", baseURL}, {"deviceId", login->DeviceID}, {"kind", "official"}});
}

void Replicator::handleDisconnect(httpx::Request&, httpx::ResponseWriter& w) {
  // Under the pairing lock, which the answer's write does not hold.
  std::unique_lock pairing(sync_.pairMu);
  ++sync_.pairings;  // a login under way when this lands changes nothing
  registry_.CancelAll();
  retireSyncClient();
  setSync(nullptr);
  health_.Set("", "");
  if (auto r = store_.DetachSyncedSessions(deviceID_); !r) {
    pairing.unlock();
    return apierr::Write(w, r.error());
  }
  hub_.Broadcast({{"type", "sessions_changed"}});
  for (const char* k : {"server_url", "server_access_token", "server_refresh_token",
                        "server_access_expires_at", "server_device_id", "server_kind"}) {
    (void)store_.SetKV(k, "");
  }
  pairing.unlock();
  httpx::WriteJSON(w, 200, {{"paired", false}});
}

namespace {
base::Error NotPaired() { return apierr::New(409, "NOT_PAIRED", "sync server is not connected"); }
}  // namespace

void Replicator::handleDevices(httpx::Request&, httpx::ResponseWriter& w) {
  auto c = Sync();
  if (!c) return apierr::Write(w, NotPaired());
  auto call = base::WithTimeout(baseCtx(), tuning_.sync_call_timeout);
  auto d = c->ListDevices(call.ctx);
  if (!d) return apierr::Write(w, remoteAPIError(d.error()));
  httpx::WriteJSON(w, 200, sessionsvr::ToJSON(*d));
}

void Replicator::handleRevokeDevice(httpx::Request& r, httpx::ResponseWriter& w) {
  auto c = Sync();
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
  auto c = Sync();
  if (!c) return apierr::Write(w, NotPaired());
  auto call = base::WithTimeout(baseCtx(), tuning_.sync_call_timeout);
  auto a = c->AccountInfo(call.ctx);
  if (!a) return apierr::Write(w, remoteAPIError(a.error()));
  httpx::WriteJSON(w, 200, sessionsvr::ToJSON(*a));
}

}  // namespace chatsvr
