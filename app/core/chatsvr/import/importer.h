// Importer: an import document, or a share link of the official chat site,
// becomes a new local session with its turns, answers, branch selections
// and attachment records, stored in one transaction, so an error anywhere
// leaves nothing behind ("session_created" once stored). A document posted
// by the browser is pushed to the sync service when paired; a share is not.
//
// Threads: HTTP handlers. It has no state of its own besides what New
// reads; the store's transaction serialises imports with every other write.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/chatsvr/import/document.h"

namespace store {
class Store;
class Tx;
}
namespace hub {
class Hub;
}

namespace chatsvr {

class Attachments;
class Outbox;

class Importer {
 public:
  // Reads where share content is fetched from: "https://" + the official
  // chat host, or the key-value row dev_share_base_url (tests).
  Importer(store::Store& store, hub::Hub& hub, Attachments& attachments, Outbox& outbox,
           std::string deviceID);

  // A new local session owned by this device made of the messages; pushed
  // when push is set and the device is paired (a failed push is the
  // result's warning, never an error). With a sourceID (the session's id
  // where it was exported), the transaction first looks for a session that
  // id names here (its own id, or one imported from it before, recorded in
  // the key-value row import_source:<id>): when there is one, nothing is
  // made and the result is that session, Existing. Otherwise the new
  // session's id is recorded under that row in the same transaction.
  base::Result<ImportSessionResult> Import(std::string title, int64_t createdAt, int64_t updatedAt,
                                           std::vector<ImportMessage> messages, bool push,
                                           const std::string& sourceID = {});
  // The source ids among ids that Import would find present (in the order
  // given), so a restore can skip their attachments.
  base::Result<std::vector<std::string>> Known(const std::vector<std::string>& ids);
  // Fetches a share link of the official chat site and imports it (no push).
  base::Result<ImportSessionResult> ImportShare(const base::Context& ctx, const std::string& link);

  // The question attachments of one imported message, written inside the
  // import's transaction. Files made for the session are added to madeFiles
  // (the caller removes them when the transaction fails).
  base::Result<std::vector<model::Attachment>> ImportAttachments(store::Tx& tx,
                                                                 const std::string& sessionID,
                                                                 const std::vector<ImportFile>& files,
                                                                 int64_t now,
                                                                 std::vector<std::string>& madeFiles);

 private:
  store::Store& store_;
  hub::Hub& hub_;
  Attachments& attachments_;
  Outbox& outbox_;
  const std::string deviceID_;
  std::string shareBase_;  // set in the constructor, read-only afterwards
};

}  // namespace chatsvr
