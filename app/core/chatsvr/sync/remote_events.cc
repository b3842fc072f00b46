// The reaction to one event of the sync service's stream (onRemoteEvent).
// It runs on the stream's thread and never waits for the network: pulls
// are queued (one per session at a time, merged), drops take the session's
// sync lock. Events change nothing while a local delete of the session
// waits for the service, and announce nothing when nothing changed.
#include "core/chatsvr/sync/replicator.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/chatsvr/engine/sessions.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/state/sync_health.h"
#include "core/chatsvr/state/sync_journal.h"
#include "core/chatsvr/state/turn_registry.h"
#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/download_queue.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/chatsvr/sync/work_queue.h"

namespace chatsvr {

using json = nlohmann::json;

void Replicator::startStream(const std::shared_ptr<sessionsvr::Sync>& client) {
  // The loop ends with the base context or the client's Close; before each
  // connection attempt it queues a full pass, which catches up on whatever
  // the stream missed while it was down.
  (void)tasks_.GoWith(baseCtx(), [this, client](const base::Context& ctx) {
    client->Run(
        ctx,
        [this](const sessionsvr::RemoteEvent& e) { onRemoteEvent(e.Type, e.SessionID, e.OwnerDeviceID); },
        [this] { schedulePass(); });
  });
}

void Replicator::onRemoteEvent(const std::string& type, const std::string& sid,
                        const std::string& ownerDeviceID) {
  if (!sid.empty()) {
    if (journal_.SingleDeletePending(sid)) {
      // "deleted" confirms the local delete.
      if (type == "deleted") journal_.ClearDelete(sid);
      return;
    }
    if (journal_.DeletePending(sid)) return;  // in the batch
  }
  if (sid.empty() || type == "hello") return;
  if (type == "turn" || type == "answer") {
    schedulePull(sid);
  } else if (type == "deleted") {
    (void)dropSession(sid);
  } else if (type == "session") {
    if (!ownerDeviceID.empty() && ownerDeviceID != deviceID_) {
      // The owner is stored first, then a running generation or a send in
      // flight is taken away: a send that checks ownership after this sees
      // the new owner, one that checked before sees the mark.
      // A session of this device alone (never shared, or kept after the
      // service deleted it) has no owner elsewhere.
      auto s = store_.Session(sid);
      if (s && s->SyncState == "synced" && s->OwnerID != ownerDeviceID) {
        (void)store_.SetSessionOwner(sid, ownerDeviceID);
        hub_.Broadcast({{"type", "remote_changed"}, {"sessionId", sid}});
      }
      preemptSession(sid);
    }
    schedulePull(sid);
  }
}

}  // namespace chatsvr
