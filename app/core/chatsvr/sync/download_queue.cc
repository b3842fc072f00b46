/*
 * Queue checks presence before locking, then adds missing items and claims running_ in one locked
 * step, so one worker runs at a time. That worker fetches in arrival order with the lock released.
 * It ends through dropLocked, which also wakes WaitIdle.
 */
#include "core/chatsvr/sync/download_queue.h"

namespace chatsvr {

void DownloadQueue::Queue(const std::string& sessionID, const std::vector<model::Attachment>& atts) {
  std::vector<const model::Attachment*> missing;
  for (const model::Attachment& a : atts) {
    if (!a.ID.empty() && !present_(a.ID)) missing.push_back(&a);
  }
  if (missing.empty()) return;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    for (const model::Attachment* p : missing) {
      if (items_.size() >= kCapacity) break;
      if (!queued_.insert(p->ID).second) continue;
      items_.emplace_back(*p, sessionID);
    }
    if (!items_.empty() && !running_) {
      running_ = true;
      start = true;
    }
  }
  if (!start) return;
  if (!start_([this](const base::Context& ctx) { drain(ctx); })) {
    std::lock_guard lk(mu_);
    dropLocked();
  }
}

void DownloadQueue::dropLocked() {
  for (const auto& [a, sid] : items_) queued_.erase(a.ID);
  items_.clear();
  running_ = false;
  idle_.notify_all();
}

void DownloadQueue::drain(const base::Context& ctx) {
  for (;;) {
    std::pair<model::Attachment, std::string> item;
    {
      std::lock_guard lk(mu_);
      // The empty check and the clearing of running_ share one lock, so a later item starts a new
      // worker.
      if (items_.empty() || ctx.Done()) return dropLocked();
      item = std::move(items_.front());
      items_.pop_front();
    }
    fetch_(ctx, item.first, item.second);
    std::lock_guard lk(mu_);
    queued_.erase(item.first.ID);
  }
}

bool DownloadQueue::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // An empty queue is not enough: the last item is popped before its fetch.
  return idle_.wait_for(lk, timeout, [&] { return items_.empty() && !running_; });
}

}  // namespace chatsvr
