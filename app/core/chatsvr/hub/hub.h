// Hub: fan-out of encoded events to every connected browser feed.
//
// Broadcast encodes an event once and offers the same bytes to every
// subscriber queue without waiting; a full queue (128 events) simply misses
// the event. Safe to call from any thread; never blocks on a consumer.
//
// The registered queues are kept as an immutable list that Subscribe and
// Unsubscribe replace (copy on write): a broadcast takes the current list
// under mu_ and offers to the queues after releasing it, so broadcasts do not
// serialise with each other or with feeds coming and going. A queue removed
// meanwhile is closed and refuses the offer; the list a broadcast holds keeps
// it alive until the broadcast is done. Events one thread emits reach every
// feed in the order emitted.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/queue.h"

namespace hub {

using Frame = std::shared_ptr<const std::string>;  // encoded JSON of one event
using Queue = base::BoundedQueue<Frame>;

inline constexpr size_t kQueueSize = 128;

class Hub {
 public:
  // Registers a new queue with room for kQueueSize events.
  std::shared_ptr<Queue> Subscribe();
  // Removes and closes the queue; a queue not registered is left alone.
  void Unsubscribe(const std::shared_ptr<Queue>& q);
  // Encodes value compactly (invalid UTF-8 in strings as U+FFFD) and offers
  // it to every subscriber.
  void Broadcast(const nlohmann::json& value);
  // Offers already encoded bytes.
  void BroadcastEncoded(Frame frame);
  // Closes every queue (their feeds end) and forgets them.
  void CloseAll();
  size_t subscribers() const;

 private:
  using List = std::vector<std::shared_ptr<Queue>>;
  std::shared_ptr<const List> list() const;

  mutable std::mutex mu_;
  std::shared_ptr<const List> subs_ = std::make_shared<const List>();  // replaced, never changed
};

}  // namespace hub
