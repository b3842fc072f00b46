#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "core/chatsvr/store/store_fixture.h"

namespace store {
namespace {

struct Column {
  std::string name, type;
  int notNull;
  // SQL text of the default, so an empty-string default is the two characters '' while a column
  // without a default is nullopt.
  std::optional<std::string> dflt;
  // Position within the primary key, counted from 1, and 0 outside it: selections has 1 for
  // session_id and 2 for parent_turn_id.
  int pk;
  bool operator==(const Column&) const = default;
};

std::vector<Column> Columns(xdb::Db& db, const std::string& table) {
  std::vector<Column> out;
  auto r = db.Query("pragma table_info(" + table + ")", {},
                    [&](const xdb::Row& row) -> base::Result<void> {
                      out.push_back({row.Text(1), row.Text(2), static_cast<int>(row.Int(3)),
                                     row.NullableText(4), static_cast<int>(row.Int(5))});
                      return {};
                    });
  EXPECT_TRUE(r) << table;
  return out;
}

// Joins the fields of a row with "|", so a row of name and tbl_name reads "turns_session|turns". A
// failing query marks the test as failed but still returns the rows collected so far.
std::vector<std::string> Strings(xdb::Db& db, std::string_view sql) {
  std::vector<std::string> out;
  auto r = db.Query(sql, {}, [&](const xdb::Row& row) -> base::Result<void> {
    std::string line;
    for (int i = 0; i < row.Columns(); i++) line += (i ? "|" : "") + row.Text(i);
    out.push_back(line);
    return {};
  });
  EXPECT_TRUE(r) << sql;
  return out;
}

// Every row of every table, and every schema object, as text.
std::vector<std::string> Snapshot(xdb::Db& db) {
  // The sql column is included, so a table, index or trigger whose definition changes shows up
  // even when its name stays the same.
  std::vector<std::string> out =
      Strings(db, "select type, name, sql from sqlite_master order by name");
  for (const char* t : {"sessions", "turns", "answers", "selections", "kv", "attachments",
                        "local_output", "drafts"}) {
    // In each of these tables the first two columns contain the whole primary key, so this order
    // is total and two snapshots can be compared line by line.
    for (auto& row : Strings(db, std::string("select * from ") + t + " order by 1, 2")) {
      out.push_back(std::string(t) + ": " + row);
    }
  }
  return out;
}

using std::nullopt;

TEST_F(StoreTest, FreshSchema) {
  xdb::Db& db = st_->db();
  // The search_fts_* names are tables that FTS5 makes for itself. There is none for content,
  // because the index reads its text from search_docs.
  EXPECT_EQ(Strings(db, "select name from sqlite_master where type='table' order by name"),
            (std::vector<std::string>{"answers", "attachments", "drafts", "kv", "local_output",
                                      "search_docs", "search_fts", "search_fts_config", "search_fts_data",
                                      "search_fts_docsize", "search_fts_idx", "selections", "sessions",
                                      "turns"}));
  // The sqlite_autoindex entries, which SQLite makes for primary keys, are filtered out to leave
  // the indexes created by name.
  EXPECT_EQ(Strings(db,
                    "select name, tbl_name from sqlite_master where type='index' and "
                    "name not like 'sqlite_autoindex%' order by name"),
            (std::vector<std::string>{"answers_unsynced|answers", "local_output_session|local_output",
                                      "search_docs_key|search_docs", "search_docs_session|search_docs",
                                      "sessions_sync_state|sessions", "sessions_updated|sessions",
                                      "turns_session|turns", "turns_session_order|turns"}));
  EXPECT_EQ(Strings(db, "select name from pragma_index_info('turns_session')"),
            std::vector<std::string>{"session_id"});
  EXPECT_EQ(st_->KV("schema_version").value_or("?"), "2");

  const std::string txt = "TEXT", i = "INTEGER";
  struct Table {
    const char* name;
    std::vector<Column> columns;
  };
  // The text primary keys expect notNull 0: SQLite lets such a key be null unless the column says
  // "not null". The key columns of selections do say it, hence their 1.
  const Table tables[] = {
      {"sessions",
       {{"id", txt, 0, nullopt, 1},
        {"title", txt, 1, "''", 0},
        {"owner_device_id", txt, 1, nullopt, 0},
        {"sync_state", txt, 1, "'local'", 0},
        {"server_id", txt, 1, "''", 0},
        {"created_at", i, 1, nullopt, 0},
        {"updated_at", i, 1, nullopt, 0}}},
      {"turns",
       {{"id", txt, 0, nullopt, 1},
        {"session_id", txt, 1, nullopt, 0},
        {"parent_turn_id", txt, 1, nullopt, 0},
        {"q_json", txt, 1, nullopt, 0},
        {"created_at", i, 1, nullopt, 0}}},
      {"answers",
       {{"turn_id", txt, 0, nullopt, 1},
        {"a_json", txt, 1, nullopt, 0},
        {"sync_state", txt, 1, "'local'", 0},
        {"created_at", i, 1, nullopt, 0}}},
      {"selections",
       {{"session_id", txt, 1, nullopt, 1},
        {"parent_turn_id", txt, 1, nullopt, 2},
        {"child_turn_id", txt, 1, nullopt, 0}}},
      {"kv", {{"k", txt, 0, nullopt, 1}, {"v", txt, 1, nullopt, 0}}},
      {"attachments",
       {{"id", txt, 0, nullopt, 1},
        {"session_id", txt, 1, "''", 0},
        {"name", txt, 1, nullopt, 0},
        {"mime", txt, 1, nullopt, 0},
        {"size", i, 1, nullopt, 0},
        {"path", txt, 1, nullopt, 0},
        {"is_image", i, 1, "0", 0},
        {"file_id", txt, 1, "''", 0},
        {"file_uploaded_at", i, 1, "0", 0},
        {"created_at", i, 1, nullopt, 0}}},
      {"local_output",
       {{"turn_id", txt, 0, nullopt, 1},
        {"session_id", txt, 1, nullopt, 0},
        {"blocks_json", txt, 1, nullopt, 0},
        {"reason", txt, 1, nullopt, 0},
        {"created_at", i, 1, nullopt, 0}}},
      {"drafts",
       {{"session_id", txt, 0, nullopt, 1},
        {"text", txt, 1, nullopt, 0},
        {"updated_at", i, 1, nullopt, 0}}},
  };
  for (const auto& t : tables) {
    auto got = Columns(db, t.name);
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the size of
    // the first.
    ASSERT_EQ(got.size(), t.columns.size()) << t.name;
    for (size_t c = 0; c < got.size(); c++) EXPECT_EQ(got[c], t.columns[c]) << t.name << " " << c;
  }

  // Only turns and answers carry foreign keys, both cascading.
  EXPECT_EQ(Strings(db,
                    "select m.name, f.\"table\", f.\"from\", f.\"to\", f.on_delete "
                    "from sqlite_master m join pragma_foreign_key_list(m.name) f "
                    "where m.type='table' order by m.name"),
            (std::vector<std::string>{"answers|turns|turn_id|id|CASCADE",
                                      "turns|sessions|session_id|id|CASCADE"}));
}

// A database of an earlier release lacks the added columns; opening it adds
// them with their defaults and keeps every row.
TEST_F(StoreTest, UpgradesAnOlderDatabase) {
  // The store is let go before its directory is removed, so the old database is written to a new
  // file and not beside an open connection.
  st_.reset();
  std::filesystem::remove_all(dir_);
  {
    // The block ends this connection before OpenStore opens the same file.
    auto db = xdb::Open(DBPath());
    ASSERT_TRUE(db) << db.error().Text();
    // The inserts name no columns, so their values follow the column order of these older tables.
    // Parents come before the rows that reference them: session, turn, answer.
    ASSERT_TRUE(db->ExecScript(R"(
      create table sessions (id text primary key, title text not null default '',
        owner_device_id text not null, sync_state text not null default 'local',
        created_at integer not null, updated_at integer not null);
      create table turns (id text primary key,
        session_id text not null references sessions(id) on delete cascade,
        parent_turn_id text not null, q_json text not null, created_at integer not null);
      create table answers (turn_id text primary key references turns(id) on delete cascade,
        a_json text not null, created_at integer not null);
      create table attachments (id text primary key, session_id text not null default '',
        name text not null, mime text not null, size integer not null, path text not null,
        created_at integer not null);
      insert into sessions values('s1', 'Old', 'dev-old', 'local', 1, 2);
      insert into turns values('t1', 's1', '0', '{"text":"hi","createdAt":1}', 1);
      insert into answers values('t1', '{"status":"done","blocks":[],"createdAt":3}', 3);
      insert into attachments values('a1', 's1', 'f.txt', 'text/plain', 4, '/x/f.txt', 5);
    )"));
  }
  auto st = OpenStore(dir_);
  ASSERT_TRUE(st) << st.error().Text();
  st_ = std::move(*st);

  auto names = [&](const char* table) {
    std::vector<std::string> out;
    for (auto& c : Columns(st_->db(), table)) out.push_back(c.name);
    return out;
  };
  // SQLite appends an added column, so server_id comes last here but before created_at in a new
  // database. Code that reads these tables must name its columns and not count positions.
  EXPECT_EQ(names("sessions"),
            (std::vector<std::string>{"id", "title", "owner_device_id", "sync_state", "created_at",
                                      "updated_at", "server_id"}));
  EXPECT_EQ(names("answers"),
            (std::vector<std::string>{"turn_id", "a_json", "created_at", "sync_state"}));
  EXPECT_EQ(names("attachments"),
            (std::vector<std::string>{"id", "session_id", "name", "mime", "size", "path",
                                      "created_at", "is_image", "file_id", "file_uploaded_at"}));
  EXPECT_EQ(Columns(st_->db(), "sessions").back(), (Column{"server_id", "TEXT", 1, "''", 0}));

  auto s = st_->Session("s1");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Title, "Old");
  EXPECT_EQ(s->ServerID, "");
  // The answer was stored without a state and takes the column default, so it counts as not yet
  // synced.
  EXPECT_EQ(st_->AnswerState("t1").value(), std::optional<std::string>("local"));
  auto turns = st_->Turns("s1");
  ASSERT_TRUE(turns) << turns.error().Text();
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ((*turns)[0].Q.Text, "hi");
  EXPECT_TRUE((*turns)[0].Closed());
  auto a = st_->Attachment("a1");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Path, "/x/f.txt");
  EXPECT_FALSE(a->IsImage);
  EXPECT_EQ(a->FileID, "");
  EXPECT_EQ(a->FileUploadedAt, 0);
  // Tables the old release did not have are created.
  EXPECT_EQ(Int("select count(*) from sqlite_master where name in "
                "('selections','kv','local_output','drafts','turns_session')"),
            5);
  EXPECT_EQ(st_->KV("schema_version").value_or("?"), "2");
}

TEST_F(StoreTest, SecondOpenChangesNothingButTheVersion) {
  ASSERT_TRUE(st_->CreateSession(MakeSession("s1")));
  ASSERT_TRUE(st_->UpsertTurn(MakeTurn("t1", "s1", "0", 10)));
  ASSERT_TRUE(st_->PutAnswer("t1", "local", MakeAnswer(11)));
  ASSERT_TRUE(st_->SetKV("device_id", "dev"));
  auto before = Snapshot(st_->db());
  // Set after the snapshot, which holds "2": the comparison passes only if the next open writes
  // the current version back over this "1".
  ASSERT_TRUE(st_->SetKV("schema_version", "1"));
  ASSERT_TRUE(st_->Close());

  auto st = OpenStore(dir_);
  ASSERT_TRUE(st) << st.error().Text();
  st_ = std::move(*st);
  EXPECT_EQ(Snapshot(st_->db()), before);
}

TEST_F(StoreTest, FilesAreReadableByTheUserAlone) {
  // With this mask, modes of 0777 and 0666 would come out as 0755 and 0644, so the 0700 and 0600
  // expected below can't be the mask's doing. The mask belongs to the whole process and is put
  // back before the first assertion can leave the test.
  mode_t old = ::umask(022);
  std::string data = dir_ + "/home/.tessiv/app";
  auto st = OpenStore(data);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Text();
  // The write brings the -wal and -shm files into being. The store stays open while they are
  // examined, as SQLite removes them when the last connection closes.
  ASSERT_TRUE((*st)->SetKV("api_key", "secret"));
  for (const std::string& p : {data, dir_ + "/home/.tessiv"}) {
    struct stat s {};
    ASSERT_EQ(::stat(p.c_str(), &s), 0) << p;
    EXPECT_EQ(s.st_mode & 0777, 0700u) << p;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = data + "/chatsvr.db" + suffix;
    struct stat s {};
    ASSERT_EQ(::stat(p.c_str(), &s), 0) << p;
    EXPECT_EQ(s.st_mode & 0777, 0600u) << p;
  }
}

TEST_F(StoreTest, OpenFailures) {
  // A regular file in the middle of the path makes creating the directory fail whatever the user's
  // rights.
  std::ofstream(dir_ + "/plain") << "x";
  auto noDir = OpenStore(dir_ + "/plain/app");
  ASSERT_FALSE(noDir);
  // rfind with position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(noDir.error().Text().rfind("create data dir: ", 0), 0u) << noDir.error().Text();

  // A database whose sessions is a view cannot get its missing column.
  std::string other = dir_ + "/viewdb";
  {
    auto db = xdb::Open(other + "/chatsvr.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->ExecScript("create table base_t(id text); "
                       "create view sessions as select id from base_t;"));
  }
  // "create table if not exists sessions" passes over the view of that name. table_info then lists
  // only id, so ensureColumn tries to add server_id, the first added column, and SQLite refuses.
  auto view = OpenStore(other);
  ASSERT_FALSE(view);
  EXPECT_NE(view.error().Text().find("Cannot add a column to a view"), std::string::npos)
      << view.error().Text();
}

TEST_F(StoreTest, EnsureColumn) {
  xdb::Db& db = st_->db();
  // Only the name is compared: text exists, so the differing definition is ignored and the column
  // keeps its type and lack of a default.
  ASSERT_TRUE(ensureColumn(db, "drafts", "text", "integer not null default 7"));
  EXPECT_EQ(Columns(db, "drafts")[1], (Column{"text", "TEXT", 1, nullopt, 0}));

  ASSERT_TRUE(ensureColumn(db, "drafts", "extra", "integer not null default 7"));
  EXPECT_EQ(Columns(db, "drafts").back(), (Column{"extra", "INTEGER", 1, "7", 0}));
  size_t n = Columns(db, "drafts").size();
  ASSERT_TRUE(ensureColumn(db, "drafts", "extra", "integer not null default 7"));
  EXPECT_EQ(Columns(db, "drafts").size(), n);

  // table_info gives no rows for an unknown table rather than an error, so the column counts as
  // absent and the failure comes from the alter statement.
  auto missing = ensureColumn(db, "no_such_table", "c", "text");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no such table"), std::string::npos)
      << missing.error().Text();
}

}  // namespace
}  // namespace store
