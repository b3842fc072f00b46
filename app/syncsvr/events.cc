/*
 * Passes messages from publishers to waiting readers through one queue per stream. One mutex
 * guards the list, the queues and the closed flags, and all readers share one condition variable.
 * Publish and CloseDevice only set a stream's flag; its entry stays in the list until Close or an
 * eviction in Open removes it.
 */
#include "syncsvr/events.h"

#include <algorithm>

namespace syncsvr {

std::shared_ptr<Fanout::Stream> Fanout::Open(const std::string& device, std::string greeting, int maxPerDevice) {
  auto s = std::make_shared<Stream>();
  s->device = device;
  s->queue.push_back(std::move(greeting));
  std::lock_guard lk(mu_);
  int mine = 0;
  for (const auto& o : streams_) mine += o->device == device;
  // streams_ is in the order the streams opened: the first are the oldest.
  for (size_t i = 0; i < streams_.size() && mine >= std::max(1, maxPerDevice);) {
    // With two streams open and a limit of two, one is evicted and mine drops to 1, making room
    // for the new one.
    if (streams_[i]->device == device) {
      streams_[i]->closed = true;
      streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(i));
      --mine;
    } else {
      ++i;
    }
  }
  streams_.push_back(s);
  cv_.notify_all();
  return s;
}

void Fanout::Close(const std::shared_ptr<Stream>& s) {
  std::lock_guard lk(mu_);
  s->closed = true;
  std::erase(streams_, s);
  cv_.notify_all();
}

void Fanout::Publish(const std::string& message, const std::string& except) {
  std::lock_guard lk(mu_);
  for (auto& s : streams_) {
    if (s->closed || s->device == except) continue;
    if (s->queue.size() >= kQueueLimit) {
      s->closed = true;
      continue;
    }
    s->queue.push_back(message);
  }
  cv_.notify_all();
}

void Fanout::CloseDevice(const std::string& device) {
  std::lock_guard lk(mu_);
  for (auto& s : streams_) {
    if (device.empty() || s->device == device) s->closed = true;
  }
  cv_.notify_all();
}

void Fanout::CloseAll() { CloseDevice(""); }

bool Fanout::Next(const std::shared_ptr<Stream>& s, std::chrono::milliseconds timeout,
                  std::deque<std::string>* out) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return s->closed || !s->queue.empty(); });
  if (s->closed) return false;
  // out must come in empty, as swap puts its old contents into the queue. A timeout also returns
  // true, with nothing taken.
  out->swap(s->queue);
  return true;
}

void Fanout::Wake() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

int Fanout::Count() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(streams_.size());
}

}  // namespace syncsvr
