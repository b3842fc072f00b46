// SQL texts and row readers shared by the Store's own operations and the
// writes of a transaction (batch.cc), so both always write the same rows.
// Internal to the store unit.
#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/model/records.h"
#include "core/xdb/db.h"

namespace store::sql {

inline constexpr std::string_view kInsertSession =
    "insert into sessions(id,title,owner_device_id,sync_state,server_id,created_at,updated_at) "
    "values(?,?,?,?,?,?,?)";
inline constexpr std::string_view kUpsertTurn =
    "insert into turns(id,session_id,parent_turn_id,q_json,created_at) values(?,?,?,?,?) "
    "on conflict(id) do update set q_json=excluded.q_json";
inline constexpr std::string_view kPutAnswer =
    "insert into answers(turn_id,a_json,sync_state,created_at) values(?,?,?,?) "
    "on conflict(turn_id) do update set a_json=excluded.a_json, sync_state=excluded.sync_state";
inline constexpr std::string_view kSetSelection =
    "insert into selections(session_id,parent_turn_id,child_turn_id) values(?,?,?) "
    "on conflict(session_id,parent_turn_id) do update set child_turn_id=excluded.child_turn_id";
// One key-value row, inserted or given the new value.
inline constexpr std::string_view kSetKV =
    "insert into kv(k,v) values(?,?) on conflict(k) do update set v=excluded.v";
inline constexpr std::string_view kSelectAttachment =
    "select id,session_id,name,mime,size,path,is_image,file_id,file_uploaded_at,created_at "
    "from attachments where id=?";

// The error of a failed kInsertSession: 409 "SESSION_EXISTS" for a taken id.
inline base::Error InsertSessionError(const base::Error& err) {
  if (err.Text().find("UNIQUE") != std::string::npos) {
    return base::Error::Api(409, "SESSION_EXISTS", "session already exists");
  }
  return err;
}

// One row of kSelectAttachment.
inline model::StoredAttachment ReadAttachment(const xdb::Row& row) {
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
  return a;
}

}  // namespace store::sql
