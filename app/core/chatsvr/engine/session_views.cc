// The JSON views of sessions: one session with its turns as the browser
// opens it, and the session list with each session's transfer state.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <set>

#include "core/chatsvr/engine/sessions.h"
#include "core/chatsvr/engine/turn_tree.h"
#include "core/chatsvr/state/partials.h"
#include "core/chatsvr/state/sync_health.h"
#include "core/chatsvr/state/turn_registry.h"
#include "core/chatsvr/store/store.h"
#include "core/model/json_writer.h"

namespace chatsvr {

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

base::Result<SessionDetail> Sessions::Detail(const std::string& id) {
  auto s = store_.Session(id);
  if (!s) return base::Fail(s.error());
  auto turns = store_.Turns(id);
  if (!turns) return base::Fail(turns.error());
  for (model::Turn& t : *turns) {
    if (!t.Answer) {
      if (auto partial = partials_.Get(t.ID)) t.Answer = std::move(*partial);
    }
  }
  auto sel = store_.Selections(id);
  if (!sel) return base::Fail(sel.error());
  chatsvr::SessionDetail d;
  d.Session = std::move(*s);
  for (const model::Turn& t : visiblePath(*turns, &*sel)) {
    d.Path.push_back(t.ID);
    if (!t.Closed()) d.HasOpenTurn = true;
  }
  d.Turns = std::move(*turns);
  if (auto lo = store_.LocalOutputs(id)) d.LocalOutput = std::move(*lo);
  d.ReadOnly = d.Session.SyncState == "synced" && d.Session.OwnerID != deviceID_;
  return d;
}

// The text of ToJSON(SessionDetail(id)), written straight from the stored
// rows: a question or answer in the form the encoder writes is copied as it
// stands (model::CanonicalQ / CanonicalAnswer), any other is decoded and
// encoded again, with the error SessionDetail would give when that fails. A
// long session thus costs one pass of the JSON parser over its text instead
// of building, copying and writing every answer as a document.
base::Result<std::string> Sessions::DetailJSON(const std::string& id) {
  auto s = store_.Session(id);
  if (!s) return base::Fail(s.error());
  auto rows = store_.TurnRows(id);
  if (!rows) return base::Fail(rows.error());
  auto sel = store_.Selections(id);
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
    } else if (auto partial = partials_.Get(t.ID)) {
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
  if (auto lo = store_.LocalOutputs(id)) localOutput = std::move(*lo);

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


// The session list as JSON text. The facts come from indexes
// (Store::EachSessionSummary) and each view is written straight into the
// text from the row as it is read, with its members in ascending key order,
// so the result is the document form without building a record or a
// document per session: with 10,000 sessions building and writing documents
// took longer than reading the database.
base::Result<void> Sessions::AppendList(std::string& out) {
  const auto [blocked, detail] = health_.Get();
  const std::set<std::string, std::less<>> sending = registry_.Sending();
  // Read before the rows: the store is held while they are written.
  auto pairedServerID = store_.KV("server_id");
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
  auto r = store_.EachSessionSummary([&](const store::Store::SessionSummaryRow& s)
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

}  // namespace chatsvr
