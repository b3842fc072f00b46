// Delete-all and its batch record (pending_delete_batch): the ids whose
// delete the sync service has not confirmed yet, pushed in chunks.
//
// The record is kept by SyncJournal, which changes it under its lock, so a
// delete-all that adds ids while a push runs loses none: the push removes
// exactly the ids the service confirmed. Sessions named by a pending delete
// (single or batch) are deleted locally again at start-up and by each pass,
// which completes a delete cut off between its record and the local delete.
#include <algorithm>
#include <set>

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
#include "core/chatsvr/sync/sessionsvr/sync.h"

namespace chatsvr {

using json = nlohmann::json;

namespace {

constexpr const char* kBatchLock = "__delete_batch__";

base::Context Limited(const base::Context& parent, std::chrono::milliseconds limit,
                      base::ContextWithCancel* holder) {
  *holder = base::WithTimeout(parent, limit);
  return holder->ctx;
}

}  // namespace

void Replicator::flushPendingDeleteBatch(const base::Context& outer) {
  auto client = link_.Client();
  if (!client) return;
  // Ends with the client's Close too: a pairing change waits for this lock.
  replication::Call life(outer, *client);
  const base::Context& parent = life.ctx();
  std::lock_guard push(sessionSyncLock(kBatchLock));
  const std::vector<std::string> ids = journal_.BatchIDs();
  if (ids.empty()) return;
  bool allDone = true;
  for (size_t at = 0; at < ids.size() && allDone && !parent.Done(); at += kDeleteBatchChunk) {
    const std::vector<std::string> chunk(ids.begin() + at,
                                         ids.begin() + std::min(ids.size(), at + kDeleteBatchChunk));
    base::ContextWithCancel call;
    json req = {{"sessionIds", chunk}};
    auto r = client->Do(Limited(parent, tuning_.delete_batch_timeout, &call), "sessions.deleteAll",
                        &req, nullptr);
    call.cancel();
    std::vector<std::string> done;
    if (r) {
      done = chunk;
    } else if (auto re = sessionsvr::RemoteError::From(r.error()); re && re->Code == "SessionNotFound") {
      // The service refuses the whole chunk when one id is unknown to it
      // (a session never synced): each is deleted on its own instead.
      for (const std::string& id : chunk) {
        base::ContextWithCancel one;
        json single = {{"sessionId", id}};
        auto d = client->Do(Limited(parent, tuning_.delete_one_timeout, &one), "sessions.delete",
                            &single, nullptr);
        one.cancel();
        auto dre = d ? std::nullopt : sessionsvr::RemoteError::From(d.error());
        if (d || (dre && dre->Code == "SessionNotFound")) {
          done.push_back(id);
        } else {
          health_.Note(d.error());
          base::Log("sync delete " + id + ": " + d.error().Text());
          allDone = false;
          break;
        }
      }
    } else {
      health_.Note(r.error());
      base::Log("sync delete batch: " + r.error().Text());
      allDone = false;
    }
    if (auto rm = journal_.RemoveFromBatch(done); !rm) {
      base::Log("sync delete batch: " + rm.error().Text());
      allDone = false;
    }
  }
  if (allDone && !parent.Done()) {
    health_.Set("", "");
    hub_.Broadcast({{"type", "sessions_changed"}});
  }
}

void Replicator::finishPendingLocalDeletes() {
  std::vector<std::string> ids = journal_.BatchIDs();
  for (const std::string& id : journal_.DeleteIDs()) ids.push_back(id);
  for (const std::string& id : ids) {
    auto s = store_.Session(id);
    if (!s) continue;  // gone already (or unreadable: the next pass tries again)
    if (auto r = sessions_->DeleteLocal(id); !r) {
      base::Log("delete session " + id + ": " + r.error().Text());
    }
  }
}

}  // namespace chatsvr
