// What this device holds that the shared copy of a session cannot take: a
// session the service deleted while content here was never pushed
// (keepAsLocalLocked), and answers written here into a session that another
// device took over before they were pushed (settleForeignPendingLocked).
// Both end in a state that nothing retries: local content, shown here only.
#include "core/chatsvr/sync/replicator.h"
#include "core/chatsvr/sync/sync_link.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/chatsvr/engine/sessions.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/state/sync_health.h"
#include "core/chatsvr/state/sync_journal.h"
#include "core/chatsvr/state/turn_registry.h"
#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/download_queue.h"
#include "core/chatsvr/sync/replication.h"

namespace chatsvr {

using json = nlohmann::json;
namespace rp = replication;

void Replicator::keepAsLocalLocked(const std::string& sid) {
  if (!store_.KeepAsLocalSession(sid, deviceID_)) return;
  {
    std::lock_guard lk(sync_.seenMu);
    sync_.seen.erase(sid);
  }
  hub_.Broadcast({{"type", "session_updated"}, {"sessionId", sid}});
  hub_.Broadcast({{"type", "sessions_changed"}});
}

base::Result<void> Replicator::settleForeignPendingLocked(const base::Context& ctx,
                                                   const std::shared_ptr<sessionsvr::Sync>& c,
                                                   const std::string& sid) {
  auto s = store_.Session(sid);
  if (!s) return base::Fail(s.error());
  if (s->SyncState != "synced" || s->OwnerID == deviceID_) return {};
  rp::Call call(ctx, *c, tuning_.sync_op_timeout);
  auto data = rp::GetSessionData(call.ctx(), *c, sid);
  if (!data) {
    // Deleted there: the pass's drops settle it.
    if (rp::Code(data.error()) == "SessionNotFound") return {};
    return base::Fail(data.error());
  }
  auto remote = sessionsvr::ParseRemoteSession((*data)["session"]);
  if (!remote) return base::Fail(remote.error());
  if (!link_.Current(c.get())) return {};
  // The owner stored here is stale: this device owns it again.
  if (remote->Session.OwnerID == deviceID_) {
    if (auto r = store_.SetSessionOwner(sid, deviceID_); !r) return r;
    return pushPendingLocked(call.ctx(), c, sid);
  }
  // Turn id -> the service's answer (nullopt: the turn is open there).
  std::map<std::string, std::optional<model::Answer>> theirs;
  for (const json& rt : (*data)["turns"]) {
    if (!rt.is_object()) continue;
    auto& slot = theirs[rt.value("id", "")];
    if (auto a = rt.find("answer"); a != rt.end() && a->is_object()) {
      auto parsed = model::FromJSON<model::Answer>(*a);
      if (!parsed) return base::Fail(parsed.error());
      slot = std::move(*parsed);
    }
  }
  auto turns = store_.Turns(sid);
  if (!turns) return base::Fail(turns.error());
  auto states = store_.AnswerStates(sid);
  if (!states) return base::Fail(states.error());
  for (const model::Turn& t : *turns) {
    auto st = states->find(t.ID);
    if (!t.Answer || st == states->end() || st->second == store::kAnswerSynced) continue;
    auto there = theirs.find(t.ID);
    const std::optional<model::Answer> answer = there == theirs.end() ? std::nullopt : there->second;
    // Pushed after all (a reply that was lost): the same answer is there.
    if (answer && answer->CreatedAt == t.Answer->CreatedAt && answer->Status == t.Answer->Status) {
      if (auto r = store_.SetAnswerSync(t.ID, store::kAnswerSynced); !r) return r;
      continue;
    }
    if (auto r = store_.KeepAsLocalOutput(t.ID, sid, t.Answer->Blocks, answer); !r) return r;
  }
  hub_.Broadcast({{"type", "remote_changed"}, {"sessionId", sid}});
  return {};
}

}  // namespace chatsvr
