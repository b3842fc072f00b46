// TurnRegistry: who is sending, generating or being deleted, per session.
//
// A send goes through three steps: BeginSend (the session is free; it is
// marked as sending), then either Register (its generation runs) or
// AbortSend (it failed before). Between BeginSend and Register the turn is
// stored; another device taking the session over (Preempt) or a local
// delete (BeginDelete) in that window leaves a mark that Register finds, so
// the generation starts pre-empted or deleted and nothing slips through.
// Every check-and-mark is one method under the registry's one mutex, never
// a getter followed by a setter.
//
// Threads: any (HTTP handlers, generations, sync workers). Lock rules: the
// registry's mutex is a leaf below the session sync locks; it is never held
// across a store call or an emit. ActiveTurn::cancel runs under it, so no
// callback of a generation's context may call the registry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/base/context.h"

namespace chatsvr {

// One running generation: its turn, the cancel function of its context, and
// why it was cancelled (the user stopped it; the session was taken away, or
// deleted). Shared by the registry and the generation's task.
struct ActiveTurn {
  std::string turnID;
  base::CancelFunc cancel;

  void markStopped() {
    std::lock_guard lk(mu);
    stopped = true;
  }
  void markPreempted() {
    std::lock_guard lk(mu);
    preempted = true;
  }
  // Pre-emption by deleting the session: nothing of the turn is kept.
  void markDeleted() {
    std::lock_guard lk(mu);
    preempted = true;
    deleted_ = true;
  }
  bool deleted() const {
    std::lock_guard lk(mu);
    return deleted_;
  }
  // (stopped, preempted), read together.
  std::pair<bool, bool> state() const {
    std::lock_guard lk(mu);
    return {stopped, preempted};
  }

 private:
  mutable std::mutex mu;
  bool stopped = false;
  bool preempted = false;
  bool deleted_ = false;
};

class TurnRegistry {
 public:
  enum class Gate {
    kOpen,      // marked as sending: the caller must Register or AbortSend
    kDeleting,  // the session is being deleted (the send answers 404)
    kBusy,      // a send or generation of the session runs (409)
  };
  // Marks the session as sending when nothing runs in it.
  Gate BeginSend(const std::string& sid);
  // The send ended before its generation was registered: clears its mark
  // and whatever a take-over or delete left for it.
  void AbortSend(const std::string& sid);
  // Registers the generation of the session's send and clears the sending
  // mark. Taken away or deleted since BeginSend: active starts marked so and
  // cancelled.
  void Register(const std::string& sid, const std::shared_ptr<ActiveTurn>& active);
  // Removes the session's generation when it is still active (its end).
  void Release(const std::string& sid, const std::shared_ptr<ActiveTurn>& active);

  // Stops the session's generation of turnID; false when none runs.
  bool Stop(const std::string& sid, const std::string& turnID);
  // Another device became the owner: the running generation is pre-empted,
  // and a send between BeginSend and Register will start pre-empted.
  void Preempt(const std::string& sid);
  // This device takes the session over: only the running generation is
  // pre-empted (the caller's own send follows).
  void PreemptRunning(const std::string& sid);

  // Local delete: sends answer "deleting" from now on, the running
  // generation is taken away as deleted.
  void BeginDelete(const std::string& sid);
  // A session the service deleted is dropped only while nothing runs in it:
  // marks it deleting and returns true, or returns false when busy.
  bool BeginDropIfIdle(const std::string& sid);
  // Ends a delete mark. When the delete failed the session is usable again;
  // when it succeeded and a send is between BeginSend and Register, that
  // send's generation starts deleted.
  void EndDelete(const std::string& sid, bool deleted);

  // A send or generation of the session runs.
  bool Busy(const std::string& sid) const;
  // The sessions with a send between BeginSend and Register or AbortSend.
  std::set<std::string, std::less<>> Sending() const;
  // Cancels every running generation (they end "aborted").
  void CancelAll();
  // CancelAll, then forgets them (shut-down).
  void CancelAndForgetAll();

 private:
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::shared_ptr<ActiveTurn>> active_;
  std::set<std::string> sending_;
  // Taken away while a send was under way: that generation starts pre-empted.
  std::set<std::string> takenAway_;
  // Being deleted: sends answer "deleting" meanwhile.
  std::set<std::string> deleting_;
  // Deleted while a send was under way: that generation starts deleted.
  std::set<std::string> deletedUnderSend_;
};

}  // namespace chatsvr
