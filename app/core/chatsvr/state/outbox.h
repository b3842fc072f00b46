// Outbox: what local changes ask of replication. The units that write
// sessions, turns and answers (sending, generation, rename and delete,
// import) call it after their write is stored; replication implements it.
// When the device is not paired every call does nothing (Paired() false).
//
// Threads: any. An implementation queues its network work and returns at
// once, except Claim and Imported, which run their calls on the caller's
// thread. Callers hold no lock of theirs across a call.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/model/records.h"

namespace chatsvr {

class Outbox {
 public:
  virtual ~Outbox() = default;
  // Whether a sync service is paired.
  virtual bool Paired() const = 0;
  // A question was stored (queues the push of the turn).
  virtual void TurnStored(const model::Session& session, const model::Turn& turn) = 0;
  // An answer was stored "pending" (queues its push).
  virtual void AnswerStored(const std::string& sessionID, const std::string& turnID,
                            const model::Answer& answer) = 0;
  // A title was stored: records and queues its push for a synced session
  // this device owns.
  virtual void TitleChanged(const std::string& sessionID) = 0;
  // A rename of a synced session was stored with its pending_title record
  // (queues the push of the recorded title).
  virtual void TitleRecorded(const std::string& sessionID) = 0;
  // A synced session was deleted here after its pending_delete record was
  // stored (queues the push of the delete).
  virtual void Deleted(const std::string& sessionID) = 0;
  // Every session was deleted here after the pending_delete_batch record
  // was stored (starts the push of the batch).
  virtual void DeletedAll() = 0;
  // Takes the session over (force: also with a turn open elsewhere).
  virtual base::Result<void> Claim(const std::string& sessionID, bool force) = 0;
  // A session was imported here: pushes it whole; the failure is the
  // import's warning, never its error.
  virtual base::Result<void> Imported(const model::Session& session) = 0;
};

}  // namespace chatsvr
