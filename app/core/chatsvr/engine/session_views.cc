// Sessions as the local API creates and shows them.
#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/httpx/json.h"
#include "core/chatsvr/engine/turn_tree.h"
#include "core/model/id.h"
#include "core/model/json_writer.h"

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

// The text of ToJSON(SessionDetail(id)), written straight from the stored
// rows: a question or answer in the form the encoder writes is copied as it
// stands (model::CanonicalQ / CanonicalAnswer), any other is decoded and
// encoded again, with the error SessionDetail would give when that fails. A
// long session thus costs one pass of the JSON parser over its text instead
// of building, copying and writing every answer as a document.
base::Result<std::string> App::sessionDetailJSON(const std::string& id) {
  auto s = store_->Session(id);
  if (!s) return base::Fail(s.error());
  auto rows = store_->TurnRows(id);
  if (!rows) return base::Fail(rows.error());
  auto sel = store_->Selections(id);
  if (!sel) return base::Fail(sel.error());

  // What the tree needs of each turn: ids, order and whether it is closed.
  std::vector<model::Turn> tree;
  tree.reserve(rows->size());
  std::vector<std::string> answers(rows->size());  // JSON text, "" for none
  size_t bytes = 0;
  for (size_t i = 0; i < rows->size(); ++i) {
    store::Store::TurnRow& row = (*rows)[i];
    model::Turn t;
    t.ID = row.ID;
    t.SessionID = id;
    t.ParentTurnID = row.ParentTurnID;
    t.CreatedAt = row.CreatedAt;
    if (!model::CanonicalQ(row.QJSON)) {
      auto q = model::Decode<model::Q>(row.QJSON);
      if (!q) return base::Fail(base::Error::Wrap(q.error(), "decode q " + row.ID));
      row.QJSON = model::Encode(*q);
    }
    std::string status;
    if (row.AJSON) {
      if (model::CanonicalAnswer(*row.AJSON, &status)) {
        answers[i] = std::move(*row.AJSON);
      } else {
        auto a = model::Decode<model::Answer>(*row.AJSON);
        if (!a) return base::Fail(base::Error::Wrap(a.error(), "decode answer " + row.ID));
        status = a->Status;
        answers[i] = model::Encode(*a);
      }
      t.Answer = model::Answer{.Status = status};
    } else if (auto partial = getPartial(t.ID)) {
      answers[i] = model::Encode(*partial);
      t.Answer = model::Answer{.Status = partial->Status};
    }
    bytes += row.QJSON.size() + answers[i].size() + 128;
    tree.push_back(std::move(t));
  }
  bool hasOpenTurn = false;
  std::vector<model::Turn> path = visiblePath(tree, &*sel);
  for (const model::Turn& t : path) hasOpenTurn = hasOpenTurn || !t.Closed();
  std::map<std::string, std::vector<model::Block>> localOutput;
  if (auto lo = store_->LocalOutputs(id)) localOutput = std::move(*lo);

  // Members in ascending key order, as the document form writes them.
  model::JSONWriter w(bytes + 256 + path.size() * 32);
  w.BeginObject();
  w.Key("hasOpenTurn");
  w.Bool(hasOpenTurn);
  if (!localOutput.empty()) {
    w.Key("localOutput");
    w.BeginObject();
    for (const auto& [tid, blocks] : localOutput) {
      w.Key(tid);
      w.Value(model::ToJSON(blocks));
    }
    w.EndObject();
  }
  w.Key("path");
  w.BeginArray();
  for (const model::Turn& t : path) w.String(t.ID);
  w.EndArray();
  w.Key("readOnly");
  w.Bool(s->SyncState == "synced" && s->OwnerID != deviceID_);
  w.Key("session");
  w.Value(model::ToJSON(*s));
  w.Key("turns");
  w.BeginArray();
  for (size_t i = 0; i < rows->size(); ++i) {
    const store::Store::TurnRow& row = (*rows)[i];
    w.BeginObject();
    if (!answers[i].empty()) {
      w.Key("answer");
      w.Raw(answers[i]);
    }
    w.Key("createdAt");
    w.Int(row.CreatedAt);
    w.Key("id");
    w.String(row.ID);
    w.Key("parentTurnId");
    w.String(row.ParentTurnID);
    w.Key("q");
    w.Raw(row.QJSON);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

void App::handleSessionDetail(httpx::Request& r, httpx::ResponseWriter& w) {
  auto d = sessionDetailJSON(r.Param("id"));
  if (!d) return apierr::Write(w, d.error());
  httpx::WriteJSONText(w, 200, std::move(*d));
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
