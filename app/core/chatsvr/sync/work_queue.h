// SyncWork: the background work of replication (pushes, pulls, full passes,
// title and delete pushes), run by a few worker threads instead of one
// thread per job, so that a storm of remote events cannot start thousands.
//
// Jobs have keys. A key waits in the queue at most once: posting a key that
// already waits changes nothing; posting a key whose job is running marks
// it to run once more after it ends ("again", with the newest job). So 500
// events for one session give one pull running and at most one after it,
// and passes run one at a time.
//
// Workers are started through `start` (the application's task group) when
// there is work and fewer than maxWorkers run, and end when the queue is
// empty. When the workers' context ends (shut-down), queued jobs are
// dropped; a running job sees its context end.
//
// Thread safety: every method may be called from any thread, also from a
// job. mu_ guards all state; it is never held while a job runs.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"

namespace chatsvr {

class SyncWork {
 public:
  using Job = std::function<void(const base::Context&)>;
  // Runs a worker body on a thread of its own (fails when shutting down).
  using Start = std::function<base::Result<void>(Job)>;

  SyncWork(int maxWorkers, Start start);
  SyncWork(const SyncWork&) = delete;
  SyncWork& operator=(const SyncWork&) = delete;

  // Queues job under key. False when it was merged into a job of the same
  // key that waits (dropped) or runs (runs again after it), or when no
  // worker could be started.
  bool Post(const std::string& key, Job job);
  // Waits until no job waits or runs; true when that happened in time.
  bool WaitIdle(base::Clock::duration timeout);
  // Most workers that ran at the same time.
  int peakWorkers() const;
  // True while a job of key waits or runs.
  bool Busy(const std::string& key) const;

 private:
  struct Entry {
    Job job;
    bool running = false;
    bool again = false;
    Job next;  // the job to run again
  };
  void work(const base::Context& ctx);

  const int max_;
  const Start start_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, Entry> keys_;
  std::deque<std::string> queue_;
  int workers_ = 0, peak_ = 0, running_ = 0;
};

}  // namespace chatsvr
