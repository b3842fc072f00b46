// Sending a question and controlling running generations.
#include "core/apierr/apierr.h"
#include "core/base/strings.h"
#include "core/base/log.h"
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/engine/turn_tree.h"
#include "core/httpx/json.h"
#include "core/chatsvr/sync/work_queue.h"
#include "core/model/id.h"

namespace chatsvr {
base::Result<model::Turn> App::Send(const std::string& sid, const SendRequest& req) {
  auto session = store_->Session(sid);
  if (!session) return base::Fail(session.error());

  // A synced session owned by another device is taken over first, when
  // nothing left on the other device would be lost.
  if (session->SyncState == "synced" && session->OwnerID != deviceID_) {
    auto turns = store_->Turns(sid);
    if (!turns) return base::Fail(turns.error());
    for (const model::Turn& t : *turns) {
      if (!t.Answer) {
        return base::Fail(
            apierr::New(409, "OPEN_TURN", "会话仍有未完成的回合，需要确认后接管"));
      }
    }
    auto pending = store_->HasPending(sid);
    if (!pending) return base::Fail(pending.error());
    if (*pending) {
      return base::Fail(
          apierr::New(409, "PENDING_SYNC", "会话有尚未同步的本地内容，需要确认后接管"));
    }
    auto lo = store_->LocalOutputs(sid);
    if (!lo) return base::Fail(lo.error());
    if (!lo->empty()) {
      return base::Fail(
          apierr::New(409, "LOCAL_OUTPUT", "会话有未同步的本地输出，需要确认后接管"));
    }
    // Nothing would be lost: take it over (400 NO_SERVER when unpaired).
    if (auto r = Claim(sid, false); !r) return base::Fail(r.error());
    session = store_->Session(sid);
    if (!session) return base::Fail(session.error());
  }

  {
    std::lock_guard lk(mu_);
    if (deleting_.contains(sid)) {
      return base::Fail(base::Error::Api(404, "SESSION_NOT_FOUND", "session not found"));
    }
    if (active_.contains(sid) || sending_.contains(sid)) {
      return base::Fail(
          apierr::New(409, "TURN_IN_PROGRESS", "上一轮尚未结束，请等待完成或先停止"));
    }
    sending_[sid] = true;
  }
  // Until the generation is registered, every failure clears the flag.
  bool registered = false;
  struct ClearSending {
    App* app;
    const std::string& sid;
    bool& registered;
    ~ClearSending() {
      if (registered) return;
      std::lock_guard lk(app->mu_);
      app->sending_.erase(sid);
      app->takenAway_.erase(sid);
    }
  } clear{this, sid, registered};

  // Ownership may have moved since the check above: an owner stored before
  // the flag was set is seen here; one stored after it leaves a mark in
  // takenAway_ that the registration below finds.
  session = store_->Session(sid);
  if (!session) return base::Fail(session.error());
  if (ownedElsewhere(*session)) {
    return base::Fail(apierr::New(409, "READ_ONLY", "session is owned by another device"));
  }
  if (tuning_.send_window) tuning_.send_window(sid);

  auto turns = store_->Turns(sid);
  if (!turns) return base::Fail(turns.error());
  Selections sel = store_->Selections(sid).value_or(Selections{});
  auto atts = loadAttachments(req.AttachmentIDs);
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
  if (session->SyncState == "synced" && !Sync()) {
    // No sync client: the session becomes a local one of this device.
    if (auto r = store_->SetSessionLocal(sid, deviceID_); !r) return base::Fail(r.error());
    session = store_->Session(sid);
    if (!session) return base::Fail(session.error());
    emit({{"type", "sessions_changed"}});
  } else if (session->SyncState != "synced" && Sync()) {
    // Paired: the session is shared from its first question on. It is
    // marked before the turn is stored, with a record that the service may
    // not have it yet, so a push that fails (or a kill before it) leaves
    // "pending" answers that the next full pass pushes, session first.
    if (auto r = store_->SetKV("pending_create:" + sid, "1"); !r) return base::Fail(r.error());
    if (auto r = store_->SetSessionSynced(sid, store_->KV("server_id").value_or("")); !r) {
      return base::Fail(r.error());
    }
    session = store_->Session(sid);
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
  if (auto r = store_->AddTurn(turn); !r) return base::Fail(r.error());
  (void)store_->TouchSession(sid);
  if (Sync()) {
    (void)syncWork().Post("turn:" + turn.ID, [this, s = *session, turn](const base::Context&) {
      syncTurn(s, turn);
    });
  }

  auto gen = base::WithCancel(baseCtx());
  auto active = std::make_shared<ActiveTurn>();
  active->turnID = turn.ID;
  active->cancel = gen.cancel;
  {
    std::lock_guard lk(mu_);
    // Taken away or deleted while this send was under way: the generation
    // starts cancelled and keeps what it has as local output (or nothing).
    if (deleting_.contains(sid)) {
      active->markDeleted();
      active->cancel();
    } else if (takenAway_.erase(sid) > 0) {
      active->markPreempted();
      active->cancel();
    }
    active_[sid] = active;
    sending_.erase(sid);
    registered = true;
  }
  emit({{"type", "turn_started"}, {"sessionId", sid}, {"turnId", turn.ID}});
  // The task's context ends with the generation's (stop, pre-emption) and
  // with the application's task group (shut-down).
  auto started = tasks_->GoWith(gen.ctx, [this, s = *session, turn, active,
                                         reminder = req.LatestReminder](const base::Context& task) {
    generate(task, s, turn, active, reminder);
  });
  if (!started) {
    auto unregister = [&] {
      std::lock_guard lk(mu_);
      if (auto it = active_.find(sid); it != active_.end() && it->second == active) {
        active_.erase(it);
      }
    };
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

base::Result<void> App::Stop(const std::string& sid, const std::string& turnID) {
  std::shared_ptr<ActiveTurn> a;
  {
    std::lock_guard lk(mu_);
    if (auto it = active_.find(sid); it != active_.end()) a = it->second;
  }
  if (!a || a->turnID != turnID) {
    return base::Fail(apierr::New(404, "TURN_NOT_RUNNING", "turn is not running"));
  }
  a->markStopped();
  a->cancel();
  return {};
}

void App::cancelActiveTurns() {
  std::lock_guard lk(mu_);
  for (auto& [sid, a] : active_) a->cancel();
}

void App::handleSend(httpx::Request& r, httpx::ResponseWriter& w) {
  auto body = httpx::ReadJSONObject(r);
  if (!body) return apierr::Write(w, body.error());
  SendRequest req;
  auto text = httpx::JSONString(*body, "text");
  auto retry = httpx::JSONString(*body, "retryOf");
  auto edit = httpx::JSONString(*body, "editOf");
  auto reminder = httpx::JSONString(*body, "latestReminder");
  for (auto* f : {&text, &retry, &edit, &reminder}) {
    if (!*f) return apierr::Write(w, f->error());
  }
  req.Text = *text;
  req.RetryOf = *retry;
  req.EditOf = *edit;
  req.LatestReminder = *reminder;
  if (auto it = body->find("attachmentIds"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) {
      return apierr::Write(w, httpx::InvalidJSON("attachmentIds: expected a list of strings"));
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        return apierr::Write(w, httpx::InvalidJSON("attachmentIds: expected a list of strings"));
      }
      req.AttachmentIDs.push_back(v.get<std::string>());
    }
  }
  auto turn = Send(r.Param("id"), req);
  if (!turn) return apierr::Write(w, turn.error());
  httpx::WriteJSON(w, 200, model::ToJSON(*turn));
}

void App::handleStop(httpx::Request& r, httpx::ResponseWriter& w) {
  if (auto res = Stop(r.Param("id"), r.Param("tid")); !res) return apierr::Write(w, res.error());
  httpx::WriteJSON(w, 200, {{"ok", true}});
}

}  // namespace chatsvr
