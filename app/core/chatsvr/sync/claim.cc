// Ownership: taking a session over (Claim, POST /api/sessions/{id}/claim,
// and the take-over inside Send) and taking a running generation away when
// another device becomes the owner (preemptSession).
#include "core/apierr/apierr.h"
#include "core/base/log.h"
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
#include "core/httpx/json.h"
#include "core/model/id.h"

namespace chatsvr {

using json = nlohmann::json;
namespace rp = replication;

void Replicator::preemptSession(const std::string& sid) {
  // A send between its checks and its start: its generation starts
  // pre-empted (Send's registration finds the mark).
  registry_.Preempt(sid);
}

base::Result<void> Replicator::Claim(const std::string& sid, bool force) {
  auto c = link_.Client();
  if (!c) return base::Fail(apierr::New(400, "NO_SERVER", "尚未连接数据同步服务"));
  // Held for the ownership steps: a pull cannot interleave and write back
  // the owner it read before the take-over.
  std::lock_guard lk(sessionSyncLock(sid));
  registry_.PreemptRunning(sid);
  rp::Call call(baseCtx(), *c, tuning_.sync_op_timeout);
  auto claimed = c->Claim(call.ctx(), sid, force);
  if (!claimed) return base::Fail(claimed.error());
  if (!link_.Current(c.get())) return base::Fail(base::Error("sync client replaced"));
  health_.Set("", "");
  if (auto r = store_.SetSessionOwner(sid, claimed->OwnerID); !r) return r;
  bool changed = false;
  (void)pullLocked(call.ctx(), c, sid, &changed);
  // Turns left open by the previous owner are closed here, so the session
  // can take a new question.
  if (auto turns = store_.Turns(sid)) {
    for (const model::Turn& t : *turns) {
      if (t.Answer) continue;
      model::Answer a;
      a.Status = "aborted";
      a.CreatedAt = model::NowMS();
      if (auto r = store_.PutAnswer(t.ID, store::kAnswerPending, a); !r) return r;
      if (rp::PutAnswer(call.ctx(), *c, sid, t.ID, a) && link_.Current(c.get())) {
        (void)store_.SetAnswerSync(t.ID, store::kAnswerSynced);
      }
    }
  }
  hub_.Broadcast({{"type", "session_updated"}, {"sessionId", sid}});
  return {};
}

void Replicator::handleClaim(httpx::Request& r, httpx::ResponseWriter& w) {
  auto body = httpx::ReadJSONObject(r);
  if (!body) return apierr::Write(w, body.error());
  auto force = httpx::JSONBool(*body, "force");
  if (!force) return apierr::Write(w, force.error());
  if (auto res = Claim(r.Param("id"), *force); !res) {
    health_.Note(res.error());
    return apierr::Write(w, res.error());
  }
  httpx::WriteJSON(w, 200, {{"ok", true}});
}

}  // namespace chatsvr
