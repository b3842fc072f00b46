// SyncLink: the link to the paired sync service — the current client and
// the pairing stored in the database (address, kind, service and device
// ids, tokens) — and the gate that lets one pairing change (log-in switch,
// disconnect) run at a time.
//
// Threads: any (HTTP handlers, sync workers, the stream's thread, a client's
// token refresh). Its one mutex guards the client pointer, the pairing
// generation and the change mark; it is a leaf: never held across a store
// call, a network call or a callback. Callers take the client once
// (Client()) and use it for a whole operation; Current() tells afterwards
// whether that client still is the link.
//
// Lock order: a pairing change (Begin) -> a session sync lock -> this mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/chatsvr/state/config.h"

namespace store {
class Store;
}
namespace sessionsvr {
class Sync;
struct LoginResult;
}  // namespace sessionsvr

namespace chatsvr {

class Preferences;
class SyncHealth;

class SyncLink {
 public:
  struct Deps {
    store::Store& store;
    Preferences& prefs;
    SyncHealth& health;
    const Tuning& tuning;
  };
  explicit SyncLink(Deps d);
  SyncLink(const SyncLink&) = delete;
  SyncLink& operator=(const SyncLink&) = delete;

  // The current client, or nullptr when unpaired.
  std::shared_ptr<sessionsvr::Sync> Client() const;
  // True while c is the current client and not closed (a pairing change
  // closes the old client before it changes anything).
  bool Current(const sessionsvr::Sync* c) const;
  // Makes c the current client (nullptr: unpaired).
  void Set(std::shared_ptr<sessionsvr::Sync> c);

  // A client of the given service whose token refreshes are stored and
  // whose failures go to the health value. Not made current.
  std::shared_ptr<sessionsvr::Sync> NewClient(const std::string& baseURL, const std::string& access,
                                              const std::string& refresh, int64_t expiresAt,
                                              const std::string& deviceID);
  // Reads the stored pairing and makes its client current (at start-up).
  void Load();

  // Whether pairing with newID at baseURL leaves the stored service (its id,
  // or its address when no id was stored).
  bool ChangesService(const std::string& baseURL, const std::string& newID) const;
  // Stores a new pairing: address, kind, service id, device id, tokens.
  void Store(const std::string& baseURL, const std::string& kind, const std::string& serviceID,
             const sessionsvr::LoginResult& login);
  // Forgets the stored pairing (the last address is kept, to tell a later
  // pairing whether the service changed).
  void Forget();
  // Persists tokens (OnTokens of every client); failures are ignored.
  void SaveTokens(const std::string& access, const std::string& refresh, int64_t expiresAtMS);
  // The pairing as the settings show it.
  nlohmann::json View() const;

  // One pairing change, from Begin to its destruction; the next one waits.
  class Change {
   public:
    explicit Change(SyncLink* link) : link_(link) {}
    Change(Change&& o) noexcept : link_(std::exchange(o.link_, nullptr)) {}
    Change& operator=(Change&&) = delete;
    ~Change();

   private:
    SyncLink* link_;
  };
  // Counts pairing changes (pairings and disconnects).
  uint64_t Generation() const;
  // Waits for a change under way to end and starts one. startedAt is the
  // generation read before a log-in began: when another change happened
  // since, nothing starts and the answer is 409 "PAIRING_CHANGED".
  base::Result<Change> Begin(std::optional<uint64_t> startedAt = std::nullopt);

 private:
  store::Store& store_;
  Preferences& prefs_;
  SyncHealth& health_;
  const Tuning& tuning_;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // signalled when a change ends
  std::shared_ptr<sessionsvr::Sync> client_;
  uint64_t generation_ = 0;
  bool changing_ = false;
};

}  // namespace chatsvr
