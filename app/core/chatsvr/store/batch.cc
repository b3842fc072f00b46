// Writes inside one transaction (see batch.h).
#include "core/chatsvr/store/batch.h"

namespace store {
namespace {

base::Result<void> Done(base::Result<int64_t> r) {
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

base::Result<void> InTransaction(Store& st, const std::function<base::Result<void>(Tx&)>& fn) {
  return st.db().Transaction([&](xdb::Conn& c) {
    Tx tx(c);
    return fn(tx);
  });
}

base::Result<void> Tx::CreateSession(const model::Session& s) {
  auto r = c_.Exec(
      "insert into sessions(id,title,owner_device_id,sync_state,server_id,created_at,updated_at) "
      "values(?,?,?,?,?,?,?)",
      {s.ID, s.Title, s.OwnerID, s.SyncState, s.ServerID, s.CreatedAt, s.UpdatedAt});
  if (!r) {
    if (r.error().Text().find("UNIQUE") != std::string::npos) {
      return base::Fail(base::Error::Api(409, "SESSION_EXISTS", "session already exists"));
    }
    return base::Fail(r.error());
  }
  return {};
}

base::Result<void> Tx::UpsertTurn(const model::Turn& t) {
  return Done(c_.Exec(
      "insert into turns(id,session_id,parent_turn_id,q_json,created_at) values(?,?,?,?,?) "
      "on conflict(id) do update set q_json=excluded.q_json",
      {t.ID, t.SessionID, t.ParentTurnID, model::Encode(t.Q), t.CreatedAt}));
}

base::Result<void> Tx::PutAnswer(std::string_view turnID, std::string_view syncState,
                                 const model::Answer& a) {
  return Done(c_.Exec(
      "insert into answers(turn_id,a_json,sync_state,created_at) values(?,?,?,?) "
      "on conflict(turn_id) do update set a_json=excluded.a_json, sync_state=excluded.sync_state",
      {turnID, model::Encode(a), syncState, a.CreatedAt}));
}

base::Result<void> Tx::SetSelection(std::string_view sessionID, std::string_view parentTurnID,
                                    std::string_view childTurnID) {
  return Done(c_.Exec(
      "insert into selections(session_id,parent_turn_id,child_turn_id) values(?,?,?) "
      "on conflict(session_id,parent_turn_id) do update set child_turn_id=excluded.child_turn_id",
      {sessionID, parentTurnID, childTurnID}));
}

base::Result<std::optional<model::StoredAttachment>> Tx::Attachment(std::string_view id) {
  std::optional<model::StoredAttachment> out;
  auto r = c_.QueryRow(
      "select id,session_id,name,mime,size,path,is_image,file_id,file_uploaded_at,created_at "
      "from attachments where id=?",
      {id}, [&](const xdb::Row& row) -> base::Result<void> {
        model::StoredAttachment a;
        a.ID = row.Text(0);
        a.SessionID = row.Text(1);
        a.Name = row.Text(2);
        a.MIME = row.Text(3);
        a.Size = row.Int(4);
        a.Path = row.Text(5);
        a.IsImage = row.Int(6) != 0;
        a.FileID = row.Text(7);
        a.FileUploadedAt = row.Int(8);
        a.CreatedAt = row.Int(9);
        out = std::move(a);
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
  return Done(c_.Exec("update attachments set session_id=? where id=?", {sessionID, id}));
}

base::Result<void> Tx::SetAttachmentImageMeta(std::string_view id, std::string_view mime,
                                              bool isImage) {
  return Done(c_.Exec("update attachments set mime=?, is_image=? where id=?",
                      {mime, isImage ? 1 : 0, id}));
}

}  // namespace store
