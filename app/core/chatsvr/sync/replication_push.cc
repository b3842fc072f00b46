// Pushing what this device writes: a new turn (syncTurn), a finished answer
// (pushAnswer), the unpushed content of a session (the pending push,
// SyncPending and POST /api/sessions/{id}/sync), and making sure the service
// has a session this device owns (ensureRemoteSession).
//
// Every push holds the session's sync lock, so pushes and pulls of one
// session never interleave.
#include <functional>
#include <map>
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
#include "core/chatsvr/sync/work_queue.h"
#include "core/httpx/json.h"
#include "core/model/id.h"

namespace chatsvr {

using json = nlohmann::json;
namespace rp = replication;

namespace {

base::Error ReadOnly() { return apierr::New(409, "READ_ONLY", "session is owned by another device"); }
base::Error Replaced() { return base::Error("sync client replaced"); }

// An answer worth keeping: finished, or with something in it.
bool RealAnswer(const model::Answer& a) { return a.Status == "done" || !a.Blocks.empty(); }

}  // namespace

base::Result<void> Replicator::ensureRemoteSession(const base::Context& ctx, sessionsvr::Sync& c,
                                            const model::Session& s) {
  model::Session remote;
  auto created = c.CreateSession(ctx, s.ID, s.Title);
  if (created) {
    remote = *created;
  } else {
    if (rp::Code(created.error()) != "SessionExists") return base::Fail(created.error());
    auto got = c.GetSession(ctx, s.ID);
    if (!got) return base::Fail(got.error());
    remote = got->Session;
  }
  if (remote.OwnerID.empty() || remote.OwnerID == deviceID_) return {};
  if (link_.Current(&c)) {
    if (auto r = store_.SetSessionOwner(s.ID, remote.OwnerID); !r) return r;
  }
  return base::Fail(ReadOnly());
}

// Appends turn; "TurnExists" counts as done (turn ids are made on this
// device, so a turn of that id is this one: a retry after a lost reply).
// When the service lacks the parent (first push after pairing again) or
// holds it open, the missing ancestors and their answers are pushed first.
namespace {

struct Appender {
  sessionsvr::Sync& c;
  const base::Context& ctx;
  const std::string& sid;
  // The session's local turns, loaded on first need.
  std::function<const std::vector<model::Turn>*()> load;
  std::function<void(const std::string& turnID)> markSynced;
  json* remote;  // the service's copy, read on first need
  // Uploads the attachment bytes a turn names; runs before each append, so
  // the service never holds a turn before the files it names.
  std::function<base::Result<void>(const model::Turn&)> attachments;

  base::Result<void> append(const model::Turn& t) {
    if (auto a = attachments(t); !a) return a;
    auto r = rp::AppendTurn(ctx, c, sid, t);
    if (r || rp::Code(r.error()) == "TurnExists") return {};
    const std::string code = rp::Code(r.error());
    if ((code != "TurnNotFound" && code != "ParentOpen") || t.ParentTurnID == "0") return r;
    if (auto f = fillAncestors(t); !f) return f;
    r = rp::AppendTurn(ctx, c, sid, t);
    if (!r && rp::Code(r.error()) == "TurnExists") return {};
    return r;
  }

