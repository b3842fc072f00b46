// GET /api/bootstrap and GET /api/sessions: the start-up snapshot and the
// session list with each session's transfer state.
#include <algorithm>
#include <atomic>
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

namespace {
// The length of the last list written, a little more: the next one is about
// as long, so its buffer is reserved once instead of grown by copying.
std::atomic<size_t> listBytesHint{0};
}  // namespace

// The session list as JSON text. The facts come from indexes
// (Store::EachSessionSummary) and each view is written straight into the
// text from the row as it is read, with its members in ascending key order,
// so the result is the document form without building a record or a
// document per session: with 10,000 sessions building and writing documents
// took longer than reading the database.
base::Result<void> App::appendSessionViews(std::string& out) {
  std::string blocked, detail;
  {
    std::shared_lock lk(blockMu_);
    blocked = blocked_;
    detail = blockedDetail_;
  }
  std::set<std::string, std::less<>> sending;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, on] : sending_) sending.insert(id);
  }
  // Read before the rows: the store is held while they are written.
  auto pairedServerID = store_->KV("server_id");
  if (!pairedServerID) return base::Fail(pairedServerID.error());
  // One set of facts for every session: assigning into its strings reuses
  // their buffers instead of allocating per session.
  TransferFacts f;
  f.blocked = blocked;
  f.pairedServerID = *pairedServerID;
  const size_t start = out.size();
  out.reserve(out.size() + std::max<size_t>(listBytesHint.load(std::memory_order_relaxed), 4096));
  out += '[';
  bool firstSession = true;
  // The members go straight into the text with their keys as literals:
  // escaping the same constant keys again for each of 10,000 sessions was a
  // measurable part of the request.
  auto r = store_->EachSessionSummary([&](const store::Store::SessionSummaryRow& s)
                                          -> base::Result<void> {
    f.hasFragment = s.HasFragment;
    f.sending = !sending.empty() && sending.contains(s.ID);
    f.syncState = s.SyncState;
    f.serverID = s.ServerID;
    f.pending = s.SyncState == "synced" && s.HasPending;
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
    out += s.HasOpenTurn ? ",\"hasOpenTurn\":true" : ",\"hasOpenTurn\":false";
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
    return {};
  });
  if (!r) {
    out.resize(start);
    return base::Fail(r.error());
  }
  out += ']';
  listBytesHint.store(out.size() - start + out.size() / 16, std::memory_order_relaxed);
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
