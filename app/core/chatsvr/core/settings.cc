// GET/PUT /api/settings and POST /api/settings/verify: thin handlers over
// Preferences.
#include <boost/url/parse.hpp>

#include "core/apierr/apierr.h"
#include "core/base/strings.h"
#include "core/chatsvr/core/settings_routes.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/store/store.h"
#include "core/httpx/json.h"
#include "core/vantrel/client.h"

namespace chatsvr {

// Answers both GET and a successful PUT. The API key itself is never part of it; hasKey only tells
// whether one is set.
nlohmann::json SettingsView(const Preferences& prefs, const std::string& deviceID,
                            nlohmann::json pairing) {
  const chatsvr::Settings s = prefs.Get();
  auto [on, supported] = prefs.AutoStartView();
  return {{"hasKey", !s.APIKey.empty()},
          {"baseUrl", s.BaseURL},
          {"model", s.Model},
          {"thinking", s.Thinking},
          {"search", s.Search},
          {"safetyCheck", s.SafetyCheck},
          {"autoStart", on},
          {"autoStartSupported", supported},
          {"deviceName", s.DeviceName},
          {"deviceId", deviceID},
          {"server", std::move(pairing)}};
}

namespace {

// Works as a partial update: a member that is absent or null leaves its setting alone. All type
// checks come first, so a body such as {"model":"m","thinking":"yes"} is refused without storing
// the model.
void HandleSave(const SettingsDeps& d, httpx::Request& r, httpx::ResponseWriter& w) {
  auto body = httpx::ReadJSONObject(r);
  if (!body) return apierr::Write(w, body.error());
  // Member types are checked before anything is stored.
  auto apiKey = httpx::JSONString(*body, "apiKey");
  auto clearKey = httpx::JSONBool(*body, "clearKey");
  auto baseUrl = httpx::JSONString(*body, "baseUrl");
  auto modelName = httpx::JSONString(*body, "model");
  auto deviceName = httpx::JSONString(*body, "deviceName");
  // The loop goes over pointers so that the results are not copied; the first one holding an error
  // is the one reported.
  for (auto* f : {&apiKey, &baseUrl, &modelName, &deviceName}) {
    if (!*f) return apierr::Write(w, f->error());
  }
  if (!clearKey) return apierr::Write(w, clearKey.error());
  // Pairs the JSON member with the key in the store, which differ for safetyCheck.
  const char* switches[][2] = {
      {"thinking", "thinking"}, {"search", "search"}, {"safetyCheck", "safety_check"}};
  for (auto& [member, key] : switches) {
    // This check is also what lets the later get<bool>() run without throwing on another type.
    if (auto v = httpx::JSONBool(*body, member); !v) return apierr::Write(w, v.error());
  }
  if (auto v = httpx::JSONBool(*body, "autoStart"); !v) return apierr::Write(w, v.error());
  // Testing contains first matters, since operator[] on a missing member would insert a null.
  auto has = [&](const char* k) { return body->contains(k) && !(*body)[k].is_null(); };

  // A blank key is ignored and does not erase the stored one; erasing takes clearKey.
  if (has("apiKey") && !base::IsBlank(*apiKey)) (void)d.store.SetKV("api_key", base::TrimSpace(*apiKey));
  // Runs after the key is stored, so clearKey wins when a request sends both.
  if (*clearKey) (void)d.store.SetKV("api_key", "");
  if (has("baseUrl")) {
    std::string u = base::TrimSpace(*baseUrl);
    auto parsed = boost::urls::parse_absolute_uri(u);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") ||
        parsed->encoded_host().empty()) {
      return apierr::Write(w, apierr::New(400, "BAD_URL", "baseUrl must be an http(s) URL"));
    }
    while (!u.empty() && u.back() == '/') u.pop_back();
    (void)d.store.SetKV("base_url", u);
  }
  if (has("model") && !modelName->empty()) (void)d.store.SetKV("model", *modelName);
  for (auto& [member, key] : switches) {
    if (has(member)) (void)d.store.SetKV(key, (*body)[member].get<bool>() ? "1" : "0");
  }
  if (has("autoStart")) {
    if (!d.prefs.AutoStart()) {
      return apierr::Write(w, apierr::New(400, "AUTO_START_UNSUPPORTED",
                                          "auto start is not supported on this platform"));
    }
    if (auto s = d.prefs.AutoStart()->Set((*body)["autoStart"].get<bool>()); !s) {
      return apierr::Write(w, apierr::New(500, "AUTO_START_FAILED", s.error().Text()));
    }
  }
  if (has("deviceName")) d.prefs.SetDevice(*deviceName);
  // Has to follow the writes and precede the answer, because SettingsView reads from the
  // preferences and not from the store.
  d.prefs.Reload();
  httpx::WriteJSON(w, 200, SettingsView(d.prefs, d.deviceID, d.pairingView()));
}

// Tries the key from the request against the saved base URL and stores nothing, so a key can be
// tested before it is saved.
void HandleVerify(const SettingsDeps& d, httpx::Request& r, httpx::ResponseWriter& w) {
  auto body = httpx::ReadJSONObject(r);
  if (!body) return apierr::Write(w, body.error());
  auto key = httpx::JSONString(*body, "apiKey");
  if (!key) return apierr::Write(w, key.error());
  if (base::IsBlank(*key)) {
    return apierr::Write(w, apierr::New(400, "NO_API_KEY", "apiKey is required"));
  }
  const chatsvr::Settings s = d.prefs.Get();
  vantrel::Client client = vantrel::New(s.BaseURL, *key);
  // Derived from the request's context, so the call is bound by that context as well as by the
  // timeout.
  auto limited = base::WithTimeout(r.ctx, d.verifyTimeout);
  auto res = client.VerifyKey(limited.ctx);
  if (res) return httpx::WriteJSON(w, 200, {{"ok", true}});
  const base::Error& err = res.error();
  // These defaults stand for failures that no branch below picks out, such as an upstream 404.
  int status = 502;
  std::string code = "VERIFY_FAILED";
  auto api = vantrel::APIError::From(err);
  // A timeout counts only when there is no API error in hand; an actual upstream answer takes
  // precedence.
  if (err.Is(base::ErrorKind::kDeadlineExceeded) && !api) {
    status = 504;
    code = "VERIFY_TIMEOUT";
  } else if (api && api->Status == 401) {
    status = 401;
    code = "INVALID_KEY";
  } else if (api && api->Status == 402) {
    status = 402;
    code = "INSUFFICIENT_BALANCE";
  } else if (api && api->Status == 429) {
    status = 429;
    code = "RATE_LIMITED";
  } else if (api && api->Status >= 500) {
    // Only the code changes and the status stays 502: an upstream 503 is reported as 502 with
    // UPSTREAM_ERROR.
    code = "UPSTREAM_ERROR";
  }
  apierr::Write(w, apierr::New(status, code, err.Text()));
}

}  // namespace

void RegisterSettingsRoutes(httpx::Router& rt, const Guard& guarded, SettingsDeps deps) {
  // The handlers outlive this call, so they share one constant copy of the dependencies, which
  // lives as long as the last of them.
  auto d = std::make_shared<const SettingsDeps>(std::move(deps));
  rt.Handle("GET", "/api/settings", guarded([d](httpx::Request&, httpx::ResponseWriter& w) {
              httpx::WriteJSON(w, 200, SettingsView(d->prefs, d->deviceID, d->pairingView()));
            }));
  rt.Handle("PUT", "/api/settings",
            guarded([d](httpx::Request& r, httpx::ResponseWriter& w) { HandleSave(*d, r, w); }));
  rt.Handle("POST", "/api/settings/verify",
            guarded([d](httpx::Request& r, httpx::ResponseWriter& w) { HandleVerify(*d, r, w); }));
}

}  // namespace chatsvr
