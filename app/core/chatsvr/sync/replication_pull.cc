// Pulling what other devices wrote: one session at a time (pullSession),
// queued by stream events (schedulePull) and run by full passes.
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

base::Result<void> Replicator::pullSession(const base::Context& ctx, const std::string& sid) {
  auto c = link_.Client();
  if (!c) return {};
  if (journal_.DeletePending(sid)) return {};
  std::lock_guard lk(sessionSyncLock(sid));
  bool changed = false;
  return pullLocked(ctx, c, sid, &changed);
}

// The session lock is held: the fetch and the writes are one step for the
// other pushes and pulls of the session and for a take-over, so a pull that
// read an old owner cannot write it back over a newer one.
base::Result<void> Replicator::pullLocked(const base::Context& ctx,
                                   const std::shared_ptr<sessionsvr::Sync>& c,
                                   const std::string& sid, bool* changed) {
  *changed = false;
  rp::Call call(ctx, *c, tuning_.sync_op_timeout);
  auto data = rp::GetSessionData(call.ctx(), *c, sid);
  if (!data) return base::Fail(data.error());
  auto remote = sessionsvr::ParseRemoteSession((*data)["session"]);
  if (!remote) return base::Fail(remote.error());
  // A session the service reports deleted is never made here.
  if (remote->DeletedAt > 0) return {};
  store::Store::Pull p;
  p.Session = remote->Session;
  p.Session.ID = sid;
  if (auto t = data->find("turns"); t != data->end() && t->is_array()) {
    for (const json& j : *t) {
      auto turn = model::FromJSON<model::Turn>(j);
      if (!turn) return base::Fail(turn.error());
      turn->SessionID = sid;
      p.Turns.push_back(std::move(*turn));
    }
  }
  // An old client (re-paired or disconnected meanwhile) writes nothing.
  if (!link_.Current(c.get())) return {};
  if (tuning_.pull_window) tuning_.pull_window(sid);
  p.ServerID = store_.KV("server_id").value_or("");
  p.DeviceID = deviceID_;
  auto res = store_.ApplyPull(p);
  if (!res) return base::Fail(res.error());
  if (res->refused) return {};
  {
    std::lock_guard lk(sync_.seenMu);
    sync_.seen[sid] = remote->Session.UpdatedAt;
  }
  if (!res->changed) return {};
  *changed = true;
  // The bytes of attachments this device lacks come in the background: a
  // pull never waits for a large file.
  std::vector<model::Attachment> atts;
  for (const model::Turn& t : p.Turns) {
    atts.insert(atts.end(), t.Q.Attachments.begin(), t.Q.Attachments.end());
  }
  downloads_->Queue(sid, atts);
  const std::string& owner = remote->Session.OwnerID;
  if (!res->created && !owner.empty() && owner != deviceID_ && res->previousOwner != owner) {
    preemptSession(sid);
  }
  hub_.Broadcast({{"type", "remote_changed"}, {"sessionId", sid}});
  return {};
}

void Replicator::schedulePull(const std::string& sid) {
  sync_.work->Post("pull:" + sid, [this, sid](const base::Context& ctx) {
    if (auto r = pullSession(ctx, sid); !r) health_.Note(r.error());
  });
}

}  // namespace chatsvr
