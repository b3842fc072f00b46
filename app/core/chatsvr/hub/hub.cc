#include "core/chatsvr/hub/hub.h"

#include <algorithm>

namespace hub {

std::shared_ptr<const Hub::List> Hub::list() const {
  std::lock_guard lk(mu_);
  return subs_;
}

std::shared_ptr<Queue> Hub::Subscribe() {
  auto q = std::make_shared<Queue>(kQueueSize);
  std::lock_guard lk(mu_);
  auto next = std::make_shared<List>(*subs_);
  next->push_back(q);
  subs_ = std::move(next);
  return q;
}

void Hub::Unsubscribe(const std::shared_ptr<Queue>& q) {
  std::lock_guard lk(mu_);
  auto it = std::find(subs_->begin(), subs_->end(), q);
  if (it == subs_->end()) return;
  auto next = std::make_shared<List>(*subs_);
  next->erase(next->begin() + (it - subs_->begin()));
  subs_ = std::move(next);
  // A broadcast still offering to the old list is refused from now on.
  q->Close();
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
  const auto subs = list();
  for (const auto& q : *subs) q->TryPush(frame);
}

void Hub::CloseAll() {
  std::lock_guard lk(mu_);
  for (const auto& q : *subs_) q->Close();
  subs_ = std::make_shared<const List>();
}

size_t Hub::subscribers() const { return list()->size(); }

}  // namespace hub
