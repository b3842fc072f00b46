/*
 * Maps each kind of waiting sync work to key-value records: one key per session for creates,
 * titles and single deletes, and one shared key for the delete-all batch. Single-key operations go
 * straight to the store without the mutex. Batch edits read, change and rewrite the whole list, so
 * they hold mu_ throughout. Readers choose what an unreadable record means, and the choice differs
 * between methods.
 */
#include "core/chatsvr/state/sync_journal.h"

#include <algorithm>
#include <set>

#include "core/chatsvr/store/pending_records.h"
#include "core/chatsvr/store/store.h"

namespace chatsvr {

namespace pending = store::pending;

base::Result<void> SyncJournal::RecordCreate(const std::string& sid) {
  return store_.SetKV(pending::CreateKey(sid), "1");
}

bool SyncJournal::CreatePending(const std::string& sid) {
  // A missing and an unreadable record both count as not pending, the opposite of TitlePending.
  return !store_.KV(pending::CreateKey(sid)).value_or("").empty();
}

void SyncJournal::ClearCreate(const std::string& sid) { (void)store_.DeleteKV(pending::CreateKey(sid)); }

base::Result<void> SyncJournal::RecordTitle(const std::string& sid, const std::string& title) {
  return store_.SetKV(pending::TitleKey(sid), title);
}

bool SyncJournal::TitlePending(const std::string& sid) {
  // An unreadable record counts as pending: nothing is dropped on a guess.
  return !store_.KV(pending::TitleKey(sid)).value_or("x").empty();
}

void SyncJournal::ClearTitle(const std::string& sid) { (void)store_.DeleteKV(pending::TitleKey(sid)); }

// The comparison is left to the store's conditional delete. If "a" was pushed while a rename
// recorded "b", the record no longer matches "a" and stays for the next push.
void SyncJournal::ClearTitleIf(const std::string& sid, const std::string& title) {
  (void)store_.DeleteKVIf(pending::TitleKey(sid), title);
}

std::vector<std::string> SyncJournal::TitleIDs() { return idsWithPrefix(pending::kTitlePrefix); }

base::Result<void> SyncJournal::RecordDelete(const std::string& sid) {
  return store_.SetKV(pending::DeleteKey(sid), "1");
}

bool SyncJournal::SingleDeletePending(const std::string& sid) {
  return !store_.KV(pending::DeleteKey(sid)).value_or("").empty();
}

void SyncJournal::ClearDelete(const std::string& sid) { (void)store_.DeleteKV(pending::DeleteKey(sid)); }

std::vector<std::string> SyncJournal::DeleteIDs() { return idsWithPrefix(pending::kDeletePrefix); }

// Takes no lock itself, so the batch editors can call it while holding the non-recursive mu_.
std::vector<std::string> SyncJournal::BatchIDs() {
  return pending::DecodeBatch(store_.KV(pending::kBatchKey).value_or(""));
}

base::Result<void> SyncJournal::writeBatchLocked(const std::vector<std::string>& ids) {
  // Removing the key rather than storing an empty list means a finished batch leaves no record
  // behind.
  if (ids.empty()) return store_.DeleteKV(pending::kBatchKey);
  return store_.SetKV(pending::kBatchKey, pending::EncodeBatch(ids));
}

base::Result<void> SyncJournal::AddToBatch(const std::vector<std::string>& ids) {
  std::lock_guard lk(mu_);
  std::vector<std::string> all = BatchIDs();
  // Seeded with the stored ids, so merging is idempotent: a stored A, B plus B, C gives A, B, C,
  // with the old order kept and only C appended.
  std::set<std::string> seen(all.begin(), all.end());
  std::erase_if(all, [](const std::string& s) { return s.empty(); });
  for (const std::string& id : ids) {
    // insert reports false for an id already seen, which also drops repeats within ids itself.
    if (!id.empty() && seen.insert(id).second) all.push_back(id);
  }
  return writeBatchLocked(all);
}

base::Result<void> SyncJournal::RemoveFromBatch(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::lock_guard lk(mu_);
  std::set<std::string> done(ids.begin(), ids.end());
  std::vector<std::string> left = BatchIDs();
  // Ids that are not in the batch are ignored, and ids added since the push began stay, because
  // the list was read again under the lock.
  std::erase_if(left, [&](const std::string& id) { return done.contains(id); });
  return writeBatchLocked(left);
}

bool SyncJournal::DeletePending(const std::string& sid) {
  return SingleDeletePending(sid) ||
         pending::BatchNames(store_.KV(pending::kBatchKey).value_or(""), sid);
}

// Returns the session ids behind a prefix by cutting it off each key. A failed listing gives an
// empty result, the same as no records.
std::vector<std::string> SyncJournal::idsWithPrefix(std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& k : store_.KVKeys(prefix).value_or(std::vector<std::string>{})) {
    if (k.starts_with(prefix)) out.push_back(k.substr(prefix.size()));
  }
  return out;
}

}  // namespace chatsvr
