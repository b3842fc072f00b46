// The full reconciliation pass (syncAll), its scheduler, and dropping local
// sessions that the service deleted.
//
// A pass runs on one worker of the replication queue and does its steps one
// after the other, each call under its own time limit: pending single
// deletes, the session lists, pulls of the sessions that changed since
// their last pull, the pending push of every synced session this device
// owns, pending titles, drops. A pass asked for while one runs runs once
// more afterwards. Nothing is written and no event is sent for what did
// not change.
#include <set>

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
#include "core/chatsvr/sync/work_queue.h"

namespace chatsvr {

using json = nlohmann::json;
namespace rp = replication;

void Replicator::schedulePass() {
  sync_.work->Post("pass", [this](const base::Context& ctx) {
    // The base context too: a pass stops when the application does.
    auto both = base::WithCancel(baseCtx());
    auto link = ctx.OnDone([c = both.cancel] { c(); });
    syncAll(both.ctx);
    link.Reset();
    both.cancel();
  });
}

void Replicator::syncAll(const base::Context& ctx) {
  auto c = link_.Client();
  if (!c) return;
  bool changed = false;
  // Deletes cut off between their record and the local delete are finished
  // first, so nothing below works on a session that is going away.
  finishPendingLocalDeletes();

  std::set<std::string> skip;
  for (const std::string& id : journal_.DeleteIDs()) {
    if (ctx.Done()) return;
    flushPendingDelete(id);
    skip.insert(id);
  }
  const std::vector<std::string> batch = journal_.BatchIDs();
  skip.insert(batch.begin(), batch.end());
  if (!batch.empty()) {
    // On a worker of its own: a large batch does not hold up the pass.
    sync_.work->Post("delete_batch", [this](const base::Context& wctx) { flushPendingDeleteBatch(wctx); });
  }

  auto locals = store_.SessionSummaries();
  if (!locals) {
    base::Log("sync local list: " + locals.error().Text());
    return;
  }
  std::vector<sessionsvr::RemoteSession> remote;
  {
    rp::Call call(ctx, *c, rp::kListLimit);
    auto list = c->ListSessions(call.ctx());
    if (!list) {
      health_.Note(list.error());
      base::Log("sync list: " + list.error().Text());
      return;
    }
    remote = std::move(*list);
  }
  if (const std::string b = health_.Reason(); b == "network" || b == "server" || b == "sync") {
    health_.Set("", "");
  }

  std::set<std::string> here, live, deleted;
  for (const auto& s : *locals) here.insert(s.Session.ID);
  for (const auto& r : remote) (r.DeletedAt > 0 ? deleted : live).insert(r.Session.ID);

  for (const auto& r : remote) {
    const std::string& id = r.Session.ID;
    if (r.DeletedAt > 0 || skip.contains(id)) continue;
    if (ctx.Done() || !link_.Current(c.get())) return;
    if (here.contains(id)) {
      std::lock_guard lk(sync_.seenMu);
      auto it = sync_.seen.find(id);
      if (it != sync_.seen.end() && it->second == r.Session.UpdatedAt) continue;
    }
    std::lock_guard lk(sessionSyncLock(id));
    bool pulled = false;
    if (auto p = pullLocked(ctx, c, id, &pulled); !p) {
      health_.Note(p.error());
      if (rp::StopsPass(p.error())) break;
    }
    changed = changed || pulled;
  }

  // What this device wrote and the service lacks: also answers whose push
  // failed or whose reply was lost, and turns stored but never pushed.
  auto busy = [this](const std::string& id) { return registry_.Busy(id); };
  if (auto after = store_.SessionSummaries()) {
    const std::string serverID = store_.KV("server_id").value_or("");
    for (const auto& sum : *after) {
      const model::Session& s = sum.Session;
      if (s.SyncState != "synced") continue;
      const bool mine = s.OwnerID == deviceID_;
      // An open question is pushed too (an import cut off before its
      // unanswered questions went), unless a send or generation of the
      // session runs: its own push carries it.
      if (!sum.HasPending && (!mine || !sum.HasOpenTurn || busy(s.ID))) continue;
      if (!s.ServerID.empty() && s.ServerID != serverID) continue;
      // Deleted on the service: settled by the drops below.
      if (deleted.contains(s.ID) && !live.contains(s.ID)) continue;
      if (ctx.Done() || !link_.Current(c.get())) return;
      std::lock_guard lk(sessionSyncLock(s.ID));
      rp::Call call(ctx, *c, rp::kTurnPushLimit);
      // Another device owns it: what this device could not push is settled
      // against the service's copy instead.
      auto r = mine ? pushPendingLocked(call.ctx(), c, s.ID)
                    : settleForeignPendingLocked(call.ctx(), c, s.ID);
      if (!r) {
        health_.Note(r.error());
        if (rp::StopsPass(r.error())) break;
        continue;
      }
      if (sum.HasPending) hub_.Broadcast({{"type", "session_updated"}, {"sessionId", s.ID}});
    }
  }

  for (const std::string& id : journal_.TitleIDs()) {
    if (ctx.Done()) return;
    syncSessionTitle(id);
  }

  const std::string serverID = store_.KV("server_id").value_or("");
  for (const auto& sum : *locals) {
    const model::Session& s = sum.Session;
    if (s.SyncState != "synced" || serverID.empty() || s.ServerID != serverID) continue;
    if (!deleted.contains(s.ID) || live.contains(s.ID)) continue;
    changed = dropSession(s.ID) || changed;
  }
  if (changed) hub_.Broadcast({{"type", "sessions_changed"}});
}

bool Replicator::dropSession(const std::string& sid) {
  std::lock_guard lk(sessionSyncLock(sid));
  auto s = store_.Session(sid);
  if (!s || s->SyncState != "synced") return false;
  // Marked first: a send that starts now answers 404 instead of writing a
  // turn into a session that is going away.
  if (!registry_.BeginDropIfIdle(sid)) return false;
  auto unmark = [&] { registry_.EndDelete(sid, false); };
  // Content the service never got (a rename, an answer, a kept output) can
  // no longer go anywhere: the session stays as this device's own. Turns
  // left open are another device's, whose generation ended with the delete.
  auto pending = store_.HasPending(sid);
  auto outputs = store_.LocalOutputs(sid);
  if (journal_.TitlePending(sid) || !pending || *pending || !outputs ||
      !outputs->empty()) {
    unmark();
    keepAsLocalLocked(sid);
    return true;
  }
  if (auto r = sessions_->DeleteLocal(sid); !r) {
    base::Log("delete session " + sid + ": " + r.error().Text());
    unmark();
    return false;
  }
  std::lock_guard sm(sync_.seenMu);
  sync_.seen.erase(sid);
  return true;
}

}  // namespace chatsvr
