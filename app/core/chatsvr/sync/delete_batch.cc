// Delete-all and its batch record (pending_delete_batch): the ids whose
// delete the sync service has not confirmed yet, pushed in chunks.
//
// The record is read, changed and written only under deleteBatchMu_, so a
// delete-all that adds ids while a push runs loses none: the push removes
// exactly the ids the service confirmed. Sessions named by a pending delete
// (single or batch) are deleted locally again at start-up and by each pass,
// which completes a delete cut off between its record and the local delete.
#include <algorithm>
#include <set>

#include "core/apierr/apierr.h"
#include "core/base/log.h"
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/sync/replication.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"

namespace chatsvr {

using json = nlohmann::json;

namespace {

constexpr const char* kBatchKey = "pending_delete_batch";
constexpr const char* kBatchLock = "__delete_batch__";

std::vector<std::string> DecodeIDs(const std::string& value) {
  std::vector<std::string> out;
  auto j = json::parse(value, nullptr, false);
  if (!j.is_array()) return out;
  for (const json& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

base::Context Limited(const base::Context& parent, std::chrono::milliseconds limit,
                      base::ContextWithCancel* holder) {
  *holder = base::WithTimeout(parent, limit);
  return holder->ctx;
}

}  // namespace

std::vector<std::string> App::pendingDeleteBatchIDs() {
  return DecodeIDs(store_->KV(kBatchKey).value_or(""));
}

base::Result<void> App::setPendingDeleteBatchIDs(const std::vector<std::string>& ids) {
  if (ids.empty()) return store_->DeleteKV(kBatchKey);
  return store_->SetKV(kBatchKey, json(ids).dump());
}

base::Result<void> App::addPendingDeleteBatchIDs(const std::vector<std::string>& ids) {
  std::lock_guard lk(deleteBatchMu_);
  std::vector<std::string> all = pendingDeleteBatchIDs();
  std::set<std::string> seen(all.begin(), all.end());
  all.erase(std::remove_if(all.begin(), all.end(), [](const std::string& s) { return s.empty(); }),
            all.end());
  for (const std::string& id : ids) {
    if (!id.empty() && seen.insert(id).second) all.push_back(id);
  }
  return setPendingDeleteBatchIDs(all);
}

base::Result<void> App::removePendingDeleteBatchIDs(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::lock_guard lk(deleteBatchMu_);
  std::set<std::string> done(ids.begin(), ids.end());
  std::vector<std::string> left = pendingDeleteBatchIDs();
  std::erase_if(left, [&](const std::string& id) { return done.contains(id); });
  return setPendingDeleteBatchIDs(left);
}

base::Result<DeleteAllResult> App::DeleteAll() {
  auto sessions = store_->Sessions();
  if (!sessions) return base::Fail(sessions.error());
  const bool paired = hasSyncClient();
  if (paired && !sessions->empty()) {
    std::vector<std::string> ids;
    ids.reserve(sessions->size());
    for (const model::Session& s : *sessions) ids.push_back(s.ID);
    if (auto r = addPendingDeleteBatchIDs(ids); !r) return base::Fail(r.error());
    if (tuning_.after_delete_record) tuning_.after_delete_record("");
  }
  DeleteAllResult res;
  for (const model::Session& s : *sessions) {
    if (deleteLocalSession(s.ID)) {
      (void)store_->DeleteKV("pending_title:" + s.ID);
      ++res.Deleted;
    } else {
      ++res.Failed;
    }
  }
  if (paired && !sessions->empty()) {
    (void)tasks_->Go([this](const base::Context& ctx) { flushPendingDeleteBatch(ctx); });
  }
  emit({{"type", "sessions_changed"}});
  return res;
}

void App::flushPendingDeleteBatch(const base::Context& outer) {
  auto client = Sync();
  if (!client) return;
  // Ends with the client's Close too: a pairing change waits for this lock.
  replication::Call life(outer, *client);
  const base::Context& parent = life.ctx();
  std::lock_guard push(sessionSyncLock(kBatchLock));
  const std::vector<std::string> ids = pendingDeleteBatchIDs();
  if (ids.empty()) return;
  bool allDone = true;
  for (size_t at = 0; at < ids.size() && allDone && !parent.Done(); at += kDeleteBatchChunk) {
    const std::vector<std::string> chunk(ids.begin() + at,
                                         ids.begin() + std::min(ids.size(), at + kDeleteBatchChunk));
    base::ContextWithCancel call;
    json req = {{"sessionIds", chunk}};
    auto r = client->Do(Limited(parent, tuning_.delete_batch_timeout, &call), "sessions.deleteAll",
                        &req, nullptr);
    call.cancel();
    std::vector<std::string> done;
    if (r) {
      done = chunk;
    } else if (auto re = sessionsvr::RemoteError::From(r.error()); re && re->Code == "SessionNotFound") {
      // The service refuses the whole chunk when one id is unknown to it
      // (a session never synced): each is deleted on its own instead.
      for (const std::string& id : chunk) {
        base::ContextWithCancel one;
        json single = {{"sessionId", id}};
        auto d = client->Do(Limited(parent, tuning_.delete_one_timeout, &one), "sessions.delete",
                            &single, nullptr);
        one.cancel();
        auto dre = d ? std::nullopt : sessionsvr::RemoteError::From(d.error());
        if (d || (dre && dre->Code == "SessionNotFound")) {
          done.push_back(id);
        } else {
          noteSyncError(d.error());
          base::Log("sync delete " + id + ": " + d.error().Text());
          allDone = false;
          break;
        }
      }
    } else {
      noteSyncError(r.error());
      base::Log("sync delete batch: " + r.error().Text());
      allDone = false;
    }
    if (auto rm = removePendingDeleteBatchIDs(done); !rm) {
      base::Log("sync delete batch: " + rm.error().Text());
      allDone = false;
    }
  }
  if (allDone && !parent.Done()) {
    setSyncBlockedDetail("", "");
    emit({{"type", "sessions_changed"}});
  }
}

void App::finishPendingLocalDeletes() {
  std::vector<std::string> ids = pendingDeleteBatchIDs();
  for (const std::string& k : store_->KVKeys("pending_delete:").value_or(std::vector<std::string>{})) {
    if (k.starts_with("pending_delete:")) ids.push_back(k.substr(std::string_view("pending_delete:").size()));
  }
  for (const std::string& id : ids) {
    auto s = store_->Session(id);
    if (!s) continue;  // gone already (or unreadable: the next pass tries again)
    if (auto r = deleteLocalSession(id); !r) {
      base::Log("delete session " + id + ": " + r.error().Text());
    }
  }
}

}  // namespace chatsvr
