// DownloadQueue: the background fetch of attachment bytes that a pull found
// missing on this device, so that a pull never waits for them. One worker
// drains the queue; an id already queued (or being fetched) is not queued
// twice; when the queue is full the rest are left for the next pull or for
// opening the file.
//
// Threads: Queue from sync workers, the worker on a task of the
// application's group, WaitIdle from tests and benchmarks. Lock rules: one
// mutex, held only to change the queue, never across a fetch or a store
// call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/model/records.h"

namespace chatsvr {

class DownloadQueue {
 public:
  static constexpr size_t kCapacity = 512;
  using Job = std::function<void(const base::Context&)>;
  // Runs the worker on a thread of its own (fails when shutting down).
  using Start = std::function<base::Result<void>(Job)>;
  // Whether the attachment's bytes are on this device already.
  using Present = std::function<bool(const std::string& id)>;
  // Fetches one attachment for a session (errors are the caller's to log).
  using Fetch = std::function<void(const base::Context& ctx, const model::Attachment& a,
                                   const std::string& sessionID)>;

  DownloadQueue(Start start, Present present, Fetch fetch)
      : start_(std::move(start)), present_(std::move(present)), fetch_(std::move(fetch)) {}
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  // Queues the attachments whose bytes are not here and starts the worker.
  void Queue(const std::string& sessionID, const std::vector<model::Attachment>& atts);
  // Waits until the queue is empty and its worker idle; false on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  void drain(const base::Context& ctx);
  // Forgets what waits (shut-down, or no worker could start); mu_ is held.
  void dropLocked();

  const Start start_;
  const Present present_;
  const Fetch fetch_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable idle_;
  std::deque<std::pair<model::Attachment, std::string>> items_;  // attachment, session id
  std::set<std::string> queued_;  // ids in items_ or being fetched
  bool running_ = false;          // a worker drains items_
};

}  // namespace chatsvr
