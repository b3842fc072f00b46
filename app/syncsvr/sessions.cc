// The session actions: the records pass through as the clients write them;
// the storage checks ownership and the turn tree.
#include "core/model/id.h"
#include "core/model/records.h"
#include "syncsvr/service.h"

namespace syncsvr {

using json = nlohmann::json;
using base::Result;

namespace {

// A record member that must be an object in the form of T, checked in
// place; the caller moves it out (request JSON is never copied).
template <typename T>
Result<json*> Record(json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_object()) return base::Fail(wire::BadRequest(std::string(key) + " must be an object"));
  // The decoded T is dropped after the check. What goes on is the client's own JSON, so members T
  // does not know are not lost here.
  auto decoded = model::FromJSON<T>(*it);
  if (!decoded) return base::Fail(wire::BadRequest(std::string(key) + ": " + decoded.error().Text()));
  // Points into body: valid only while body lives and this member is neither erased nor replaced.
  return &*it;
}

// The length of j as compact JSON text, as the storage keeps it.
size_t TextSize(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace).size(); }

// Status 413, while the storage's refusals carry 200 (see Refusal). The callers compare with >, so
// a text of exactly limit bytes passes.
base::Error TooLarge(const char* what, size_t limit) {
  return base::Error::Api(413, "BadRequest", std::string(what) + " is larger than " + std::to_string(limit) + " bytes");
}

}  // namespace

// Deleted sessions are listed too, because the storage keeps their rows. A client tells them by
// deletedAt, which a live session lacks.
Result<json> Service::ListSessions(Call& c) {
  auto list = st_->ListSessions();
  if (!list) return base::Fail(list.error());
  json out = json::array();
  for (auto& e : *list) {
    json s = std::move(e.session);
    if (e.deletedAt > 0) s["deletedAt"] = e.deletedAt;
    s["hasOpenTurn"] = e.hasOpenTurn;
    out.push_back(std::move(s));
  }
  return json{{"sessions", std::move(out)}};
}

// The client picks the id, so the storage may refuse it as existing or deleted. The event goes out
// only once the row is written.
Result<json> Service::CreateSession(Call& c) {
  auto id = wire::ID(c.body, "id");
  if (!id) return base::Fail(id.error());
  auto title = wire::String(c.body, "title", false);
  if (!title) return base::Fail(title.error());
  auto s = st_->CreateSession(*id, *title, c.device, model::NowMS());
  if (!s) return base::Fail(s.error());
  Publish({{"type", "session"}, {"sessionId", *id}, {"ownerDeviceId", c.device}}, c.device);
  return json{{"session", *s}};
}

Result<json> Service::GetSession(Call& c) {
  auto id = wire::ID(c.body, "sessionId");
  if (!id) return base::Fail(id.error());
  auto d = st_->GetSession(*id);
  if (!d) return base::Fail(d.error());
  return json{{"session", std::move(d->session)}, {"turns", std::move(d->turns)}};
}

Result<json> Service::ClaimSession(Call& c) {
  auto id = wire::ID(c.body, "sessionId");
  if (!id) return base::Fail(id.error());
  auto f = c.body.find("force");
  if (f != c.body.end() && !f->is_boolean() && !f->is_null()) return base::Fail(wire::BadRequest("force must be a boolean"));
  // A missing or null force counts as false. Other types were refused above, so get<bool> cannot
  // throw.
  const bool force = f != c.body.end() && f->is_boolean() && f->get<bool>();
  bool changed = false;
  auto s = st_->ClaimSession(*id, c.device, force, model::NowMS(), &changed);
  if (!s) return base::Fail(s.error());
  // A claim by the device that already owns the session changes nothing and sends no event.
  if (changed) Publish({{"type", "session"}, {"sessionId", *id}, {"ownerDeviceId", c.device}}, c.device);
  return json{{"session", *s}};
}

