// SyncJournal: the stored records of sync work that waits for the service
// (see store/pending_records.h): sessions to create, titles to push, single
// deletes and the delete-all batch. Each record is written before the work
// it records is attempted and removed only when the service confirmed it,
// so a kill at any moment loses nothing.
//
// Threads: any (handlers, sync workers, the stream's thread). Lock rules:
// one mutex, held for the read-change-write of the batch record (so ids
// added while a push runs are kept: the push removes exactly the ids the
// service confirmed); it is held across those store calls and nothing else.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace store {
class Store;
}

namespace chatsvr {

class SyncJournal {
 public:
  explicit SyncJournal(store::Store& store) : store_(store) {}

  // pending_create: the session was marked shared before the service had it.
  base::Result<void> RecordCreate(const std::string& sid);
  bool CreatePending(const std::string& sid);
  void ClearCreate(const std::string& sid);

  // pending_title: the title a rename pushes.
  base::Result<void> RecordTitle(const std::string& sid, const std::string& title);
  bool TitlePending(const std::string& sid);
  // Removes the record; ClearTitleIf only while it still holds title (a
  // rename made during the push keeps its newer record).
  void ClearTitle(const std::string& sid);
  void ClearTitleIf(const std::string& sid, const std::string& title);
  std::vector<std::string> TitleIDs();

  // pending_delete: a local delete of one session.
  base::Result<void> RecordDelete(const std::string& sid);
  bool SingleDeletePending(const std::string& sid);
  void ClearDelete(const std::string& sid);
  std::vector<std::string> DeleteIDs();

  // pending_delete_batch: the ids of a delete-all. BatchIDs is empty when
  // the record is missing or does not decode.
  std::vector<std::string> BatchIDs();
  // Appends ids (empty and repeated ones dropped).
  base::Result<void> AddToBatch(const std::vector<std::string>& ids);
  // Removes exactly these ids (those the service confirmed).
  base::Result<void> RemoveFromBatch(const std::vector<std::string>& ids);

  // A local delete of the session (single or in the batch) waits for the
  // service: what the service says of it changes nothing here meanwhile.
  bool DeletePending(const std::string& sid);

 private:
  // Writes the list (an empty list removes the record); mu_ is held.
  base::Result<void> writeBatchLocked(const std::vector<std::string>& ids);
  std::vector<std::string> idsWithPrefix(std::string_view prefix);

  store::Store& store_;
  std::mutex mu_;  // guards read-change-write of the batch record
};

}  // namespace chatsvr
