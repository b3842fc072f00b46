// Pushing deferred renames and deletes: the title queue (queueTitleSync,
// syncSessionTitle) and the single delete push (flushPendingDelete). The
// records (pending_title:<id>, pending_delete:<id>) are written before the
// push and removed only when the service confirmed what they record.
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
#include "core/chatsvr/sync/work_queue.h"

namespace chatsvr {

using json = nlohmann::json;
namespace rp = replication;

void Replicator::queueTitleSync(const std::string& sid) {
  if (!link_.Client()) return;
  auto s = store_.Session(sid);
  if (!s || s->SyncState != "synced") return;
  // A title proposed here for a session another device owns (taken over
  // while the answer ran) is not pushed: the service's title comes back.
  if (s->OwnerID != deviceID_) return schedulePull(sid);
  if (!journal_.RecordTitle(sid, s->Title)) return;
  sync_.work->Post("title:" + sid, [this, sid](const base::Context&) { syncSessionTitle(sid); });
}

void Replicator::syncSessionTitle(const std::string& sid) {
  auto c = link_.Client();
  if (!c) return;
  std::lock_guard lk(sessionSyncLock(sid));
  // A rename recorded while this device owned the session goes also after
  // a take-over: any device of the account may rename.
  auto s = store_.Session(sid);
  if (!s || s->SyncState != "synced") return;
  rp::Call call(baseCtx(), *c, std::min<base::Clock::duration>(rp::kSmallPushLimit, tuning_.sync_op_timeout));
  json req = {{"sessionId", sid}, {"title", s->Title}};
  auto r = c->Do(call.ctx(), "sessions.rename", &req, nullptr);
  if (!link_.Current(c.get())) return;
  if (!r) {
    // Refused for another owner (or no session) on the service: this title
    // will not go, and the service's comes back.
    if (const std::string code = rp::Code(r.error()); code == "NotOwner" || code == "SessionNotFound") {
      journal_.ClearTitle(sid);
      if (code == "NotOwner") {
        bool changed = false;
        (void)pullLocked(call.ctx(), c, sid, &changed);
      }
      return;
    }
    health_.Note(r.error());
    return;
  }
  // A rename made while this push ran holds a newer title: its record stays.
  journal_.ClearTitleIf(sid, s->Title);
  health_.Set("", "");
}

void Replicator::flushPendingDelete(const std::string& sid) {
  auto c = link_.Client();
  if (!c) return;
  std::lock_guard lk(sessionSyncLock(sid));
  rp::Call call(baseCtx(), *c, std::min<base::Clock::duration>(rp::kSmallPushLimit, tuning_.sync_op_timeout));
  json req = {{"sessionId", sid}};
  auto r = c->Do(call.ctx(), "sessions.delete", &req, nullptr);
  if (!r && rp::Code(r.error()) != "SessionNotFound") {
    health_.Note(r.error());
    return;
  }
  if (!link_.Current(c.get())) return;
  journal_.ClearDelete(sid);
  health_.Set("", "");
}

}  // namespace chatsvr
