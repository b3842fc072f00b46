// BoundedQueue: a multi-producer queue with a fixed capacity and Close().
// Producers use TryPush, which never waits (a full queue refuses the item);
// a consumer waits in Pop for an item, the queue's closing, a deadline or the
// end of a context. Used for the event hub's per-feed queues (128) and the
// LLM client's event queue (64).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/base/context.h"

namespace base {

enum class PopStatus { kItem, kClosed, kTimeout, kCanceled };

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds the item unless the queue is full or closed; never blocks. The
  // consumer is woken after the lock is released, so that it does not wake
  // only to wait for the lock the producer still holds.
  bool TryPush(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Adds the item, waiting for room while ctx is live. False when the queue
  // was closed or ctx ended first.
  bool Push(T item, const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || items_.size() < cap_ || ctx.Done(); });
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for an item until `until`, the queue's closing (after the queued
  // items are taken) or the end of ctx. Items queued before Close are still
  // delivered.
  PopStatus Pop(T* out, const Context& ctx, Clock::time_point until = Clock::time_point::max()) {
    {
      std::lock_guard lk(mu_);
      if (!items_.empty()) return TakeFront(out);
    }
    // Only a Pop that has to wait listens for the end of ctx. The
    // registration is made before the lock and so ends after it is released:
    // ending it waits for a callback that is running, and the callback takes
    // the lock.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    for (;;) {
      if (!items_.empty()) return TakeFront(out);
      if (closed_) return PopStatus::kClosed;
      if (ctx.Done()) return PopStatus::kCanceled;
      if (until == Clock::time_point::max()) {
        cv_.wait(lk);
      } else if (cv_.wait_until(lk, until) == std::cv_status::timeout && items_.empty() &&
                 !closed_ && !ctx.Done()) {
        return PopStatus::kTimeout;
      }
    }
  }

  // Takes an item if one is queued; never waits.
  bool TryPop(T* out) {
    std::unique_lock lk(mu_);
    if (items_.empty()) return false;
    TakeFront(out);
    return true;
  }

  // Refuses further pushes; queued items remain for Pop. Idempotent.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  // Moves the oldest item out (mu_ held by the caller) and wakes a producer
  // waiting for room in Push.
  PopStatus TakeFront(T* out) {
    *out = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return PopStatus::kItem;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
