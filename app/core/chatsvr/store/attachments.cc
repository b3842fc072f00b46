// Operations on the attachments table (the records of stored attachments).
#include "core/chatsvr/store/statements.h"
#include "core/chatsvr/store/store.h"

namespace store {

// A record with the same id is replaced as a whole, so fields left at their defaults overwrite
// what was stored. To change a few columns, use the setters below. The statement does not look at
// the sessions table, unlike PutAttachmentInSession.
base::Result<void> Store::PutAttachment(const model::StoredAttachment& a) {
  return exec(
      "insert or replace into attachments(id,session_id,name,mime,size,path,is_image,file_id,"
      "file_uploaded_at,created_at)\n"
      "values(?,?,?,?,?,?,?,?,?,?)",
      {a.ID, a.SessionID, a.Name, a.MIME, a.Size, a.Path, a.IsImage ? 1 : 0, a.FileID,
       a.FileUploadedAt, a.CreatedAt});
}

// The check for the session and the write are one statement, so the session cannot disappear
// between them. SessionID is bound twice, as the column value and as the id looked up.
base::Result<bool> Store::PutAttachmentInSession(const model::StoredAttachment& a) {
  auto n = db_.Exec(
      "insert or replace into attachments(id,session_id,name,mime,size,path,is_image,file_id,"
      "file_uploaded_at,created_at)\n"
      "select ?,?,?,?,?,?,?,?,?,? where exists(select 1 from sessions where id=?)",
      {a.ID, a.SessionID, a.Name, a.MIME, a.Size, a.Path, a.IsImage ? 1 : 0, a.FileID,
       a.FileUploadedAt, a.CreatedAt, a.SessionID});
  if (!n) return base::Fail(n.error());
  // No row written means that the session is not stored: the result is false, not an error, and an
  // older record with this id stays as it was.
  return *n > 0;
}

base::Result<model::StoredAttachment> Store::Attachment(std::string_view id) {
  model::StoredAttachment a;
  auto found = db_.QueryRow(sql::kSelectAttachment, {id}, [&](const xdb::Row& row) -> base::Result<void> {
    a = sql::ReadAttachment(row);
    return {};
  });
  if (!found) return base::Fail(found.error());
  // A failed query and an absent row are told apart: only the absent row becomes the 404.
  if (!*found) {
    return base::Fail(base::Error::Api(404, "ATTACHMENT_NOT_FOUND", "attachment not found"));
  }
  return a;
}

base::Result<std::string> Store::SessionNamingAttachment(std::string_view id) {
  // The quotes keep an id from matching inside a longer one: "a1" with its quotes is not found in
  // a question that holds only "a12".
  const std::string quoted = "\"" + std::string(id) + "\"";
  auto session = db_.QueryText("select session_id from turns where instr(q_json, ?) > 0 limit 1", {quoted});
  if (!session) return base::Fail(session.error());
  return session->value_or("");
}

// An id that is not stored updates no row and still succeeds.
base::Result<void> Store::SetAttachmentSessionID(std::string_view id, std::string_view sessionID) {
  return exec("update attachments set session_id=? where id=?", {sessionID, id});
}

base::Result<void> Store::SetAttachmentImageMeta(std::string_view id, std::string_view mime,
                                                 bool isImage) {
  return exec("update attachments set mime=?, is_image=? where id=?", {mime, isImage ? 1 : 0, id});
}

// The file id and its upload time are written together, so the time stays that of the stored id.
base::Result<void> Store::SetAttachmentFileID(std::string_view id, std::string_view fileID,
                                              int64_t uploadedAt) {
  return exec("update attachments set file_id=?, file_uploaded_at=? where id=?",
              {fileID, uploadedAt, id});
}

base::Result<std::vector<std::pair<std::string, std::string>>> Store::AttachmentPaths() {
  std::vector<std::pair<std::string, std::string>> out;
  auto r = db_.Query("select id, path from attachments", {},
                     [&](const xdb::Row& row) -> base::Result<void> {
                       out.emplace_back(row.Text(0), row.Text(1));
                       return {};
                     });
  if (!r) return base::Fail(r.error());
  return out;
}

}  // namespace store