  base::Result<void> fillAncestors(const model::Turn& t) {
    const std::vector<model::Turn>* local = load();
    if (!local) return base::Fail(base::Error("read turns of " + sid));
    if (remote->is_null()) {
      auto got = rp::GetSessionData(ctx, c, sid);
      if (!got) return base::Fail(got.error());
      *remote = std::move(*got);
    }
    std::map<std::string, bool> there;  // turn id -> has an answer on the service
    for (const json& rt : (*remote)["turns"]) {
      if (!rt.is_object()) continue;
      there[rt.value("id", "")] = rt.contains("answer") && !rt["answer"].is_null();
    }
    std::map<std::string, const model::Turn*> byID;
    for (const model::Turn& lt : *local) byID[lt.ID] = &lt;
    std::vector<const model::Turn*> chain;  // nearest first
    for (std::string p = t.ParentTurnID; p != "0" && chain.size() <= byID.size();) {
      auto it = byID.find(p);
      if (it == byID.end()) break;
      chain.push_back(it->second);
      p = it->second->ParentTurnID;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const model::Turn& a = **it;
      auto on = there.find(a.ID);
      if (on == there.end()) {
        if (auto up = attachments(a); !up) return up;
        auto r = rp::AppendTurn(ctx, c, sid, a);
        if (!r && rp::Code(r.error()) != "TurnExists") return r;
      }
      if ((on == there.end() || !on->second) && a.Answer) {
        auto r = rp::PutAnswer(ctx, c, sid, a.ID, *a.Answer);
        if (!r && rp::Code(r.error()) != "AnswerExists") return r;
        if (r) markSynced(a.ID);
      }
    }
    return {};
  }
};

}  // namespace

base::Result<void> Replicator::settleExistingAnswer(const base::Context& ctx, sessionsvr::Sync& c,
                                             const std::string& sid, const std::string& tid,
                                             const model::Answer& ours, json* remote) {
  if (remote->is_null()) {
    auto got = rp::GetSessionData(ctx, c, sid);
    if (!got) return base::Fail(got.error());
    *remote = std::move(*got);
  }
  std::optional<model::Answer> theirs;
  for (const json& rt : (*remote)["turns"]) {
    if (!rt.is_object() || rt.value("id", "") != tid) continue;
    if (auto a = rt.find("answer"); a != rt.end() && a->is_object()) {
      auto parsed = model::FromJSON<model::Answer>(*a);
      if (!parsed) return base::Fail(parsed.error());
      theirs = std::move(*parsed);
    }
  }
  if (!theirs) return base::Fail(base::Error("answer of " + tid + " exists but cannot be read"));
  if (!link_.Current(&c)) return base::Fail(Replaced());
  // The same answer (a retry after a lost reply): ours is on the service.
  if (theirs->CreatedAt == ours.CreatedAt && theirs->Status == ours.Status) {
    return store_.SetAnswerSync(tid, store::kAnswerSynced);
  }
  // The service's empty aborted answer (another device closed the turn
  // while it took the session over) cannot be replaced, and a real answer
  // must not hide behind it: the turn takes the service's answer and ours
  // goes on as a new version of the turn, which every device then gets.
  if (theirs->Status == "aborted" && RealAnswer(ours) && !RealAnswer(*theirs)) {
    auto t = store_.Turn(tid);
    if (!t) return base::Fail(t.error());
    model::Turn fork;
    fork.ID = model::NewID();
    fork.SessionID = sid;
    fork.ParentTurnID = t->ParentTurnID;
    fork.Q = t->Q;
    fork.CreatedAt = model::NowMS();
    if (auto r = store_.ForkAnswer(*t, fork, ours, *theirs); !r) return r;
    // Pushed now when it can be; else the fork's answer is pending for the
    // next pass.
    auto r = rp::AppendTurn(ctx, c, sid, fork);
    if (r || rp::Code(r.error()) == "TurnExists") r = rp::PutAnswer(ctx, c, sid, fork.ID, ours);
    if (r && link_.Current(&c)) (void)store_.SetAnswerSync(fork.ID, store::kAnswerSynced);
    return {};
  }
  // Another answer won: ours stays as this device's output beside it.
  if (!ours.Blocks.empty()) {
    if (auto r = store_.PutLocalOutput(tid, sid, ours.Blocks, "preempted"); !r) return r;
  }
  return store_.PutAnswer(tid, store::kAnswerSynced, *theirs);
}

void Replicator::syncTurn(const model::Session& session, const model::Turn& turn) {
  auto c = link_.Client();
  if (!c) return;
  const std::string& sid = session.ID;
  std::lock_guard lk(sessionSyncLock(sid));
  rp::Call call(baseCtx(), *c, rp::kTurnPushLimit);
  auto s = store_.Session(sid);
  if (!s || !link_.Current(c.get())) return;
  const bool wasSynced = s->SyncState == "synced";
  const bool create = !wasSynced || journal_.CreatePending(sid);
  if (create) {
    if (auto r = ensureRemoteSession(call.ctx(), *c, *s); !r) {
      // Deleted on the service meanwhile: what was sent stays here.
      if (rp::DeletedOnService(r.error()) && link_.Current(c.get())) return keepAsLocalLocked(sid);
      health_.Note(r.error());
      return;
    }
    journal_.ClearCreate(sid);
  }
  std::optional<std::vector<model::Turn>> turns;
  json remote;
  std::set<std::string> uploaded;
  Appender ap{*c, call.ctx(), sid,
              [&]() -> const std::vector<model::Turn>* {
                if (!turns) {
                  auto t = store_.Turns(sid);
                  if (!t) return nullptr;
                  turns = std::move(*t);
                }
                return &*turns;
              },
              [&](const std::string& tid) {
                if (link_.Current(c.get())) (void)store_.SetAnswerSync(tid, store::kAnswerSynced);
              },
              &remote,
              [&](const model::Turn& t) { return pushTurnAttachments(*c, sid, t, uploaded); }};
  if (auto r = ap.append(turn); !r) {
    health_.Note(r.error());
    return;
  }
  if (!link_.Current(c.get())) return;
  if (!wasSynced) {
    const std::string serverID = store_.KV("server_id").value_or("");
    if (store_.SetSessionSynced(sid, serverID)) {
      hub_.Broadcast({{"type", "session_updated"}, {"sessionId", sid}});
    }
  } else if (create) {
    hub_.Broadcast({{"type", "session_updated"}, {"sessionId", sid}});
  }
  health_.Set("", "");
  queueTitleSync(sid);
  // The generation may have finished before the turn reached the service:
  // its own push failed (or it stored the answer while the session was
  // still local). Its answer goes now.
  auto t = store_.Turn(turn.ID);
  auto state = store_.AnswerState(turn.ID);
  if (!t || !t->Answer || !state || !*state || **state == store::kAnswerSynced) return;
  auto r = rp::PutAnswer(call.ctx(), *c, sid, turn.ID, *t->Answer);
  if (!r && rp::Code(r.error()) == "AnswerExists") {
    r = settleExistingAnswer(call.ctx(), *c, sid, turn.ID, *t->Answer, &remote);
  } else if (r && link_.Current(c.get())) {
    r = store_.SetAnswerSync(turn.ID, store::kAnswerSynced);
  }
  if (r) {
    hub_.Broadcast({{"type", "session_updated"}, {"sessionId", sid}});
  } else if (**state == store::kAnswerLocal && link_.Current(c.get())) {
    // Left for the pending push of the next pass.
    (void)store_.SetAnswerSync(turn.ID, store::kAnswerPending);
  }
}

base::Result<void> Replicator::pushAnswer(const std::string& sid, const std::string& tid,
                                   const model::Answer& answer) {
  auto c = link_.Client();
  if (!c) return base::Fail(base::Error("not connected to a sessionsvr"));
  std::lock_guard lk(sessionSyncLock(sid));
  rp::Call call(baseCtx(), *c, tuning_.sync_op_timeout);
  if (!link_.Current(c.get())) return base::Fail(Replaced());
  // Pushed meanwhile (by the turn's push or a pass).
  if (auto st = store_.AnswerState(tid); st && *st && **st == store::kAnswerSynced) return {};
  auto r = rp::PutAnswer(call.ctx(), *c, sid, tid, answer);
  if (!r && rp::Code(r.error()) == "AnswerExists") {
    json remote;
    r = settleExistingAnswer(call.ctx(), *c, sid, tid, answer, &remote);
  } else if (r) {
    if (!link_.Current(c.get())) return base::Fail(Replaced());
    r = store_.SetAnswerSync(tid, store::kAnswerSynced);
  }
  if (!r) {
    base::Log("sync answer " + tid + ": " + r.error().Text());
    return r;
  }
  return {};
}

base::Result<void> Replicator::pushPendingLocked(const base::Context& ctx,
                                          const std::shared_ptr<sessionsvr::Sync>& c,
                                          const std::string& sid) {
  auto s = store_.Session(sid);
  if (!s) return base::Fail(s.error());
  if (s->SyncState != "synced" || s->OwnerID != deviceID_) return {};
  // Marked synced by a send whose first push never got through.
  if (journal_.CreatePending(sid)) {
    if (auto r = ensureRemoteSession(ctx, *c, *s); !r) {
      if (!rp::DeletedOnService(r.error()) || !link_.Current(c.get())) return r;
      keepAsLocalLocked(sid);
      return {};
    }
    journal_.ClearCreate(sid);
  }
  auto turns = store_.Turns(sid);
  if (!turns) return base::Fail(turns.error());
  auto states = store_.AnswerStates(sid);
  if (!states) return base::Fail(states.error());
  // Parent before child: a depth-first walk from the root (turns whose
  // parent is not here count as roots), children in store order.
  std::map<std::string, std::vector<const model::Turn*>> children;
  std::set<std::string> ids;
  for (const model::Turn& t : *turns) ids.insert(t.ID);
  for (const model::Turn& t : *turns) {
    children[ids.contains(t.ParentTurnID) ? t.ParentTurnID : "0"].push_back(&t);
  }
  std::vector<const model::Turn*> order, stack;
  for (auto it = children["0"].rbegin(); it != children["0"].rend(); ++it) stack.push_back(*it);
  while (!stack.empty()) {
    const model::Turn* t = stack.back();
    stack.pop_back();
    order.push_back(t);
    auto& kids = children[t->ID];
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }

  json remote;
  auto markSynced = [&](const std::string& tid) {
    if (link_.Current(c.get())) (void)store_.SetAnswerSync(tid, store::kAnswerSynced);
  };
  std::set<std::string> uploaded;
  Appender ap{*c, ctx, sid, [&] { return &*turns; }, markSynced, &remote,
              [&](const model::Turn& t) { return pushTurnAttachments(*c, sid, t, uploaded); }};
  const std::string openKey = store_.KV("server_id").value_or("") + "/";
  auto openSent = [&](const std::string& tid) {
    std::lock_guard lk(sync_.seenMu);
    return sync_.openPushed.contains(openKey + tid);
  };
  std::optional<base::Error> first;
  std::set<std::string> skipped;  // turns whose push failed, and their descendants
  for (const model::Turn* t : order) {
    if (skipped.contains(t->ParentTurnID)) {
      skipped.insert(t->ID);
      continue;
    }
    auto st = states->find(t->ID);
    // A question without an answer (imported unanswered, or still being
    // answered) goes as the turn push sends it: open, its answer later.
    const bool open = !t->Answer;
    if (!open && (st == states->end() || st->second == store::kAnswerSynced)) continue;
    if (open && openSent(t->ID)) continue;
    if (!link_.Current(c.get())) return base::Fail(Replaced());
    auto r = ap.append(*t);
    if (r && open) {
      std::lock_guard lk(sync_.seenMu);
      sync_.openPushed.insert(openKey + t->ID);
    } else if (r) {
      r = rp::PutAnswer(ctx, *c, sid, t->ID, *t->Answer);
      if (!r && rp::Code(r.error()) == "AnswerExists") {
        r = settleExistingAnswer(ctx, *c, sid, t->ID, *t->Answer, &remote);
      } else if (r) {
        markSynced(t->ID);
      }
    }
    if (r) continue;
    if (!first) first = r.error();
    if (rp::StopsSession(r.error())) break;
    skipped.insert(t->ID);
  }
  if (first) return base::Fail(*first);
  return {};
}

base::Result<void> Replicator::SyncPending(const std::string& sid) {
  auto c = link_.Client();
  auto s = store_.Session(sid);
  if (!s) return base::Fail(s.error());
  if (!c) {
    if (auto r = store_.SetSessionLocal(sid, deviceID_); !r) return r;
    hub_.Broadcast({{"type", "sessions_changed"}});
    return {};
  }
  if (s->SyncState != "synced") return {};
  std::lock_guard lk(sessionSyncLock(sid));
  rp::Call call(baseCtx(), *c, rp::kTurnPushLimit);
  if (auto r = ensureRemoteSession(call.ctx(), *c, *s); !r) {
    if (!rp::DeletedOnService(r.error()) || !link_.Current(c.get())) return r;
    keepAsLocalLocked(sid);
    return {};
  }
  if (auto r = pushPendingLocked(call.ctx(), c, sid); !r) return r;
  health_.Set("", "");
  hub_.Broadcast({{"type", "session_updated"}, {"sessionId", sid}});
  return {};
}

void Replicator::handleSyncPending(httpx::Request& r, httpx::ResponseWriter& w) {
  if (auto res = SyncPending(r.Param("id")); !res) {
    health_.Note(res.error());
    return apierr::Write(w, res.error());
  }
  httpx::WriteJSON(w, 200, {{"ok", true}});
}

SyncWork& Replicator::syncWork() { return *sync_.work; }

}  // namespace chatsvr
