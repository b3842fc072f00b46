// The Replicator's making, and what it does as the Outbox of the units that
// write: each call queues the replication operation, and an imported
// session is pushed here.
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
#include "core/chatsvr/store/batch.h"
#include "core/chatsvr/sync/replication.h"
#include "core/chatsvr/sync/work_queue.h"

namespace chatsvr {
namespace {

constexpr std::chrono::seconds kImportPushLimit{120};

}  // namespace

Replicator::Replicator(Deps d)
    : store_(d.store), hub_(d.hub), registry_(d.registry), health_(d.health), journal_(d.journal), link_(d.link),
      prefs_(d.prefs), attachments_(d.attachments), tasks_(d.tasks), tuning_(d.tuning),
      deviceID_(std::move(d.deviceID)), baseCtx_(std::move(d.baseCtx)) {
  sync_.work = std::make_unique<SyncWork>(tuning_.sync_workers, [this](SyncWork::Job job) {
    return tasks_.Go(std::move(job));
  });
  officialURL_ = std::move(d.officialURL);
}

Replicator::~Replicator() = default;

void Replicator::Attach(Sessions& sessions, DownloadQueue& downloads) {
  sessions_ = &sessions;
  downloads_ = &downloads;
}

void Replicator::queueAnswerPush(const std::string& sid, const std::string& tid, const model::Answer& a) {
  if (!link_.Client()) return;
  (void)syncWork().Post("answer:" + tid, [this, sid, tid, a](const base::Context&) {
    if (auto r = pushAnswer(sid, tid, a); r) {
      hub_.Broadcast({{"type", "session_updated"}, {"sessionId", sid}});
    } else {
      health_.Note(r.error());
    }
  });
}

bool Replicator::Paired() const { return link_.Client() != nullptr; }

void Replicator::TurnStored(const model::Session& session, const model::Turn& turn) {
  if (!link_.Client()) return;
  (void)syncWork().Post("turn:" + turn.ID, [this, session, turn](const base::Context&) {
    syncTurn(session, turn);
  });
}

void Replicator::AnswerStored(const std::string& sessionID, const std::string& turnID,
                                          const model::Answer& answer) {
  queueAnswerPush(sessionID, turnID, answer);
}

void Replicator::TitleChanged(const std::string& sessionID) {
  queueTitleSync(sessionID);
}

void Replicator::TitleRecorded(const std::string& sessionID) {
  (void)syncWork().Post("title:" + sessionID, [this, sessionID](const base::Context&) {
    syncSessionTitle(sessionID);
  });
}

void Replicator::DeletedAll() {
  (void)tasks_.Go([this](const base::Context& ctx) { flushPendingDeleteBatch(ctx); });
}

void Replicator::Deleted(const std::string& sessionID) {
  (void)syncWork().Post("delete:" + sessionID, [this, sessionID](const base::Context&) {
    flushPendingDelete(sessionID);
  });
}


base::Result<void> Replicator::Imported(const model::Session& session) {
  auto r = syncImportedSession(session);
  if (!r) health_.Note(r.error());
  return r;
}

// The push of a freshly imported session to the sync service, under the
// session's sync lock and a limit of its own (not the request's: a closed
// tab does not stop it).
//
// Once the service has the session, the session is marked synced and its
// answers "pending" in one transaction, before any turn goes out: a push cut
// off by the limit, the network or a kill is then finished by the pending
// push of the next full pass, which sends turns parent before child and
// settles "TurnExists" and "AnswerExists". The turns go out through that
// same pending push, questions that were never answered too (open, as a
// send pushes them), so the next pass also finishes those.
base::Result<void> Replicator::syncImportedSession(const model::Session& s) {
  auto c = link_.Client();
  if (!c) return {};
  std::lock_guard lk(sessionSyncLock(s.ID));
  replication::Call call(baseCtx(), *c, kImportPushLimit);
  if (auto r = ensureRemoteSession(call.ctx(), *c, s); !r) return r;
  if (!link_.Current(c.get())) return base::Fail(base::Error("sync client replaced"));
  const std::string serverID = store_.KV("server_id").value_or("");
  auto marked = store::InTransaction(store_, [&](store::Tx& tx) -> base::Result<void> {
    if (auto r = tx.SetSessionSynced(s.ID, serverID); !r) return r;
    return tx.SetSessionAnswersSync(s.ID, store::kAnswerLocal, store::kAnswerPending);
  });
  if (!marked) return marked;
  hub_.Broadcast({{"type", "session_updated"}, {"sessionId", s.ID}});

  // The pending push uploads the attachment bytes the service lacks before
  // each turn that names them (each file once), then appends the turn.
  if (auto r = pushPendingLocked(call.ctx(), c, s.ID); !r) return r;
  health_.Set("", "");
  hub_.Broadcast({{"type", "session_updated"}, {"sessionId", s.ID}});
  return {};
}

}  // namespace chatsvr
