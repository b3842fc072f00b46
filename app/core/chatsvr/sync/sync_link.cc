/*
 * Keeps the client for the paired sync service together with the stored values it can be rebuilt
 * from. Load turns those values into a client at once, while a new pairing goes through Begin,
 * whose Change keeps other changes waiting until it is destroyed. Tokens a client renews come back
 * through its callback into the store. The mutex guards the client pointer, the generation and the
 * changing flag, not the store.
 */
#include "core/chatsvr/sync/sync_link.h"

#include "core/apierr/apierr.h"
#include "core/base/strings.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/state/sync_health.h"
#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"

namespace chatsvr {

SyncLink::SyncLink(Deps d) : store_(d.store), prefs_(d.prefs), health_(d.health), tuning_(d.tuning) {}

// The caller gets its own reference, so the client stays alive during a call even if Set replaces
// it meanwhile.
std::shared_ptr<sessionsvr::Sync> SyncLink::Client() const {
  std::lock_guard lk(mu_);
  return client_;
}

// False for null, for a replaced client and for one whose lifetime has ended. Only addresses are
// compared, so the caller must still hold a reference to c.
bool SyncLink::Current(const sessionsvr::Sync* c) const {
  std::lock_guard lk(mu_);
  return c != nullptr && client_.get() == c && !c->lifetime().Done();
}

void SyncLink::Set(std::shared_ptr<sessionsvr::Sync> c) {
  std::lock_guard lk(mu_);
  client_ = std::move(c);
}

std::shared_ptr<sessionsvr::Sync> SyncLink::NewClient(const std::string& baseURL,
                                                      const std::string& access,
                                                      const std::string& refresh, int64_t expiresAt,
                                                      const std::string& deviceID) {
  auto c = std::make_shared<sessionsvr::Sync>(
      baseURL, access, refresh, expiresAt, deviceID, prefs_.Language(),
      sessionsvr::Options{.timeout = tuning_.sync_request_timeout,
                          .transfer = tuning_.transfer_limits});
  // Both callbacks capture this, so the link must outlive any use of the client that can call
  // them.
  c->OnTokens = [this](const std::string& a, const std::string& r, int64_t exp) {
    SaveTokens(a, r, exp);
  };
  c->OnError = [this](const base::Error& e) { health_.Note(e); };
  return c;
}

void SyncLink::Load() {
  auto kv = [&](const char* k) { return store_.KV(k).value_or(""); };
  const std::string url = kv("server_url");
  const std::string access = kv("server_access_token"), refresh = kv("server_refresh_token");
  if (url.empty() || (access.empty() && refresh.empty())) return;
  int64_t expiresAt = 0;
  try {
    // stoll throws on an empty or non-numeric value, which then counts as expiry 0.
    expiresAt = std::stoll(kv("server_access_expires_at"));
  } catch (const std::exception&) {
    expiresAt = 0;
  }
  Set(NewClient(url, access, refresh, expiresAt, kv("server_device_id")));
}

bool SyncLink::ChangesService(const std::string& baseURL, const std::string& newID) const {
  const std::string storedID = store_.KV("server_id").value_or("");
  // A known service id decides alone, so the same service under a new URL is no change. Without
  // one the URLs are compared, and baseURL must come without trailing slashes because only the
  // stored one is trimmed.
  if (!storedID.empty()) return storedID != newID;
  std::string previous = store_.KV("last_server_url").value_or("");
  if (previous.empty()) previous = store_.KV("server_url").value_or("");
  return !previous.empty() && base::TrimTrailingSlashes(previous) != baseURL;
}

void SyncLink::Store(const std::string& baseURL, const std::string& kind,
                     const std::string& serviceID, const sessionsvr::LoginResult& login) {
  (void)store_.SetKV("server_url", baseURL);
  (void)store_.SetKV("last_server_url", baseURL);
  (void)store_.SetKV("server_kind", kind);
  (void)store_.SetKV("server_id", serviceID);
  (void)store_.SetKV("server_device_id", login.DeviceID);
  SaveTokens(login.AccessToken, login.RefreshToken, login.AccessExpiresAt);
}

// Leaves server_id and last_server_url in place, as ChangesService needs them at the next pairing.
// The client in memory stays until Set replaces it.
void SyncLink::Forget() {
  for (const char* k : {"server_url", "server_access_token", "server_refresh_token",
                        "server_access_expires_at", "server_device_id", "server_kind"}) {
    (void)store_.SetKV(k, "");
  }
}

void SyncLink::SaveTokens(const std::string& access, const std::string& refresh,
                          int64_t expiresAtMS) {
  (void)store_.SetKV("server_access_token", access);
  (void)store_.SetKV("server_refresh_token", refresh);
  (void)store_.SetKV("server_access_expires_at", std::to_string(expiresAtMS));
}

nlohmann::json SyncLink::View() const {
  auto c = Client();
  if (!c) return {{"paired", false}, {"url", ""}, {"deviceId", ""}, {"kind", ""}};
  nlohmann::json v = {{"paired", true},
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

uint64_t SyncLink::Generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

base::Result<SyncLink::Change> SyncLink::Begin(std::optional<uint64_t> startedAt) {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return !changing_; });
  // Checked after the wait, since the change waited for may have raised the generation: a login
  // that started at 4 fails once another change made it 5.
  if (startedAt && *startedAt != generation_) {
    return base::Fail(apierr::New(409, "PAIRING_CHANGED", "the sync pairing changed during the login"));
  }
  ++generation_;
  // The flag, not the mutex, excludes other changes after the return, so the holder can call Set
  // and Client, which lock mu_ themselves. Calling Begin again while holding a Change would wait
  // forever.
  changing_ = true;
  return Change(this);
}

SyncLink::Change::~Change() {
  if (!link_) return;
  {
    // Cleared under the mutex so that a waiter in Begin cannot miss it, and released before the
    // notify so the woken thread can lock at once.
    std::lock_guard lk(link_->mu_);
    link_->changing_ = false;
  }
  link_->changed_.notify_all();
}

}  // namespace chatsvr
