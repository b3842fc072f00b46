/*
 * Runs keyed jobs on at most max_ workers, no two with the same key at once. Post queues a key and
 * starts a worker when there is room; work takes keys from the front until the queue is empty or
 * its context is done. One mutex guards this state and is released while a job runs.
 */
#include "core/chatsvr/sync/work_queue.h"

#include <algorithm>

namespace chatsvr {

SyncWork::SyncWork(int maxWorkers, Start start) : max_(std::max(1, maxWorkers)), start_(std::move(start)) {}

bool SyncWork::Post(const std::string& key, Job job) {
  {
    std::lock_guard lk(mu_);
    if (auto it = keys_.find(key); it != keys_.end()) {
      // Posts during a run collapse into one rerun: of three, only the last job is kept. While the
      // key still waits, the new job is dropped.
      if (it->second.running) {
        it->second.again = true;
        it->second.next = std::move(job);
      }
      return false;
    }
    keys_[key].job = std::move(job);
    queue_.push_back(key);
    if (workers_ >= max_) return true;
    ++workers_;
    peak_ = std::max(peak_, workers_);
  }
  // Called unlocked, since work takes the same mutex.
  if (start_([this](const base::Context& ctx) { work(ctx); })) return true;
  std::lock_guard lk(mu_);
  --workers_;
  if (workers_ == 0) {
    // Nothing can run it (shutting down): forget what waits.
    for (const std::string& k : queue_) keys_.erase(k);
    queue_.clear();
    idle_.notify_all();
  }
  return false;
}

void SyncWork::work(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty() || ctx.Done()) {
      if (ctx.Done()) {
        for (const std::string& k : queue_) keys_.erase(k);
        queue_.clear();
      }
      --workers_;
      idle_.notify_all();
      return;
    }
    const std::string key = queue_.front();
    queue_.pop_front();
    Entry& e = keys_[key];
    e.running = true;
    ++running_;
    Job job = std::move(e.job);
    lk.unlock();
    job(ctx);
    job = nullptr;  // what it holds is released outside the lock
    lk.lock();
    --running_;
    Entry& after = keys_[key];
    // A rerun goes to the back, behind the keys already waiting.
    if (after.again && !ctx.Done()) {
      after.job = std::move(after.next);
      after.next = nullptr;
      after.again = false;
      after.running = false;
      queue_.push_back(key);
    } else {
      keys_.erase(key);
    }
  }
}

bool SyncWork::WaitIdle(base::Clock::duration timeout) {
  std::unique_lock lk(mu_);
  // The wait also ends when no worker is left, so the keys are checked again for the result.
  return idle_.wait_for(lk, timeout, [&] { return keys_.empty() || workers_ == 0; }) &&
         keys_.empty();
}

int SyncWork::peakWorkers() const {
  std::lock_guard lk(mu_);
  return peak_;
}

bool SyncWork::Busy(const std::string& key) const {
  std::lock_guard lk(mu_);
  return keys_.contains(key);
}

}  // namespace chatsvr
