// Sessions: creating, showing, selecting versions of, renaming and deleting
// conversations, applied locally at once, and their JSON views (a session
// with its turns; the session list with each session's transfer state).
// What a paired sync service must hear of a rename or delete is recorded in
// the SyncJournal before anything changes here and handed to the Outbox.
//
// Threads: HTTP handlers, sync workers (DeleteLocal of a session the
// service dropped). It holds no state or lock of its own; the registry marks
// a session being deleted so that sends answer 404 meanwhile.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/model/records.h"

namespace store {
class Store;
}
namespace hub {
class Hub;
}

namespace chatsvr {

class Outbox;
class Partials;
class SyncHealth;
class SyncJournal;
class TurnRegistry;

// The answer of DELETE /api/sessions.
struct DeleteAllResult {
  int Deleted = 0;
  int Skipped = 0;  // always 0
  int Failed = 0;
};

// One session with all its turns and its visible branch, as the browser
// opens it. Turns being generated carry their partial answer.
struct SessionDetail {
  model::Session Session;
  std::vector<model::Turn> Turns;
  std::vector<std::string> Path;
  bool ReadOnly = false;
  bool HasOpenTurn = false;
  std::map<std::string, std::vector<model::Block>> LocalOutput;
};
nlohmann::json ToJSON(const SessionDetail& d);

// What a session's transfer state is decided from.
struct TransferFacts {
  bool hasFragment = false;
  std::string blocked;  // sync-blocked reason, "" when not blocked
  bool sending = false;
  std::string syncState;
  std::string serverID;        // the session's sync service id
  std::string pairedServerID;  // key server_id
  bool pending = false;        // answers not yet acknowledged
};
// "fragment", "blocked", "uploading", "local", "pending" or "synced": the
// first rule that applies, in that order.
std::string transferState(const TransferFacts& f);

class Sessions {
 public:
  struct Hooks {
    // Runs after a delete record (single or batch) is stored and before
    // anything is deleted locally (fault injection in tests).
    std::function<void(const std::string& id)> afterDeleteRecord;
  };
  Sessions(store::Store& store, hub::Hub& hub, TurnRegistry& registry, Partials& partials,
           SyncJournal& journal, SyncHealth& health, Outbox& outbox, std::string deviceID,
           Hooks hooks);

  // Creates an empty local session owned by this device ("session_created").
  base::Result<model::Session> Create(const std::string& title);
  base::Result<chatsvr::SessionDetail> Detail(const std::string& id);
  // DumpJSON(ToJSON(Detail(id))), written without decoding what is stored
  // in its encoded form already.
  base::Result<std::string> DetailJSON(const std::string& id);
  // Shows the branch of turnID: the selection under its parent changes.
  base::Result<void> Select(const std::string& sessionID, const std::string& turnID);

  // Rename and delete, applied locally at once. Sessions synced and owned
  // by another device are refused ("READ_ONLY").
  base::Result<void> Rename(const std::string& sessionID, const std::string& title);
  base::Result<void> Delete(const std::string& sessionID);
  // Deletes every session, whatever its owner; failures are counted.
  base::Result<DeleteAllResult> DeleteAll();
  // Cancels the session's generation, removes the session with its rows and
  // attachment files, and emits "session_deleted".
  base::Result<void> DeleteLocal(const std::string& sessionID);

  // A synced session another device owns.
  bool OwnedElsewhere(const model::Session& s) const;
  // Appends the session list as a JSON array to out.
  base::Result<void> AppendList(std::string& out);

 private:
  store::Store& store_;
  hub::Hub& hub_;
  TurnRegistry& registry_;
  Partials& partials_;
  SyncJournal& journal_;
  SyncHealth& health_;
  Outbox& outbox_;
  const std::string deviceID_;
  const Hooks hooks_;
};

}  // namespace chatsvr
