#include "core/chatsvr/hub/hub.h"

namespace hub {

std::shared_ptr<Queue> Hub::Subscribe() {
  auto q = std::make_shared<Queue>(kQueueSize);
  std::lock_guard lk(mu_);
  subs_.insert(q);
  return q;
}

void Hub::Unsubscribe(const std::shared_ptr<Queue>& q) {
  std::lock_guard lk(mu_);
  if (subs_.erase(q) > 0) q->Close();
}

void Hub::Broadcast(const nlohmann::json& value) {
  std::string bytes;
  try {
    // Invalid UTF-8 (an error body cut inside a character, a page in
    // another encoding) becomes U+FFFD: the event still reaches every feed.
    bytes = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return;  // not encodable at all: dropped for everybody
  }
  BroadcastEncoded(std::make_shared<const std::string>(std::move(bytes)));
}

void Hub::BroadcastEncoded(Frame frame) {
  std::lock_guard lk(mu_);
  for (const auto& q : subs_) q->TryPush(frame);
}

void Hub::CloseAll() {
  std::lock_guard lk(mu_);
  for (const auto& q : subs_) q->Close();
  subs_.clear();
}

size_t Hub::subscribers() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

}  // namespace hub
