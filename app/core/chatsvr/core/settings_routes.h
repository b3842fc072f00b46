// The settings routes of the local API: GET/PUT /api/settings and POST
// /api/settings/verify (a key check against the LLM service).
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/chatsvr/state/route_guard.h"
#include "core/httpx/router.h"

namespace store {
class Store;
}

namespace chatsvr {

class Preferences;

// The settings as GET /api/settings shows them, with the pairing view.
nlohmann::json SettingsView(const Preferences& prefs, const std::string& deviceID,
                            nlohmann::json pairing);

struct SettingsDeps {
  store::Store& store;
  Preferences& prefs;
  std::string deviceID;
  std::function<nlohmann::json()> pairingView;
  std::chrono::milliseconds verifyTimeout;
};

void RegisterSettingsRoutes(httpx::Router& rt, const Guard& guarded, SettingsDeps deps);

}  // namespace chatsvr
