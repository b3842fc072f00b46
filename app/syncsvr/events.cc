#include "syncsvr/events.h"

#include <algorithm>

namespace syncsvr {

std::shared_ptr<Fanout::Stream> Fanout::Open(const std::string& device, std::string greeting) {
  auto s = std::make_shared<Stream>();
  s->device = device;
  s->queue.push_back(std::move(greeting));
  std::lock_guard lk(mu_);
  streams_.push_back(s);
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
