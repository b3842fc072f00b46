// GET /api/bootstrap and GET /api/sessions: the start-up snapshot and the
// session list with each session's transfer state.
#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/httpx/json.h"

namespace chatsvr {

std::string OfficialSyncURL() { return TESSIV_OFFICIAL_SYNC_URL; }

std::string transferState(const TransferFacts& f) {
  if (f.hasFragment) return "fragment";
  if (!f.blocked.empty()) return "blocked";
  if (f.sending) return "uploading";
  if (f.syncState != "synced") return "local";
  if (!f.serverID.empty() && f.serverID != f.pairedServerID) return "local";
  if (f.pending) return "pending";
  return "synced";
}

base::Result<nlohmann::json> App::sessionViews() {
  auto sessions = store_->Sessions();
  if (!sessions) return base::Fail(sessions.error());
  std::string blocked, detail;
  {
    std::shared_lock lk(blockMu_);
    blocked = blocked_;
    detail = blockedDetail_;
  }
  std::string pairedServerID;
  bool pairedRead = false;
  nlohmann::json out = nlohmann::json::array();
  for (const model::Session& s : *sessions) {
    // Per-session lookups that fail show the defaults.
    bool hasOpenTurn = false;
    if (auto turns = store_->Turns(s.ID)) {
      for (const model::Turn& t : *turns) hasOpenTurn = hasOpenTurn || !t.Answer;
    }
    auto lo = store_->LocalOutputs(s.ID);
    TransferFacts f;
    f.hasFragment = lo && !lo->empty();
    f.blocked = blocked;
    {
      std::lock_guard lk(mu_);
      f.sending = sending_.contains(s.ID);
    }
    f.syncState = s.SyncState;
    f.serverID = s.ServerID;
    if (s.SyncState == "synced" && !s.ServerID.empty() && !pairedRead) {
      pairedServerID = store_->KV("server_id").value_or("");
      pairedRead = true;
    }
    f.pairedServerID = pairedServerID;
    f.pending = s.SyncState == "synced" && store_->HasPending(s.ID).value_or(false);

    nlohmann::json v = model::ToJSON(s);
    v["readOnly"] = s.SyncState == "synced" && s.OwnerID != deviceID_;
    v["hasOpenTurn"] = hasOpenTurn;
    v["transferState"] = transferState(f);
    v["hasFragment"] = f.hasFragment;
    if (v["transferState"] == "blocked") {
      if (!blocked.empty()) v["blockedReason"] = blocked;
      if (!detail.empty()) v["blockedDetail"] = detail;
    }
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<nlohmann::json> App::Bootstrap() {
  auto sessions = sessionViews();
  if (!sessions) return base::Fail(sessions.error());
  nlohmann::json settings = settingsView();
  settings.erase("deviceId");
  settings.erase("server");
  return nlohmann::json{{"device", {{"id", deviceID_}, {"name", device()}}},
                        {"settings", std::move(settings)},
                        {"server", pairingView()},
                        {"officialBaseUrl", OfficialSyncURL()},
                        {"sessions", std::move(*sessions)}};
}

void App::handleBootstrap(httpx::Request&, httpx::ResponseWriter& w) {
  auto b = Bootstrap();
  if (!b) return apierr::Write(w, b.error());
  httpx::WriteJSON(w, 200, *b);
}

void App::handleSessions(httpx::Request&, httpx::ResponseWriter& w) {
  auto s = sessionViews();
  if (!s) return apierr::Write(w, s.error());
  httpx::WriteJSON(w, 200, {{"sessions", std::move(*s)}});
}

}  // namespace chatsvr
