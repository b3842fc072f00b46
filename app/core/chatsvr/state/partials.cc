/*
 * Keeps one in-memory answer per turn id: Set replaces it, Get hands out a copy, and Clear drops
 * it, all under one mutex.
 */
#include "core/chatsvr/state/partials.h"

#include "core/model/id.h"

namespace chatsvr {

void Partials::Set(const std::string& turnID, const std::vector<model::Block>& blocks,
                   const std::string& modelName, bool thinking, bool search) {
  model::Answer a;
  a.Status = "streaming";
  a.Blocks = blocks;  // json values: a deep copy
  a.Model = modelName;
  a.Thinking = thinking;
  a.Search = search;
  a.CreatedAt = model::NowMS();
  // The answer is built before locking, so the mutex covers only the map write.
  std::lock_guard lk(mu_);
  partials_[turnID] = std::move(a);
}

void Partials::Clear(const std::string& turnID) {
  std::lock_guard lk(mu_);
  // Erasing an unknown turn id does nothing.
  partials_.erase(turnID);
}

std::optional<model::Answer> Partials::Get(const std::string& turnID) const {
  std::lock_guard lk(mu_);
  auto it = partials_.find(turnID);
  if (it == partials_.end()) return std::nullopt;
  return it->second;  // blocks are json values: copied deeply
}

}  // namespace chatsvr
