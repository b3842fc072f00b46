// Renaming and deleting sessions: applied locally at once. The records that
// tell a paired sync service about them later (pending_title:,
// pending_delete:, pending_delete_batch) are written only while a sync
// client exists; without one these operations are purely local.
#include <filesystem>

#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/sync/work_queue.h"
#include "core/httpx/json.h"

namespace chatsvr {

namespace {

base::Error readOnlyError() {
  return apierr::New(409, "READ_ONLY", "session is owned by another device");
}

}  // namespace

bool App::ownedElsewhere(const model::Session& s) const {
  return s.SyncState == "synced" && s.OwnerID != deviceID_;
}

base::Result<void> App::Rename(const std::string& sessionID, const std::string& title) {
  auto s = store_->Session(sessionID);
  if (!s) return base::Fail(s.error());
  if (ownedElsewhere(*s)) return base::Fail(readOnlyError());
  if (s->SyncState == "synced" && hasSyncClient()) {
    // Title and record together: a pull between two writes would put the
    // service's older title back over an acknowledged rename.
    if (auto r = store_->SetSessionTitleAndRecord(sessionID, title); !r) return r;
    (void)syncWork().Post("title:" + sessionID,
                          [this, sessionID](const base::Context&) { syncSessionTitle(sessionID); });
  } else if (auto r = store_->SetSessionTitle(sessionID, title); !r) {
    return r;
  }
  emit({{"type", "session_updated"}, {"sessionId", sessionID}});
  return {};
}

base::Result<void> App::Delete(const std::string& sessionID) {
  auto s = store_->Session(sessionID);
  if (!s) return base::Fail(s.error());
  if (ownedElsewhere(*s)) return base::Fail(readOnlyError());
  if (s->SyncState == "synced" && hasSyncClient()) {
    if (auto r = store_->SetKV("pending_delete:" + sessionID, "1"); !r) return r;
    // Not one transaction with the local delete: a kill in between leaves
    // the record, and start-up and every pass finish the local delete.
    if (tuning_.after_delete_record) tuning_.after_delete_record(sessionID);
    if (auto r = deleteLocalSession(sessionID); !r) {
      (void)store_->DeleteKV("pending_delete:" + sessionID);
      return r;
    }
    (void)store_->DeleteKV("pending_title:" + sessionID);
    (void)syncWork().Post("delete:" + sessionID,
                          [this, sessionID](const base::Context&) { flushPendingDelete(sessionID); });
    return {};
  }
  (void)store_->DeleteKV("pending_title:" + sessionID);
  return deleteLocalSession(sessionID);
}

base::Result<void> App::deleteLocalSession(const std::string& sessionID) {
  {
    std::lock_guard lk(mu_);
    // Sends from now on answer 404; one under way starts its generation
    // as deleted (see Send).
    deleting_.insert(sessionID);
    if (auto it = active_.find(sessionID); it != active_.end()) {
      it->second->markDeleted();
      it->second->cancel();
      active_.erase(it);
    }
  }
  auto paths = store_->DeleteSessionWithAttachments(sessionID);
  if (!paths) return base::Fail(paths.error());
  for (const std::string& p : *paths) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
  emit({{"type", "session_deleted"}, {"sessionId", sessionID}});
  return {};
}

void App::handleRename(httpx::Request& r, httpx::ResponseWriter& w) {
  auto body = httpx::ReadJSONObject(r);
  if (!body) return apierr::Write(w, body.error());
  auto title = httpx::JSONString(*body, "title");
  if (!title) return apierr::Write(w, title.error());
  if (auto res = Rename(r.Param("id"), *title); !res) return apierr::Write(w, res.error());
  httpx::WriteJSON(w, 200, {{"ok", true}});
}

void App::handleDelete(httpx::Request& r, httpx::ResponseWriter& w) {
  if (auto res = Delete(r.Param("id")); !res) return apierr::Write(w, res.error());
  httpx::WriteJSON(w, 200, {{"ok", true}});
}

void App::handleDeleteAll(httpx::Request&, httpx::ResponseWriter& w) {
  auto res = DeleteAll();
  if (!res) return apierr::Write(w, res.error());
  httpx::WriteJSON(w, 200, {{"deleted", res->Deleted}, {"skipped", res->Skipped}, {"failed", res->Failed}});
}

}  // namespace chatsvr
