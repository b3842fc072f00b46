/*
 * Sorts the errors of sync calls by how much work they should stop, and wraps the requests that
 * send a turn, send an answer and fetch a session. A push sends the question first and the answer
 * separately; its caller then reads the error's code to decide whether to go on, retry or give up.
 */
#include "core/chatsvr/sync/replication.h"

namespace chatsvr::replication {

using json = nlohmann::json;

// The empty string equals none of the codes callers compare with, so a transport failure is never
// taken for, say, "TurnExists".
std::string Code(const base::Error& err) {
  auto re = sessionsvr::RemoteError::From(err);
  return re ? re->Code : "";
}

// The list holds the exceptions: a code not named here stops the session.
bool StopsSession(const base::Error& err) {
  auto re = sessionsvr::RemoteError::From(err);
  if (!re) return true;
  const std::string& c = re->Code;
  if (c == "TurnExists" || c == "AnswerExists" || c == "ParentOpen" || c == "TurnNotFound" ||
      c == "OpenTurn" || c == "BadRequest") {
    return false;
  }
  return true;
}

bool DeletedOnService(const base::Error& err) { return Code(err) == "SessionDeleted"; }

// The default is the reverse of StopsSession: an unlisted code lets the pass go on.
// "SessionDeleted", for example, stops its session but not the pass.
bool StopsPass(const base::Error& err) {
  auto re = sessionsvr::RemoteError::From(err);
  if (!re) return true;
  const std::string& c = re->Code;
  return c == "Unknown" || c == "HttpError" || c == "TokenExpired" || c == "Unauthorized" ||
         c == "InvalidPassword" || c == "DeviceLimit" || c == "RateLimited" ||
         c == "StorageLimit" || c == "SyncDisabled" || c == "MembershipExpired";
}

base::Result<void> AppendTurn(const base::Context& ctx, sessionsvr::Sync& c,
                              const std::string& sessionID, const model::Turn& turn) {
  model::Turn bare = turn;
  bare.Answer.reset();  // the answer goes with sessions.turn.answer
  json req = {{"sessionId", sessionID}, {"turn", model::ToJSON(bare)}};
  return c.Do(ctx, "sessions.turn.append", &req, nullptr);
}

base::Result<void> PutAnswer(const base::Context& ctx, sessionsvr::Sync& c,
                             const std::string& sessionID, const std::string& turnID,
                             const model::Answer& answer) {
  json req = {{"sessionId", sessionID}, {"turnId", turnID}, {"answer", model::ToJSON(answer)}};
  return c.Do(ctx, "sessions.turn.answer", &req, nullptr);
}

base::Result<json> GetSessionData(const base::Context& ctx, sessionsvr::Sync& c,
                                  const std::string& sessionID) {
  json req = {{"sessionId", sessionID}}, data;
  if (auto r = c.Do(ctx, "sessions.get", &req, &data); !r) return base::Fail(r.error());
  // Callers index "session" directly, so its shape is settled here. "turns" is left unchecked;
  // callers treat a missing list as empty.
  if (!data.is_object() || !data.contains("session") || !data["session"].is_object()) {
    return base::Fail(base::Error("sessions.get: answer carries no session"));
  }
  return data;
}

}  // namespace chatsvr::replication
