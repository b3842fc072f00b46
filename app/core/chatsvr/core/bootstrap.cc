// GET /api/bootstrap: the start-up snapshot (device, pairing, settings and
// the session list).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <set>

#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/core/settings_routes.h"
#include "core/httpx/json.h"
#include "core/model/json_writer.h"
#include "core/model/records.h"

namespace chatsvr {

std::string OfficialSyncURL() { return TESSIV_OFFICIAL_SYNC_URL; }

// The members before and after the session list are written around it in
// the one buffer that goes out, so the 2 MB list is never copied.
base::Result<std::string> App::bootstrapJSON() {
  nlohmann::json settings = SettingsView(*prefs_, deviceID_, link_->View());
  settings.erase("deviceId");
  settings.erase("server");
  std::string out = "{\"device\":";
  out += model::DumpJSON(nlohmann::json{{"id", deviceID_}, {"name", prefs_->Device()}});
  out += ",\"officialBaseUrl\":";
  model::AppendJSONString(out, replicator_->officialSyncURL());
  out += ",\"server\":";
  out += model::DumpJSON(link_->View());
  out += ",\"sessions\":";
  if (auto r = sessions_->AppendList(out); !r) return base::Fail(r.error());
  out += ",\"settings\":";
  out += model::DumpJSON(settings);
  out += '}';
  return out;
}

void App::handleBootstrap(httpx::Request&, httpx::ResponseWriter& w) {
  auto b = bootstrapJSON();
  if (!b) return apierr::Write(w, b.error());
  httpx::WriteJSONText(w, 200, std::move(*b));
}

}  // namespace chatsvr
