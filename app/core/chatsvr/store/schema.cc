// The schema of chatsvr.db and its upgrade from earlier releases.
#include <string>

#include "core/chatsvr/store/store.h"

namespace store {
namespace {

// Every statement is "if not exists": the schema is created on first start
// and left alone afterwards.
constexpr std::string_view kSchema = R"(
create table if not exists sessions (
  id text primary key,
  title text not null default '',
  owner_device_id text not null,
  sync_state text not null default 'local',
  server_id text not null default '',
  created_at integer not null,
  updated_at integer not null
);
create table if not exists turns (
  id text primary key,
  session_id text not null references sessions(id) on delete cascade,
  parent_turn_id text not null,
  q_json text not null,
  created_at integer not null
);
create index if not exists turns_session on turns(session_id);
create table if not exists answers (
  turn_id text primary key references turns(id) on delete cascade,
  a_json text not null,
  sync_state text not null default 'local',
  created_at integer not null
);
create table if not exists selections (
  session_id text not null,
  parent_turn_id text not null,
  child_turn_id text not null,
  primary key (session_id, parent_turn_id)
);
create table if not exists kv (
  k text primary key,
  v text not null
);
create table if not exists attachments (
  id text primary key,
  session_id text not null default '',
  name text not null,
  mime text not null,
  size integer not null,
  path text not null,
  is_image integer not null default 0,
  file_id text not null default '',
  file_uploaded_at integer not null default 0,
  created_at integer not null
);
create table if not exists local_output (
  turn_id text primary key,
  session_id text not null,
  blocks_json text not null,
  reason text not null,
  created_at integer not null
);
create table if not exists drafts (
  session_id text primary key,
  text text not null,
  updated_at integer not null
);
)";

// Indexes that keep the session list, the start-up repair and the opening of
// a long session from reading every row: the list in its order, the sessions
// to detach, a session's turns in their order (covering the turn id), the
// answers not yet synced, and a session's kept local output. Made after the
// columns they name have been added to an older database.
constexpr std::string_view kIndexes = R"(
create index if not exists sessions_updated on sessions(updated_at);
create index if not exists sessions_sync_state on sessions(sync_state);
create index if not exists turns_session_order on turns(session_id, created_at, id);
create index if not exists answers_unsynced on answers(turn_id) where sync_state<>'synced';
create index if not exists local_output_session on local_output(session_id);
)";

// Columns added after the first release, in the order they are added.
struct AddedColumn {
  std::string_view table, column, definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {"sessions", "server_id", "text not null default ''"},
    {"answers", "sync_state", "text not null default 'local'"},
    {"attachments", "is_image", "integer not null default 0"},
    {"attachments", "file_id", "text not null default ''"},
    {"attachments", "file_uploaded_at", "integer not null default 0"},
};

}  // namespace

base::Result<void> initSchema(xdb::Db& db) {
  if (auto r = db.ExecScript(kSchema); !r) return r;
  for (const auto& c : kAddedColumns) {
    if (auto r = ensureColumn(db, c.table, c.column, c.definition); !r) return r;
  }
  if (auto r = db.ExecScript(kIndexes); !r) return r;
  if (auto r = initSearchIndex(db); !r) return r;
  // Nothing reads the version yet; a failed write must not stop start-up.
  (void)db.Exec("insert or replace into kv(k,v) values('schema_version',?)", {kSchemaVersion});
  return {};
}

base::Result<void> ensureColumn(xdb::Db& db, std::string_view table, std::string_view column,
                                std::string_view definition) {
  // pragma table_info rows: position, name, type, not-null, default, pk.
  // The query's rows are read and released before the table is altered.
  bool found = false;
  auto r = db.Query("pragma table_info(" + std::string(table) + ")", {},
                    [&](const xdb::Row& row) -> base::Result<void> {
                      if (row.Text(1) == column) found = true;
                      return {};
                    });
  if (!r) return r;
  if (found) return {};
  auto alter = db.Exec("alter table " + std::string(table) + " add column " + std::string(column) +
                       " " + std::string(definition));
  if (!alter) return base::Fail(alter.error());
  return {};
}

}  // namespace store
