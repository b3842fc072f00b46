// Writes inside one transaction (see batch.h).
#include "core/chatsvr/store/batch.h"

#include "core/chatsvr/store/statements.h"

namespace store {
namespace {

// Keeps the error and drops the row count, so a statement that matches no row counts as success
// for the operations that use it.
base::Result<void> Done(base::Result<int64_t> r) {
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

// The Tx wraps the connection that the transaction hands over and lives only for this one call, so
// the callback must not keep a reference to it. The callback's result is passed on unchanged and
// decides between commit and rollback.
base::Result<void> InTransaction(Store& st, const std::function<base::Result<void>(Tx&)>& fn) {
  return st.db().Transaction([&](xdb::Conn& c) {
    Tx tx(c);
    return fn(tx);
  });
}

base::Result<void> Tx::CreateSession(const model::Session& s) {
  auto r = c_.Exec(sql::kInsertSession,
                   {s.ID, s.Title, s.OwnerID, s.SyncState, s.ServerID, s.CreatedAt, s.UpdatedAt});
  // The insert error goes through the shared mapping instead of Done, so callers see the same
  // error here as from a pull that creates a session.
  if (!r) return base::Fail(sql::InsertSessionError(r.error()));
  return {};
}

// Stores the question only. An answer carried in t.Answer is not written; it needs its own
// PutAnswer.
base::Result<void> Tx::UpsertTurn(const model::Turn& t) {
  return Done(c_.Exec(sql::kUpsertTurn,
      {t.ID, t.SessionID, t.ParentTurnID, model::Encode(t.Q), t.CreatedAt}));
}

// The caller chooses the sync state here, whereas Store::PutAnswerBySession derives it from the
// session.
base::Result<void> Tx::PutAnswer(std::string_view turnID, std::string_view syncState,
                                 const model::Answer& a) {
  return Done(c_.Exec(sql::kPutAnswer,
      {turnID, model::Encode(a), syncState, a.CreatedAt}));
}

base::Result<void> Tx::SetSelection(std::string_view sessionID, std::string_view parentTurnID,
                                    std::string_view childTurnID) {
  return Done(c_.Exec(sql::kSetSelection,
      {sessionID, parentTurnID, childTurnID}));
}

// A missing record is an empty optional and not the 404 of Store::Attachment, so a callback can go
// on without its transaction being rolled back.
base::Result<std::optional<model::StoredAttachment>> Tx::Attachment(std::string_view id) {
  std::optional<model::StoredAttachment> out;
  auto r = c_.QueryRow(sql::kSelectAttachment, {id}, [&](const xdb::Row& row) -> base::Result<void> {
    out = sql::ReadAttachment(row);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return out;
}

base::Result<void> Tx::PutAttachment(const model::StoredAttachment& a) {
  return Done(c_.Exec(
      "insert or replace into attachments(id,session_id,name,mime,size,path,is_image,file_id,"
      "file_uploaded_at,created_at)\n"
      "values(?,?,?,?,?,?,?,?,?,?)",
      {a.ID, a.SessionID, a.Name, a.MIME, a.Size, a.Path, a.IsImage ? 1 : 0, a.FileID,
       a.FileUploadedAt, a.CreatedAt}));
}

base::Result<void> Tx::SetAttachmentSessionID(std::string_view id, std::string_view sessionID) {
  // The values follow the placeholders, session first, which is the reverse of the parameter
  // order.
  return Done(c_.Exec("update attachments set session_id=? where id=?", {sessionID, id}));
}

base::Result<void> Tx::SetAttachmentImageMeta(std::string_view id, std::string_view mime,
                                              bool isImage) {
  return Done(c_.Exec("update attachments set mime=?, is_image=? where id=?",
                      {mime, isImage ? 1 : 0, id}));
}

base::Result<std::string> Tx::KV(std::string_view key) {
  auto r = c_.QueryText("select v from kv where k=?", {key});
  if (!r) return base::Fail(r.error());
  // A stored empty value and a missing key both read as "".
  return r->value_or("");
}

base::Result<void> Tx::SetKV(std::string_view key, std::string_view value) {
  return Done(c_.Exec("insert or replace into kv(k,v) values(?,?)", {key, value}));
}

base::Result<bool> Tx::HasSession(std::string_view id) {
  auto r = c_.QueryText("select 1 from sessions where id=?", {id});
  if (!r) return base::Fail(r.error());
  // Only the presence of a row counts; the selected 1 is not looked at.
  return r->has_value();
}

base::Result<void> Tx::SetSessionSynced(std::string_view id, std::string_view serverID) {
  return Done(c_.Exec("update sessions set sync_state='synced', server_id=? where id=?",
                      {serverID, id}));
}

// Answers are found through their turns. With from "local" and to "pending", a session with
// answers in "local" and "synced" ends with "pending" and "synced": the second is not matched.
base::Result<void> Tx::SetSessionAnswersSync(std::string_view sessionID, std::string_view from,
                                             std::string_view to) {
  return Done(c_.Exec(
      "update answers set sync_state=? where sync_state=? and "
      "turn_id in (select id from turns where session_id=?)",
      {to, from, sessionID}));
}

}  // namespace store
