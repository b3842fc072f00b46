// Partials: snapshots of the answers being generated, by turn id, so that a
// page loaded during a generation shows what it has so far.
//
// Threads: generations write their own turn's snapshot; handlers read any.
// Lock rules: one mutex, a leaf, held only to copy a snapshot in or out.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/records.h"

namespace chatsvr {

class Partials {
 public:
  // Stores a "streaming" snapshot of the turn's answer (blocks are copied).
  void Set(const std::string& turnID, const std::vector<model::Block>& blocks,
           const std::string& modelName, bool thinking, bool search);
  void Clear(const std::string& turnID);
  // A copy of the turn's snapshot, if a generation of it runs.
  std::optional<model::Answer> Get(const std::string& turnID) const;

 private:
  mutable std::mutex mu_;  // guards partials_
  std::map<std::string, model::Answer> partials_;
};

}  // namespace chatsvr
