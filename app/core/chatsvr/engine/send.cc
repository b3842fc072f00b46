// Sending a question and controlling running generations.
#include "core/apierr/apierr.h"
#include "core/base/strings.h"
#include "core/base/log.h"
#include "core/chatsvr/engine/generations.h"
#include "core/chatsvr/engine/sessions.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/state/outbox.h"
#include "core/chatsvr/state/sync_journal.h"
#include "core/chatsvr/state/turn_registry.h"
#include "core/chatsvr/store/store.h"
#include "core/chatsvr/engine/turn_tree.h"
#include "core/model/id.h"

namespace chatsvr {
base::Result<model::Turn> Generations::Send(const std::string& sid, const SendRequest& req) {
  auto session = d_.store.Session(sid);
  if (!session) return base::Fail(session.error());

  // A synced session owned by another device is taken over first, when
  // nothing left on the other device would be lost.
  if (session->SyncState == "synced" && session->OwnerID != d_.deviceID) {
    auto turns = d_.store.Turns(sid);
    if (!turns) return base::Fail(turns.error());
    for (const model::Turn& t : *turns) {
      if (!t.Answer) {
        return base::Fail(
            apierr::New(409, "OPEN_TURN", "会话仍有未完成的回合，需要确认后接管"));
      }
    }
    auto pending = d_.store.HasPending(sid);
    if (!pending) return base::Fail(pending.error());
    if (*pending) {
      return base::Fail(
          apierr::New(409, "PENDING_SYNC", "会话有尚未同步的本地内容，需要确认后接管"));
    }
    auto lo = d_.store.LocalOutputs(sid);
    if (!lo) return base::Fail(lo.error());
    if (!lo->empty()) {
      return base::Fail(
          apierr::New(409, "LOCAL_OUTPUT", "会话有未同步的本地输出，需要确认后接管"));
    }
    // Nothing would be lost: take it over (400 NO_SERVER when unpaired).
    if (auto r = d_.outbox.Claim(sid, false); !r) return base::Fail(r.error());
    session = d_.store.Session(sid);
    if (!session) return base::Fail(session.error());
  }

  switch (d_.registry.BeginSend(sid)) {
    case TurnRegistry::Gate::kDeleting:
      return base::Fail(base::Error::Api(404, "SESSION_NOT_FOUND", "session not found"));
    case TurnRegistry::Gate::kBusy:
      return base::Fail(
          apierr::New(409, "TURN_IN_PROGRESS", "上一轮尚未结束，请等待完成或先停止"));
    case TurnRegistry::Gate::kOpen:
      break;
  }
  // Until the generation is registered, every failure clears the mark.
  bool registered = false;
  struct AbortSend {
    TurnRegistry& registry;
    const std::string& sid;
    bool& registered;
    ~AbortSend() {
      if (!registered) registry.AbortSend(sid);
    }
  } abort{d_.registry, sid, registered};

  // Ownership may have moved since the check above: an owner stored before
  // the mark was set is seen here; one stored after it leaves a mark in the
  // registry that the registration below finds.
  session = d_.store.Session(sid);
  if (!session) return base::Fail(session.error());
  if (d_.sessions.OwnedElsewhere(*session)) {
    return base::Fail(apierr::New(409, "READ_ONLY", "session is owned by another device"));
  }
  if (d_.sendWindow) d_.sendWindow(sid);

  auto turns = d_.store.Turns(sid);
  if (!turns) return base::Fail(turns.error());
  Selections sel = d_.store.Selections(sid).value_or(Selections{});
  auto atts = d_.attachments.Load(req.AttachmentIDs);
  if (!atts) return base::Fail(atts.error());
  auto placed = resolveTurn(*turns, sel, req.Text, req.RetryOf, req.EditOf, *atts);
  if (!placed) return base::Fail(placed.error());

  if (placed->parent != kRootTurn) {
    bool closed = false;
    for (const model::Turn& t : *turns) {
      if (t.ID == placed->parent) closed = t.Answer.has_value();
    }
    if (!closed) return base::Fail(apierr::New(409, "PARENT_OPEN", "parent turn is not closed"));
  }
  if (base::IsBlank(placed->text) && placed->attachments.empty()) {
    return base::Fail(apierr::New(400, "EMPTY", "question is empty"));
  }
  if (session->SyncState == "synced" && !d_.outbox.Paired()) {
    // No sync client: the session becomes a local one of this device.
    if (auto r = d_.store.SetSessionLocal(sid, d_.deviceID); !r) return base::Fail(r.error());
    session = d_.store.Session(sid);
    if (!session) return base::Fail(session.error());
    d_.hub.Broadcast({{"type", "sessions_changed"}});
  } else if (session->SyncState != "synced" && d_.outbox.Paired()) {
    // Paired: the session is shared from its first question on. It is
    // marked before the turn is stored, with a record that the service may
    // not have it yet, so a push that fails (or a kill before it) leaves
    // "pending" answers that the next full pass pushes, session first.
    if (auto r = d_.journal.RecordCreate(sid); !r) return base::Fail(r.error());
    if (auto r = d_.store.SetSessionSynced(sid, d_.store.KV("server_id").value_or("")); !r) {
      return base::Fail(r.error());
    }
    session = d_.store.Session(sid);
    if (!session) return base::Fail(session.error());
  }

  model::Turn turn;
  turn.ID = model::NewID();
  turn.SessionID = sid;
  turn.ParentTurnID = placed->parent;
  turn.Q.Text = placed->text;
  turn.Q.Attachments = placed->attachments;
  turn.Q.CreatedAt = placed->createdAt;
  turn.CreatedAt = model::NowMS();
  // The turn and its selection together: a turn stored without being shown
  // would stay unanswered and block its branch.
  if (auto r = d_.store.AddTurn(turn); !r) return base::Fail(r.error());
  (void)d_.store.TouchSession(sid);
  d_.outbox.TurnStored(*session, turn);

  auto gen = base::WithCancel(d_.baseCtx());
  auto active = std::make_shared<ActiveTurn>();
  active->turnID = turn.ID;
  active->cancel = gen.cancel;
  // Taken away or deleted while this send was under way: the generation
  // starts cancelled and keeps what it has as local output (or nothing).
  d_.registry.Register(sid, active);
  registered = true;
  d_.hub.Broadcast({{"type", "turn_started"}, {"sessionId", sid}, {"turnId", turn.ID}});
  // The task's context ends with the generation's (stop, pre-emption) and
  // with the application's task group (shut-down).
  auto started = d_.tasks.GoWith(gen.ctx, [this, s = *session, turn, active,
                                         reminder = req.LatestReminder](const base::Context& task) {
    generate(task, s, turn, active, reminder);
  });
  if (!started) {
    auto unregister = [&] { d_.registry.Release(sid, active); };
    gen.cancel();
    if (started.error().kind() == base::ErrorKind::kCanceled) {
      // Shutting down: the turn stays unanswered and is repaired at next start.
      unregister();
      return turn;
    }
    // No thread for the generation: the turn is closed as "aborted" so its
    // branch stays usable, and the send fails.
    base::Error err = base::Error::Wrap(started.error(), "start generation");
    failTurn(*session, turn, err, unregister);
    return base::Fail(err);
  }
  return turn;
}

base::Result<void> Generations::Stop(const std::string& sid, const std::string& turnID) {
  if (!d_.registry.Stop(sid, turnID)) {
    return base::Fail(apierr::New(404, "TURN_NOT_RUNNING", "turn is not running"));
  }
  return {};
}

// Every turn without an answer in a session owned by this device gets an
// "aborted" answer, also when the cut-off generation's output was kept as
// local output (that row stays and is shown beside the answer): a turn left
// open blocks its branch until something closes it. The open turns come
// from indexes (Store::OpenTurns), so this costs little with a long
// history. No event is emitted: no browser is connected yet.
void Generations::RepairOpenTurns() {
  auto open = d_.store.OpenTurns();
  if (!open) return;
  for (const store::Store::OpenTurn& t : *open) {
    if (t.OwnerID != d_.deviceID) continue;
    model::Answer a;
    a.Status = "aborted";
    a.CreatedAt = model::NowMS();
    const bool synced = t.SessionSyncState == "synced";
    (void)d_.store.PutAnswer(t.TurnID, synced ? "pending" : "local", a);
    // Pushing the repaired answer to the sync service starts here once a
    // sync client exists.
  }
}

}  // namespace chatsvr