Result<json> Service::AppendTurn(Call& c) {
  auto sid = wire::ID(c.body, "sessionId");
  if (!sid) return base::Fail(sid.error());
  auto rec = Record<model::Turn>(c.body, "turn");
  if (!rec) return base::Fail(rec.error());
  json* turn = *rec;
  auto tid = wire::ID(*turn, "id");
  if (!tid) return base::Fail(tid.error());
  std::string parent = turn->value("parentTurnId", "");
  // A missing and an empty parent both become "0", the mark of a turn without a parent, so that
  // record, column and event agree.
  if (parent.empty()) parent = "0";
  if (parent != "0" && !wire::ValidID(parent)) return base::Fail(wire::BadRequest("parentTurnId is not a valid id"));
  (*turn)["parentTurnId"] = parent;
  // The row is keyed by the request's sessionId; one inside the turn could contradict it.
  turn->erase("sessionId");
  // Adds up the text size without building the text: 2 for the braces, and per member 4 for two
  // quotes, colon and comma. {"id":"a"} counts 2 + 2 + 4 + 3 = 11, one above its real 10, as the
  // last member has no comma. The answer is left out because it has its own limit.
  size_t turnBytes = 2;
  for (auto it = turn->begin(); it != turn->end(); ++it) {
    if (it.key() != "answer") turnBytes += it.key().size() + 4 + TextSize(it.value());
  }
  if (turnBytes > opt_.maxTurnBytes) return base::Fail(TooLarge("the turn", opt_.maxTurnBytes));
  // A null answer is the same as none: the storage then writes SQL null and the turn stays open.
  if (turn->contains("answer") && !(*turn)["answer"].is_null()) {
    auto a = Record<model::Answer>(*turn, "answer");
    if (!a) return base::Fail(a.error());
    if (TextSize(**a) > opt_.maxAnswerBytes) return base::Fail(TooLarge("the answer", opt_.maxAnswerBytes));
  }
  if (auto r = st_->AppendTurn(*sid, c.device, *turn, model::NowMS()); !r) return base::Fail(r.error());
  Publish({{"type", "turn"}, {"sessionId", *sid}, {"turnId", *tid}, {"parentTurnId", parent}}, c.device);
  return json();
}

Result<json> Service::AnswerTurn(Call& c) {
  auto sid = wire::ID(c.body, "sessionId");
  if (!sid) return base::Fail(sid.error());
  auto tid = wire::ID(c.body, "turnId");
  if (!tid) return base::Fail(tid.error());
  auto rec = Record<model::Answer>(c.body, "answer");
  if (!rec) return base::Fail(rec.error());
  json* answer = *rec;
  // The storage takes one answer per turn and refuses a second, so a partial text stored here
  // could not be completed later.
  if (answer->value("status", "") == "streaming") {
    return base::Fail(wire::BadRequest("an answer still streaming cannot be stored"));
  }
  if (TextSize(*answer) > opt_.maxAnswerBytes) return base::Fail(TooLarge("the answer", opt_.maxAnswerBytes));
  if (auto r = st_->AnswerTurn(*sid, c.device, *tid, *answer, model::NowMS()); !r) return base::Fail(r.error());
  Publish({{"type", "answer"}, {"sessionId", *sid}, {"turnId", *tid}}, c.device);
  return json();
}

// Not limited to the owner. The storage returns who owns the session, since the event must name
// that device and not the one renaming.
Result<json> Service::RenameSession(Call& c) {
  auto sid = wire::ID(c.body, "sessionId");
  if (!sid) return base::Fail(sid.error());
  auto title = wire::String(c.body, "title", false);
  if (!title) return base::Fail(title.error());
  auto owner = st_->RenameSession(*sid, *title, model::NowMS());
  if (!owner) return base::Fail(owner.error());
  Publish({{"type", "session"}, {"sessionId", *sid}, {"ownerDeviceId", *owner}}, c.device);
  return json();
}

// Shared end of DeleteSession and DeleteAll. With oneSession an id that deleted nothing is refused
// as not found; for a list, ids unknown or already deleted are passed over in silence, and an
// empty list succeeds.
Result<json> Service::DeleteIds(const std::vector<std::string>& ids, const std::string& device, bool oneSession) {
  std::vector<std::string> freed;
  auto deleted = st_->DeleteSessions(ids, model::NowMS(), &freed);
  if (!deleted) return base::Fail(deleted.error());
  // Files go after the storage has succeeded: a failed delete returns above and leaves them in
  // place.
  for (const auto& p : freed) RemoveFile(p);
  if (oneSession && deleted->empty()) return base::Fail(Refusal("SessionNotFound", "session not found"));
  for (const auto& id : *deleted) Publish({{"type", "deleted"}, {"sessionId", id}}, device);
  return json();
}

Result<json> Service::DeleteSession(Call& c) {
  auto sid = wire::ID(c.body, "sessionId");
  if (!sid) return base::Fail(sid.error());
  return DeleteIds({*sid}, c.device, true);
}

Result<json> Service::DeleteAll(Call& c) {
  auto it = c.body.find("sessionIds");
  if (it == c.body.end() || !it->is_array()) return base::Fail(wire::BadRequest("sessionIds must be a list"));
  if (it->size() > 100000) return base::Fail(wire::BadRequest("too many sessionIds"));
  std::vector<std::string> ids;
  // One bad id refuses the whole list before anything is deleted.
  for (const auto& v : *it) {
    if (!v.is_string() || !wire::ValidID(v.get<std::string>())) {
      return base::Fail(wire::BadRequest("sessionIds must hold session ids"));
    }
    ids.push_back(v.get<std::string>());
  }
  return DeleteIds(ids, c.device, false);
}

}  // namespace syncsvr
