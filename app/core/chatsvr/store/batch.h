// Tx: the writes of one transaction on the conversation tables, for work
// that must be stored whole or not at all (an imported conversation).
//
// InTransaction runs its callback between BEGIN IMMEDIATE and COMMIT on the
// store's single connection: every other operation of the store waits until
// it returns, and an error from the callback (or a failed COMMIT) rolls
// everything back. The callback must not call the Store itself (that would
// wait for the connection it holds); it uses the Tx it is given. The
// statements and their errors are those of the Store operations of the same
// names.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/base/error.h"
#include "core/chatsvr/store/store.h"
#include "core/model/records.h"
#include "core/xdb/db.h"

namespace store {

class Tx {
 public:
  explicit Tx(xdb::Conn& c) : c_(c) {}

  base::Result<void> CreateSession(const model::Session& s);
  base::Result<void> UpsertTurn(const model::Turn& t);
  base::Result<void> PutAnswer(std::string_view turnID, std::string_view syncState,
                               const model::Answer& a);
  base::Result<void> SetSelection(std::string_view sessionID, std::string_view parentTurnID,
                                  std::string_view childTurnID);
  // The stored record; nullopt when there is none.
  base::Result<std::optional<model::StoredAttachment>> Attachment(std::string_view id);
  base::Result<void> PutAttachment(const model::StoredAttachment& a);
  base::Result<void> SetAttachmentSessionID(std::string_view id, std::string_view sessionID);
  base::Result<void> SetAttachmentImageMeta(std::string_view id, std::string_view mime,
                                            bool isImage);
  // The key-value row, "" when there is none.
  base::Result<std::string> KV(std::string_view key);
  base::Result<void> SetKV(std::string_view key, std::string_view value);
  // Whether a session with this id is stored.
  base::Result<bool> HasSession(std::string_view id);
  // Marks the session synced with the given service (updated_at unchanged).
  base::Result<void> SetSessionSynced(std::string_view id, std::string_view serverID);
  // Sets the sync state of every answer of the session that is in state
  // `from` to `to`.
  base::Result<void> SetSessionAnswersSync(std::string_view sessionID, std::string_view from,
                                           std::string_view to);

 private:
  xdb::Conn& c_;
};

base::Result<void> InTransaction(Store& st, const std::function<base::Result<void>(Tx&)>& fn);

}  // namespace store
