// GET /api/bootstrap and GET /api/sessions: the start-up snapshot and the
// session list with each session's transfer state.
#include <charconv>
#include <optional>
#include <set>

#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/httpx/json.h"
#include "core/model/json_writer.h"
#include "core/model/records.h"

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

// The session list as JSON text. The facts come from indexes
// (Store::SessionSummaries) and each view is written straight into the text
// with its members in ascending key order, so the result is the document form
// without building one document per session: with 10,000 sessions building
// and writing documents took longer than reading the database.
base::Result<void> App::appendSessionViews(std::string& out) {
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
  // One set of facts for every session: assigning into its strings reuses
  // their buffers instead of allocating per session.
  TransferFacts f;
  f.blocked = blocked;
  // The members go straight into the text with their keys as literals:
  // escaping the same constant keys again for each of 10,000 sessions was a
  // measurable part of the request.
  out.reserve(out.size() + sessions->size() * 256 + 4096);
  out += '[';
  bool firstSession = true;
  for (const store::Store::SessionSummary& sum : *sessions) {
    const model::Session& s = sum.Session;
    f.hasFragment = sum.HasFragment;
    f.sending = sending.contains(s.ID);
    f.syncState = s.SyncState;
    f.serverID = s.ServerID;
    if (s.SyncState == "synced" && !s.ServerID.empty() && !pairedServerID) {
      pairedServerID = store_->KV("server_id").value_or("");
      f.pairedServerID = *pairedServerID;
    }
    f.pending = s.SyncState == "synced" && sum.HasPending;
    const std::string state = transferState(f);

    out += firstSession ? "{" : ",{";
    firstSession = false;
    if (state == "blocked") {
      if (!detail.empty()) {
        out += "\"blockedDetail\":";
        model::AppendJSONString(out, detail);
        out += ',';
      }
      if (!blocked.empty()) {
        out += "\"blockedReason\":";
        model::AppendJSONString(out, blocked);
        out += ',';
      }
    }
    char num[24];
    out += "\"createdAt\":";
    out.append(num, std::to_chars(num, num + sizeof num, s.CreatedAt).ptr);
    out += f.hasFragment ? ",\"hasFragment\":true" : ",\"hasFragment\":false";
    out += sum.HasOpenTurn ? ",\"hasOpenTurn\":true" : ",\"hasOpenTurn\":false";
    out += ",\"id\":";
    model::AppendJSONString(out, s.ID);
    out += ",\"ownerDeviceId\":";
    model::AppendJSONString(out, s.OwnerID);
    out += s.SyncState == "synced" && s.OwnerID != deviceID_ ? ",\"readOnly\":true"
                                                             : ",\"readOnly\":false";
    if (!s.SyncState.empty()) {
      out += ",\"syncState\":";
      model::AppendJSONString(out, s.SyncState);
    }
    out += ",\"title\":";
    model::AppendJSONString(out, s.Title);
    out += ",\"transferState\":";
    model::AppendJSONString(out, state);
    out += ",\"updatedAt\":";
    out.append(num, std::to_chars(num, num + sizeof num, s.UpdatedAt).ptr);
    out += '}';
  }
  out += ']';
  return {};
}

// The members before and after the session list are written around it in
// the one buffer that goes out, so the 2 MB list is never copied.
base::Result<std::string> App::bootstrapJSON() {
  nlohmann::json settings = settingsView();
  settings.erase("deviceId");
  settings.erase("server");
  std::string out = "{\"device\":";
  out += model::DumpJSON(nlohmann::json{{"id", deviceID_}, {"name", device()}});
  out += ",\"officialBaseUrl\":";
  model::AppendJSONString(out, officialURL_);
  out += ",\"server\":";
  out += model::DumpJSON(pairingView());
  out += ",\"sessions\":";
  if (auto r = appendSessionViews(out); !r) return base::Fail(r.error());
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

void App::handleSessions(httpx::Request&, httpx::ResponseWriter& w) {
  std::string out = "{\"sessions\":";
  if (auto r = appendSessionViews(out); !r) return apierr::Write(w, r.error());
  out += '}';
  httpx::WriteJSONText(w, 200, std::move(out));
}

}  // namespace chatsvr
