// Creating, selecting, renaming and deleting sessions, applied locally at
// once. The records that tell a paired sync service about a rename or
// delete later (pending_title:, pending_delete:, pending_delete_batch) are
// written only while paired; without a pairing these are purely local.
#include "core/chatsvr/engine/sessions.h"

#include <filesystem>

#include "core/apierr/apierr.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/state/outbox.h"
#include "core/chatsvr/state/partials.h"
#include "core/chatsvr/state/sync_health.h"
#include "core/chatsvr/state/sync_journal.h"
#include "core/chatsvr/state/turn_registry.h"
#include "core/chatsvr/store/store.h"
#include "core/model/id.h"

namespace chatsvr {

namespace {

base::Error readOnlyError() {
  return apierr::New(409, "READ_ONLY", "session is owned by another device");
}

}  // namespace

Sessions::Sessions(store::Store& store, hub::Hub& hub, TurnRegistry& registry, Partials& partials,
                   SyncJournal& journal, SyncHealth& health, Outbox& outbox, std::string deviceID,
                   Hooks hooks)
    : store_(store), hub_(hub), registry_(registry), partials_(partials), journal_(journal),
      health_(health), outbox_(outbox), deviceID_(std::move(deviceID)), hooks_(std::move(hooks)) {}

bool Sessions::OwnedElsewhere(const model::Session& s) const {
  return s.SyncState == "synced" && s.OwnerID != deviceID_;
}

base::Result<model::Session> Sessions::Create(const std::string& title) {
  model::Session s;
  s.ID = model::NewID();
  s.Title = title;
  s.OwnerID = deviceID_;
  s.CreatedAt = s.UpdatedAt = model::NowMS();
  s.SyncState = "local";
  if (auto r = store_.CreateSession(s); !r) return base::Fail(r.error());
  hub_.Broadcast({{"type", "session_created"}, {"sessionId", s.ID}});
  return s;
}

base::Result<void> Sessions::Select(const std::string& sessionID, const std::string& turnID) {
  auto t = store_.Turn(turnID);
  if (!t) return base::Fail(t.error());
  if (t->SessionID != sessionID) {
    return base::Fail(apierr::New(404, "TURN_NOT_FOUND", "turn not found"));
  }
  if (auto r = store_.SetSelection(sessionID, t->ParentTurnID, t->ID); !r) return r;
  hub_.Broadcast({{"type", "session_updated"}, {"sessionId", sessionID}});
  return {};
}

base::Result<void> Sessions::Rename(const std::string& sessionID, const std::string& title) {
  auto s = store_.Session(sessionID);
  if (!s) return base::Fail(s.error());
  if (OwnedElsewhere(*s)) return base::Fail(readOnlyError());
  if (s->SyncState == "synced" && outbox_.Paired()) {
    // Title and record together: a pull between two writes would put the
    // service's older title back over an acknowledged rename.
    if (auto r = store_.SetSessionTitleAndRecord(sessionID, title); !r) return r;
    outbox_.TitleRecorded(sessionID);
  } else if (auto r = store_.SetSessionTitle(sessionID, title); !r) {
    return r;
  }
  hub_.Broadcast({{"type", "session_updated"}, {"sessionId", sessionID}});
  return {};
}

base::Result<void> Sessions::Delete(const std::string& sessionID) {
  auto s = store_.Session(sessionID);
  if (!s) return base::Fail(s.error());
  if (OwnedElsewhere(*s)) return base::Fail(readOnlyError());
  if (s->SyncState == "synced" && outbox_.Paired()) {
    if (auto r = journal_.RecordDelete(sessionID); !r) return r;
    // Not one transaction with the local delete: a kill in between leaves
    // the record, and start-up and every pass finish the local delete.
    if (hooks_.afterDeleteRecord) hooks_.afterDeleteRecord(sessionID);
    if (auto r = DeleteLocal(sessionID); !r) {
      journal_.ClearDelete(sessionID);
      return r;
    }
    journal_.ClearTitle(sessionID);
    outbox_.Deleted(sessionID);
    return {};
  }
  journal_.ClearTitle(sessionID);
  return DeleteLocal(sessionID);
}

base::Result<void> Sessions::DeleteLocal(const std::string& sessionID) {
  // Sends from now on answer 404; one under way starts its generation as
  // deleted (see Send). A delete that failed leaves the session usable.
  registry_.BeginDelete(sessionID);
  auto paths = store_.DeleteSessionWithAttachments(sessionID);
  registry_.EndDelete(sessionID, paths.has_value());
  if (!paths) return base::Fail(paths.error());
  for (const std::string& p : *paths) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
  hub_.Broadcast({{"type", "session_deleted"}, {"sessionId", sessionID}});
  return {};
}

base::Result<DeleteAllResult> Sessions::DeleteAll() {
  auto sessions = store_.Sessions();
  if (!sessions) return base::Fail(sessions.error());
  const bool paired = outbox_.Paired();
  if (paired && !sessions->empty()) {
    std::vector<std::string> ids;
    ids.reserve(sessions->size());
    for (const model::Session& s : *sessions) ids.push_back(s.ID);
    if (auto r = journal_.AddToBatch(ids); !r) return base::Fail(r.error());
    if (hooks_.afterDeleteRecord) hooks_.afterDeleteRecord("");
  }
  DeleteAllResult res;
  for (const model::Session& s : *sessions) {
    if (DeleteLocal(s.ID)) {
      journal_.ClearTitle(s.ID);
      ++res.Deleted;
    } else {
      ++res.Failed;
    }
  }
  if (paired && !sessions->empty()) outbox_.DeletedAll();
  hub_.Broadcast({{"type", "sessions_changed"}});
  return res;
}

}  // namespace chatsvr
