/*
 * Tracks each session through sets and a map of running generations, all changed under one mutex.
 * BeginSend admits a send, Register turns it into an active generation, and Release ends that.
 * Deletes and take-overs cancel what is active, or leave a mark for a send that has not registered
 * yet, which Register consumes. Reasons are marked before cancel is called, so a generation woken
 * by the cancel can already read why.
 */
#include "core/chatsvr/state/turn_registry.h"

namespace chatsvr {

TurnRegistry::Gate TurnRegistry::BeginSend(const std::string& sid) {
  std::lock_guard lk(mu_);
  // Tested before the busy check, so a session being deleted answers kDeleting even while a send
  // is still under way.
  if (deleting_.contains(sid)) return Gate::kDeleting;
  if (active_.contains(sid) || sending_.contains(sid)) return Gate::kBusy;
  sending_.insert(sid);
  return Gate::kOpen;
}

void TurnRegistry::AbortSend(const std::string& sid) {
  std::lock_guard lk(mu_);
  sending_.erase(sid);
  // Marks left here would hit the session's next, unrelated send.
  takenAway_.erase(sid);
  deletedUnderSend_.erase(sid);
}

void TurnRegistry::Register(const std::string& sid, const std::shared_ptr<ActiveTurn>& active) {
  std::lock_guard lk(mu_);
  // Erased even when the delete branch wins, so the mark cannot carry over to a later send.
  const bool tookAway = takenAway_.erase(sid) > 0;
  if (deleting_.contains(sid) || deletedUnderSend_.erase(sid) > 0) {
    active->markDeleted();
    active->cancel();
  } else if (tookAway) {
    active->markPreempted();
    active->cancel();
  }
  // Stored even when already cancelled, so the session stays busy until Release.
  active_[sid] = active;
  sending_.erase(sid);
}

void TurnRegistry::Release(const std::string& sid, const std::shared_ptr<ActiveTurn>& active) {
  std::lock_guard lk(mu_);
  // The pointer comparison keeps a generation that ends late from removing a newer one of the same
  // session; after BeginDelete there is nothing left to remove.
  if (auto it = active_.find(sid); it != active_.end() && it->second == active) active_.erase(it);
}

bool TurnRegistry::Stop(const std::string& sid, const std::string& turnID) {
  std::lock_guard lk(mu_);
  auto it = active_.find(sid);
  // A stop for an earlier turn must not cancel the one running now.
  if (it == active_.end() || it->second->turnID != turnID) return false;
  it->second->markStopped();
  it->second->cancel();
  return true;
}

void TurnRegistry::Preempt(const std::string& sid) {
  std::lock_guard lk(mu_);
  if (auto it = active_.find(sid); it != active_.end()) {
    it->second->markPreempted();
    it->second->cancel();
  }
  if (sending_.contains(sid)) takenAway_.insert(sid);
}

// Leaves no takenAway_ mark, since Register would apply it to the caller's own send.
void TurnRegistry::PreemptRunning(const std::string& sid) {
  std::lock_guard lk(mu_);
  if (auto it = active_.find(sid); it != active_.end()) {
    it->second->markPreempted();
    it->second->cancel();
  }
}

void TurnRegistry::BeginDelete(const std::string& sid) {
  std::lock_guard lk(mu_);
  deleting_.insert(sid);
  if (auto it = active_.find(sid); it != active_.end()) {
    it->second->markDeleted();
    it->second->cancel();
    // Forgotten at once, so the generation's later Release finds nothing to erase.
    active_.erase(it);
  }
}

bool TurnRegistry::BeginDropIfIdle(const std::string& sid) {
  std::lock_guard lk(mu_);
  // Check and mark share one lock, so no BeginSend can get in between.
  if (active_.contains(sid) || sending_.contains(sid)) return false;
  deleting_.insert(sid);
  return true;
}

void TurnRegistry::EndDelete(const std::string& sid, bool deleted) {
  std::lock_guard lk(mu_);
  deleting_.erase(sid);
  // Without a send under way no mark is left, or a later send would start deleted.
  if (deleted && sending_.contains(sid)) deletedUnderSend_.insert(sid);
}

bool TurnRegistry::Busy(const std::string& sid) const {
  std::lock_guard lk(mu_);
  return active_.contains(sid) || sending_.contains(sid);
}

std::set<std::string, std::less<>> TurnRegistry::Sending() const {
  std::lock_guard lk(mu_);
  return {sending_.begin(), sending_.end()};
}

void TurnRegistry::CancelAll() {
  std::lock_guard lk(mu_);
  // Sets no reason: a generation not marked earlier reads (false, false) from state().
  for (auto& [sid, a] : active_) a->cancel();
}

void TurnRegistry::CancelAndForgetAll() {
  std::lock_guard lk(mu_);
  for (auto& [sid, a] : active_) a->cancel();
  active_.clear();
}

}  // namespace chatsvr
