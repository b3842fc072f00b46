// The registry of partial answers of running generations.
#include "core/chatsvr/core/app.h"
#include "core/model/id.h"

namespace chatsvr {

std::vector<model::Block> App::cloneBlocks(const std::vector<model::Block>& blocks) {
  if (blocks.empty()) return {};
  // dump() throws on a string that is not valid UTF-8 and parse() on malformed text; in both cases
  // the caller gets an empty list, the same result as for no blocks.
  try {
    auto enc = model::ToJSON(blocks).dump();
    auto dec = model::FromJSON<std::vector<model::Block>>(nlohmann::json::parse(enc));
    return dec ? std::move(*dec) : std::vector<model::Block>{};
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

void App::setPartial(const std::string& turnID, const std::vector<model::Block>& blocks,
                     const std::string& modelName, bool thinking, bool search) {
  model::Answer a;
  a.Status = "streaming";
  a.Blocks = blocks;  // json values: a deep copy
  a.Model = modelName;
  a.Thinking = thinking;
  a.Search = search;
  a.CreatedAt = model::NowMS();
  // The answer is complete before the lock is taken, so copying long blocks does not hold up
  // readers. A later call for the same turn replaces the whole entry.
  std::lock_guard lk(partialMu_);
  partials_[turnID] = std::move(a);
}

void App::clearPartial(const std::string& turnID) {
  std::lock_guard lk(partialMu_);
  partials_.erase(turnID);
}

std::optional<model::Answer> App::getPartial(const std::string& turnID) const {
  std::lock_guard lk(partialMu_);
  auto it = partials_.find(turnID);
  if (it == partials_.end()) return std::nullopt;
  // The return value is built before lk is destroyed, so a concurrent setPartial cannot change the
  // entry during the copy.
  return it->second;  // blocks are json values: copied deeply
}

}  // namespace chatsvr
