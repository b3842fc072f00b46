// Replication as the Outbox of the units that write: each call forwards to
// the replication operations, and an imported session is pushed here.
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/store/batch.h"
#include "core/chatsvr/sync/replication.h"
#include "core/chatsvr/sync/work_queue.h"

namespace chatsvr {
namespace {

constexpr std::chrono::seconds kImportPushLimit{120};

}  // namespace

void App::queueAnswerPush(const std::string& sid, const std::string& tid, const model::Answer& a) {
  if (!Sync()) return;
  (void)syncWork().Post("answer:" + tid, [this, sid, tid, a](const base::Context&) {
    if (auto r = pushAnswer(sid, tid, a); r) {
      emit({{"type", "session_updated"}, {"sessionId", sid}});
    } else {
      health_->Note(r.error());
    }
  });
}

bool App::ReplicationOutbox::Paired() const { return app_.Sync() != nullptr; }

void App::ReplicationOutbox::TurnStored(const model::Session& session, const model::Turn& turn) {
  if (!app_.Sync()) return;
  (void)app_.syncWork().Post("turn:" + turn.ID, [app = &app_, session, turn](const base::Context&) {
    app->syncTurn(session, turn);
  });
}

void App::ReplicationOutbox::AnswerStored(const std::string& sessionID, const std::string& turnID,
                                          const model::Answer& answer) {
  app_.queueAnswerPush(sessionID, turnID, answer);
}

void App::ReplicationOutbox::TitleChanged(const std::string& sessionID) {
  app_.queueTitleSync(sessionID);
}

void App::ReplicationOutbox::TitleRecorded(const std::string& sessionID) {
  (void)app_.syncWork().Post("title:" + sessionID, [app = &app_, sessionID](const base::Context&) {
    app->syncSessionTitle(sessionID);
  });
}

void App::ReplicationOutbox::DeletedAll() {
  (void)app_.tasks_->Go([app = &app_](const base::Context& ctx) { app->flushPendingDeleteBatch(ctx); });
}

void App::ReplicationOutbox::Deleted(const std::string& sessionID) {
  (void)app_.syncWork().Post("delete:" + sessionID, [app = &app_, sessionID](const base::Context&) {
    app->flushPendingDelete(sessionID);
  });
}

base::Result<void> App::ReplicationOutbox::Claim(const std::string& sessionID, bool force) {
  return app_.Claim(sessionID, force);
}

base::Result<void> App::ReplicationOutbox::Imported(const model::Session& session) {
  auto r = app_.syncImportedSession(session);
  if (!r) app_.health_->Note(r.error());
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
base::Result<void> App::syncImportedSession(const model::Session& s) {
  auto c = Sync();
  if (!c) return {};
  std::lock_guard lk(sessionSyncLock(s.ID));
  replication::Call call(baseCtx(), *c, kImportPushLimit);
  if (auto r = ensureRemoteSession(call.ctx(), *c, s); !r) return r;
  if (!syncCurrent(c.get())) return base::Fail(base::Error("sync client replaced"));
  const std::string serverID = store_->KV("server_id").value_or("");
  auto marked = store::InTransaction(*store_, [&](store::Tx& tx) -> base::Result<void> {
    if (auto r = tx.SetSessionSynced(s.ID, serverID); !r) return r;
    return tx.SetSessionAnswersSync(s.ID, store::kAnswerLocal, store::kAnswerPending);
  });
  if (!marked) return marked;
  emit({{"type", "session_updated"}, {"sessionId", s.ID}});

  // The pending push uploads the attachment bytes the service lacks before
  // each turn that names them (each file once), then appends the turn.
  if (auto r = pushPendingLocked(call.ctx(), c, s.ID); !r) return r;
  health_->Set("", "");
  emit({{"type", "session_updated"}, {"sessionId", s.ID}});
  return {};
}

}  // namespace chatsvr
