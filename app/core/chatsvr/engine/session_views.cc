// Sessions as the local API creates and shows them.
#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/httpx/json.h"
#include "core/chatsvr/engine/turn_tree.h"
#include "core/model/id.h"

namespace chatsvr {

base::Result<model::Session> App::CreateSession(const std::string& title) {
  model::Session s;
  s.ID = model::NewID();
  s.Title = title;
  s.OwnerID = deviceID_;
  s.CreatedAt = s.UpdatedAt = model::NowMS();
  s.SyncState = "local";
  if (auto r = store_->CreateSession(s); !r) return base::Fail(r.error());
  emit({{"type", "session_created"}, {"sessionId", s.ID}});
  return s;
}

void App::handleCreateSession(httpx::Request& r, httpx::ResponseWriter& w) {
  auto body = httpx::ReadJSONObject(r);
  if (!body) return apierr::Write(w, body.error());
  auto title = httpx::JSONString(*body, "title");
  if (!title) return apierr::Write(w, title.error());
  auto s = CreateSession(*title);
  if (!s) return apierr::Write(w, s.error());
  httpx::WriteJSON(w, 200, model::ToJSON(*s));
}

}  // namespace chatsvr

namespace chatsvr {

nlohmann::json ToJSON(const SessionDetail& d) {
  nlohmann::json turns = nlohmann::json::array();
  for (const model::Turn& t : d.Turns) turns.push_back(model::ToJSON(t));
  nlohmann::json j = {{"session", model::ToJSON(d.Session)},
                      {"turns", std::move(turns)},
                      {"path", d.Path},
                      {"readOnly", d.ReadOnly},
                      {"hasOpenTurn", d.HasOpenTurn}};
  if (!d.LocalOutput.empty()) {
    nlohmann::json lo = nlohmann::json::object();
    for (const auto& [tid, blocks] : d.LocalOutput) lo[tid] = model::ToJSON(blocks);
    j["localOutput"] = std::move(lo);
  }
  return j;
}

base::Result<SessionDetail> App::SessionDetail(const std::string& id) {
  auto s = store_->Session(id);
  if (!s) return base::Fail(s.error());
  auto turns = store_->Turns(id);
  if (!turns) return base::Fail(turns.error());
  for (model::Turn& t : *turns) {
    if (!t.Answer) {
      if (auto partial = getPartial(t.ID)) t.Answer = std::move(*partial);
    }
  }
  auto sel = store_->Selections(id);
  if (!sel) return base::Fail(sel.error());
  chatsvr::SessionDetail d;
  d.Session = std::move(*s);
  for (const model::Turn& t : visiblePath(*turns, &*sel)) {
    d.Path.push_back(t.ID);
    if (!t.Closed()) d.HasOpenTurn = true;
  }
  d.Turns = std::move(*turns);
  if (auto lo = store_->LocalOutputs(id)) d.LocalOutput = std::move(*lo);
  d.ReadOnly = d.Session.SyncState == "synced" && d.Session.OwnerID != deviceID_;
  return d;
}

base::Result<void> App::SelectVersion(const std::string& sessionID, const std::string& turnID) {
  auto t = store_->Turn(turnID);
  if (!t) return base::Fail(t.error());
  if (t->SessionID != sessionID) {
    return base::Fail(apierr::New(404, "TURN_NOT_FOUND", "turn not found"));
  }
  if (auto r = store_->SetSelection(sessionID, t->ParentTurnID, t->ID); !r) return r;
  emit({{"type", "session_updated"}, {"sessionId", sessionID}});
  return {};
}

void App::handleSessionDetail(httpx::Request& r, httpx::ResponseWriter& w) {
  auto d = SessionDetail(r.Param("id"));
  if (!d) return apierr::Write(w, d.error());
  httpx::WriteJSON(w, 200, ToJSON(*d));
}

void App::handleSelect(httpx::Request& r, httpx::ResponseWriter& w) {
  auto body = httpx::ReadJSONObject(r);
  if (!body) return apierr::Write(w, body.error());
  auto turnID = httpx::JSONString(*body, "turnId");
  if (!turnID) return apierr::Write(w, turnID.error());
  if (auto res = SelectVersion(r.Param("id"), *turnID); !res) return apierr::Write(w, res.error());
  httpx::WriteJSON(w, 200, {{"ok", true}});
}

}  // namespace chatsvr
