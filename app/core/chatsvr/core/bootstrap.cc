// GET /api/bootstrap and GET /api/sessions: the start-up snapshot and the
// session list with each session's transfer state.
#include <optional>
#include <set>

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

// One statement gathers every session with its turn facts; nothing of the
// questions or answers is decoded, so the list stays fast for thousands of
// sessions.
base::Result<nlohmann::json> App::sessionViews() {
  auto sessions = store_->SessionSummaries();
  if (!sessions) return base::Fail(sessions.error());
  std::string blocked, detail;
  {
    std::shared_lock lk(blockMu_);
    blocked = blocked_;
    detail = blockedDetail_;
  }
  std::set<std::string> sending;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, on] : sending_) sending.insert(id);
  }
  std::optional<std::string> pairedServerID;  // read once, when first needed
  nlohmann::json out = nlohmann::json::array();
  for (const store::Store::SessionSummary& sum : *sessions) {
    const model::Session& s = sum.Session;
    TransferFacts f;
    f.hasFragment = sum.HasFragment;
    f.blocked = blocked;
    f.sending = sending.contains(s.ID);
    f.syncState = s.SyncState;
    f.serverID = s.ServerID;
    if (s.SyncState == "synced" && !s.ServerID.empty() && !pairedServerID) {
      pairedServerID = store_->KV("server_id").value_or("");
    }
    f.pairedServerID = pairedServerID.value_or("");
    f.pending = s.SyncState == "synced" && sum.HasPending;

    nlohmann::json v = model::ToJSON(s);
    v["readOnly"] = s.SyncState == "synced" && s.OwnerID != deviceID_;
    v["hasOpenTurn"] = sum.HasOpenTurn;
    const std::string state = transferState(f);
    v["transferState"] = state;
    v["hasFragment"] = f.hasFragment;
    if (state == "blocked") {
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
