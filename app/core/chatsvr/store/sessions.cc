// Operations on the sessions table, and deleting a session with everything
// that refers to it.
#include <string>

#include "core/chatsvr/store/pending_records.h"
#include "core/chatsvr/store/statements.h"
#include "core/chatsvr/store/store.h"
#include "core/model/id.h"

namespace store {
namespace {

// The order of the columns is a contract with ScanSession, which reads them by position. The text
// ends without a space, so each clause appended to it starts with one, as in " where id=?".
constexpr std::string_view kSessionColumns =
    "select id,title,owner_device_id,sync_state,server_id,created_at,updated_at from sessions";

}  // namespace

// Needs a row whose first seven columns are those of kSessionColumns in that order. A column added
// to one must be added to the other at the same position.
model::Session ScanSession(const xdb::Row& row) {
  model::Session s;
  s.ID = row.Text(0);
  s.Title = row.Text(1);
  s.OwnerID = row.Text(2);
  s.SyncState = row.Text(3);
  s.ServerID = row.Text(4);
  s.CreatedAt = row.Int(5);
  s.UpdatedAt = row.Int(6);
  return s;
}

namespace {

// The statements that remove a session, each taking the session id, in the
// order they run: rows without foreign keys first, then answers, turns and
// the session itself.
constexpr std::string_view kDeleteSession[] = {
    "delete from attachments where session_id=?",
    "delete from local_output where session_id=?",
    "delete from drafts where session_id=?",
    "delete from selections where session_id=?",
    "delete from answers where turn_id in (select id from turns where session_id=?)",
    "delete from turns where session_id=?",
    "delete from sessions where id=?",
};

}  // namespace

base::Result<void> Store::CreateSession(const model::Session& s) {
  auto r = db_.Exec(sql::kInsertSession,
                    {s.ID, s.Title, s.OwnerID, s.SyncState, s.ServerID, s.CreatedAt, s.UpdatedAt});
  // A taken id becomes the 409 SESSION_EXISTS error; other database errors pass through unchanged.
  if (!r) return base::Fail(sql::InsertSessionError(r.error()));
  return {};
}

base::Result<model::Session> Store::Session(std::string_view id) {
  model::Session s;
  auto found = db_.QueryRow(std::string(kSessionColumns) + " where id=?", {id},
                            [&](const xdb::Row& row) -> base::Result<void> {
                              s = ScanSession(row);
                              return {};
                            });
  // Two outcomes are kept apart: a failed result is a database error, while a successful result
  // holding false means that no row matched, which becomes the 404.
  if (!found) return base::Fail(found.error());
  if (!*found) return base::Fail(base::Error::Api(404, "SESSION_NOT_FOUND", "session not found"));
  return s;
}

// Sessions with equal updated_at come in no defined order, since nothing else is sorted on.
base::Result<std::vector<model::Session>> Store::Sessions() {
  std::vector<model::Session> out;
  auto r = db_.Query(std::string(kSessionColumns) + " order by updated_at desc", {},
                     [&](const xdb::Row& row) -> base::Result<void> {
                       out.push_back(ScanSession(row));
                       return {};
                     });
  if (!r) return base::Fail(r.error());
  return out;
}

namespace {

// A rename: the title and the time of the change.
constexpr std::string_view kSetTitle = "update sessions set title=?, updated_at=? where id=?";

}  // namespace

// An id without a row is no error: the update matches nothing and still succeeds.
base::Result<void> Store::SetSessionTitle(std::string_view id, std::string_view title) {
  return exec(kSetTitle, {title, model::NowMS(), id});
}

// The rename and the key-value row holding the new title commit together or not at all. A later
// rename of the same session overwrites that row's value, because kSetKV updates on a conflicting
// key.
base::Result<void> Store::SetSessionTitleAndRecord(std::string_view id, std::string_view title) {
  const std::string key = pending::TitleKey(id);
  return db_.Transaction([&](xdb::Conn& c) -> base::Result<void> {
    if (auto r = c.Exec(kSetTitle, {title, model::NowMS(), id}); !r) return base::Fail(r.error());
    if (auto r = c.Exec(sql::kSetKV, {key, title}); !r) return base::Fail(r.error());
    return {};
  });
}

// The test for an empty title is part of the update itself, so no other write can come between the
// check and the change. With a title already set, neither title nor updated_at changes, and the
// call still succeeds.
base::Result<void> Store::SetSessionTitleIfEmpty(std::string_view id, std::string_view title) {
  return exec("update sessions set title=?, updated_at=? where id=? and title=''",
              {title, model::NowMS(), id});
}

base::Result<void> Store::TouchSession(std::string_view id) {
  return exec("update sessions set updated_at=? where id=?", {model::NowMS(), id});
}

// Bumps updated_at, so the session moves up in the order of Sessions().
base::Result<void> Store::SetSessionOwner(std::string_view id, std::string_view ownerDeviceID) {
  return exec("update sessions set owner_device_id=?, updated_at=? where id=?",
              {ownerDeviceID, model::NowMS(), id});
}

// Leaves updated_at alone, so marking a session as synced does not reorder Sessions().
base::Result<void> Store::SetSessionSynced(std::string_view id, std::string_view serverID) {
  return exec("update sessions set sync_state='synced', server_id=? where id=?", {serverID, id});
}

// The state, the owner and the cleared server id change in one statement, so no reader sees a
// local session that still carries a server id from before the call.
base::Result<void> Store::SetSessionLocal(std::string_view id, std::string_view deviceID) {
  return exec("update sessions set sync_state='local', owner_device_id=?, server_id='' where id=?",
              {deviceID, id});
}

// The bulk form of SetSessionLocal. Sessions in another state keep their owner and server id.
base::Result<void> Store::DetachSyncedSessions(std::string_view deviceID) {
  return exec(
      "update sessions set sync_state='local', owner_device_id=?, server_id='' "
      "where sync_state='synced'",
      {deviceID});
}

// Names only the sessions table. Turns and answers go with the row through foreign keys; rows in
// tables without them, such as selections, stay behind.
base::Result<void> Store::DeleteSession(std::string_view id) {
  return exec("delete from sessions where id=?", {id});
}

// Returns the non-empty paths of the session's attachments and leaves the files themselves alone.
// The paths are read first, because the transaction's first statement removes the rows holding
// them. An unknown id gives an empty list, not an error.
base::Result<std::vector<std::string>> Store::DeleteSessionWithAttachments(std::string_view id) {
  std::vector<std::string> paths;
  auto r = db_.Query("select path from attachments where session_id=? and path<>''", {id},
                     [&](const xdb::Row& row) -> base::Result<void> {
                       paths.push_back(row.Text(0));
                       return {};
                     });
  if (!r) return base::Fail(r.error());
  auto tx = db_.Transaction([&](xdb::Conn& c) -> base::Result<void> {
    // Answers must go before turns: their statement finds them through the turns of the session.
    // Returning a failure from here rolls back the statements already run.
    for (std::string_view sql : kDeleteSession) {
      if (auto e = c.Exec(sql, {id}); !e) return base::Fail(e.error());
    }
    return {};
  });
  if (!tx) return base::Fail(tx.error());
  return paths;
}

}  // namespace store
