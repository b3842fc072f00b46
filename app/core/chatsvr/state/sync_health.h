// SyncHealth: why syncing currently fails ("" when it does not), with a
// detail text for the sync tab. Kept in memory, in the key-value table
// ("sync_blocked", "sync_blocked_detail") and announced with
// "sessions_changed" once per change.
//
// Threads: any (sync workers, handlers, the clients' OnError). Lock rules:
// one mutex, never held across a store call or an emit.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "core/base/error.h"

namespace store {
class Store;
}
namespace hub {
class Hub;
}

namespace chatsvr {

class SyncHealth {
 public:
  // Reads the stored value (unreadable keys count as empty).
  SyncHealth(store::Store& store, hub::Hub& hub);

  std::string Reason() const;
  std::string Detail() const;
  // (reason, detail), read together.
  std::pair<std::string, std::string> Get() const;
  // Stores and broadcasts the value when it differs from the current one;
  // ("", "") clears it.
  void Set(const std::string& reason, const std::string& detail);
  // Classifies a failed service call into the value: refusals about one
  // session or turn and cancellations change nothing.
  void Note(const base::Error& err);

 private:
  store::Store& store_;
  hub::Hub& hub_;
  mutable std::mutex mu_;  // guards reason_ and detail_
  std::string reason_, detail_;
};

}  // namespace chatsvr
