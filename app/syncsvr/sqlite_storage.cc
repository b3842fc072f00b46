// The SQLite backend of Storage: one file, one serialised connection (xdb),
// every operation one transaction.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/xdb/db.h"
#include "syncsvr/storage.h"

namespace syncsvr {

namespace {

// Run at each open, hence "if not exists" throughout; a column added here does not reach a table
// that already exists. Some values carry a state: sessions.deleted_at 0 means live,
// turns.answer_json null means the turn is still open (turns_open indexes just those rows),
// uploads.received_size -1 means no data has been recorded yet. spent_tokens keeps the hashes of
// refresh tokens already exchanged, so that a second use can be recognised.
constexpr std::string_view kSchema = R"sql(
create table if not exists meta(
  k text primary key,
  v text not null);
create table if not exists devices(
  id text primary key,
  name text not null,
  platform text not null,
  created_at integer not null,
  last_seen integer not null,
  revoked_at integer not null default 0);
create table if not exists tokens(
  hash text primary key,
  kind text not null,
  device_id text not null,
  expires_at integer not null);
create index if not exists tokens_device on tokens(device_id);
create table if not exists spent_tokens(
  hash text primary key,
  device_id text not null,
  expires_at integer not null);
create table if not exists sessions(
  id text primary key,
  title text not null,
  owner_device_id text not null,
  created_at integer not null,
  updated_at integer not null,
  deleted_at integer not null default 0);
create table if not exists turns(
  session_id text not null,
  id text not null,
  seq integer not null,
  parent_turn_id text not null,
  turn_json text not null,
  answer_json text,
  primary key(session_id, id));
create index if not exists turns_order on turns(session_id, seq);
create index if not exists turns_open on turns(session_id) where answer_json is null;
create table if not exists attachments(
  id text primary key,
  session_id text not null,
  name text not null,
  mime text not null,
  size integer not null,
  sha256 text not null,
  path text not null,
  created_at integer not null);
create index if not exists attachments_session on attachments(session_id);
create table if not exists uploads(
  key text primary key,
  attachment_id text not null,
  session_id text not null,
  device_id text not null,
  name text not null,
  mime text not null,
  size integer not null,
  sha256 text not null,
  md5 text not null,
  expires_at integer not null,
  received_size integer not null default -1,
  received_sha256 text not null default '',
  received_md5 text not null default '',
  path text not null default '');
)sql";

using base::Result;
using xdb::Conn;
using xdb::Row;

// Reads five columns in the order of kSessionCols, starting at column c. A query may put further
// columns after them, as ListSessions does.
json SessionJSON(const Row& r, int c) {
  return {{"id", r.Text(c)},
          {"title", r.Text(c + 1)},
          {"ownerDeviceId", r.Text(c + 2)},
          {"createdAt", r.Int(c + 3)},
          {"updatedAt", r.Int(c + 4)}};
}
// The order is a contract with SessionJSON, which reads by position. A change here needs the same
// change there and in the column list ListSessions writes out.
constexpr const char* kSessionCols = "id, title, owner_device_id, created_at, updated_at";

// Reads by position: the columns must come in the order of kDeviceCols.
Device DeviceOf(const Row& r) {
  return Device{r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4), r.Int(5)};
}
constexpr const char* kDeviceCols = "id, name, platform, created_at, last_seen, revoked_at";

// Reads by position, in the order of kTicketCols. A new column is best added at the end of both,
// since inserting one in the middle shifts the indexes after it.
UploadTicket TicketOf(const Row& r) {
  UploadTicket t;
  t.key = r.Text(0);
  t.attachmentId = r.Text(1);
  t.sessionId = r.Text(2);
  t.deviceId = r.Text(3);
  t.name = r.Text(4);
  t.mime = r.Text(5);
  t.size = r.Int(6);
  t.sha256 = r.Text(7);
  t.md5 = r.Text(8);
  t.expiresAt = r.Int(9);
  t.receivedSize = r.Int(10);
  t.receivedSha256 = r.Text(11);
  t.receivedMd5 = r.Text(12);
  t.path = r.Text(13);
  return t;
}
constexpr const char* kTicketCols =
    "key, attachment_id, session_id, device_id, name, mime, size, sha256, md5, expires_at, "
    "received_size, received_sha256, received_md5, path";

// Takes the caller's Conn so that the inserts belong to the caller's transaction. hash is the
// primary key: a hash that is already stored, or comes twice in the list, is an error and ends the
// loop.
Result<void> InsertTokens(Conn& c, const std::vector<Token>& tokens) {
  for (const auto& t : tokens) {
    auto r = c.Exec("insert into tokens(hash, kind, device_id, expires_at) values(?, ?, ?, ?)",
                    {t.hash, t.kind, t.deviceId, t.expiresAt});
    if (!r) return base::Fail(r.error());
  }
  return {};
}

// The live session's owner, or the refusal "SessionNotFound".
Result<std::string> LiveOwner(Conn& c, const std::string& id) {
  // Stays empty both when the query fails and when no row matches, so the two checks below have to
  // come before it is used.
  std::string owner;
  auto found = c.QueryRow("select owner_device_id from sessions where id = ? and deleted_at = 0", {id},
                          [&](const Row& r) -> Result<void> {
                            owner = r.Text(0);
                            return {};
                          });
  if (!found) return base::Fail(found.error());
  // QueryRow succeeds without a row too; the inner bool tells whether one was found. A deleted
  // session is refused in the same way as an unknown one.
  if (!*found) return base::Fail(Refusal("SessionNotFound", "session not found"));
  return owner;
}

// Keeps updated_at strictly rising for a session, even when the clock stands still or runs back.
// With updated_at 1000, a now of 5000 gives 5000, while a now of 900 or 1000 gives 1001.
// ClaimSession and DeleteSessions use the same expression in their own updates.
Result<void> Touch(Conn& c, const std::string& id, int64_t now) {
  auto r = c.Exec("update sessions set updated_at = max(updated_at + 1, ?) where id = ?", {now, id});
  if (!r) return base::Fail(r.error());
  return {};
}

// Single statements go straight to db_; methods whose statements depend on each other use
// Transaction, or Locked when they just read. Inside those the statements go through the Conn
// handed in, so that they belong to the same unit. Row callbacks fill local variables, which are
// returned only after the outer result was checked.
class SQLiteStorage final : public Storage {
 public:
  explicit SQLiteStorage(xdb::Db db) : db_(std::move(db)) {}

  // A key that is not stored gives an empty string and no error, so a caller cannot tell it from a
  // stored empty value.
  Result<std::string> GetMeta(const std::string& key) override {
    std::string v;
    auto r = db_.QueryRow("select v from meta where k = ?", {key}, [&](const Row& row) -> Result<void> {
      v = row.Text(0);
      return {};
    });
    if (!r) return base::Fail(r.error());
    return v;
  }
  Result<void> SetMeta(const std::string& key, const std::string& value) override {
    auto r = db_.Exec("insert into meta(k, v) values(?, ?) on conflict(k) do update set v = excluded.v",
                      {key, value});
    if (!r) return base::Fail(r.error());
    return {};
  }

  // Tries the update first, since its row count tells a changed password from the first one. The
  // first is inserted and leaves the tokens alone; a change deletes the tokens of all devices,
  // which then have to log in again.
  Result<void> SetPassword(const std::string& hash) override {
    return db_.Transaction([&](Conn& c) -> Result<void> {
      auto n = c.Exec("update meta set v = ? where k = 'password_hash'", {hash});
      if (!n) return base::Fail(n.error());
      // SQLite counts the rows matched and not the values altered, so setting the same hash again
      // is still a change and ends the logins.
      if (*n == 0) {
        auto w = c.Exec("insert into meta(k, v) values('password_hash', ?)", {hash});
        if (!w) return base::Fail(w.error());
        return {};
      }
      auto d = c.Exec("delete from tokens");
      if (!d) return base::Fail(d.error());
      return {};
    });
  }

  // One statement covers a new device and a returning one. On conflict created_at keeps its old
  // value, as it is not in the update list, and revoked_at goes back to 0, so a login brings a
  // revoked device back.
  Result<void> LoginDevice(const Device& d, const std::vector<Token>& tokens) override {
    return db_.Transaction([&](Conn& c) -> Result<void> {
      auto r = c.Exec(
          "insert into devices(id, name, platform, created_at, last_seen, revoked_at) values(?, ?, ?, ?, ?, 0) "
          "on conflict(id) do update set name = excluded.name, platform = excluded.platform, "
          "last_seen = excluded.last_seen, revoked_at = 0",
          {d.id, d.name, d.platform, d.createdAt, d.lastSeen});
      if (!r) return base::Fail(r.error());
      // The device's old tokens go before the new ones come, so a device holds the tokens of its
      // latest login alone. The other order would delete the new ones too.
      r = c.Exec("delete from tokens where device_id = ?", {d.id});
      if (!r) return base::Fail(r.error());
      return InsertTokens(c, tokens);
    });
  }

  // Does not look at the expiry: an expired token is found until DeleteExpiredTokens removes it,
  // and the caller has expiresAt to compare. No row gives an empty optional.
  Result<std::optional<Token>> FindToken(const std::string& hash) override {
    std::optional<Token> t;
    auto r = db_.QueryRow("select hash, kind, device_id, expires_at from tokens where hash = ?", {hash},
                          [&](const Row& row) -> Result<void> {
                            t = Token{row.Text(0), row.Text(1), row.Text(2), row.Int(3)};
                            return {};
                          });
    if (!r) return base::Fail(r.error());
    return t;
  }

  // Exchanges a refresh token for new tokens, once. The row count of the delete decides: of two
  // calls with the same old hash, the second finds no row, inserts nothing and returns false.
  // False also stands for a hash that is unknown or belongs to another kind of token.
  Result<bool> RotateRefresh(const std::string& oldHash, const std::vector<Token>& tokens) override {
    bool spent = false;
    auto r = db_.Transaction([&](Conn& c) -> Result<void> {
      // Has to run before the delete, because it copies device and expiry from the row the delete
      // removes. The copy is what RevokeReusedRefresh later looks up.
      auto k = c.Exec(
          "insert or ignore into spent_tokens(hash, device_id, expires_at) "
          "select hash, device_id, expires_at from tokens where hash = ? and kind = 'refresh'",
          {oldHash});
      if (!k) return base::Fail(k.error());
      auto n = c.Exec("delete from tokens where hash = ? and kind = 'refresh'", {oldHash});
      if (!n) return base::Fail(n.error());
      // Success with spent still false: this is an answer for the caller, not an error.
      if (*n == 0) return {};
      spent = true;
      return InsertTokens(c, tokens);
    });
    if (!r) return base::Fail(r.error());
    return spent;
  }

  // Returns revoked devices too, with revokedAt set, unlike ListDevices. An empty optional means
  // the id is not stored.
  Result<std::optional<Device>> GetDevice(const std::string& id) override {
    std::optional<Device> d;
    auto r = db_.QueryRow(std::string("select ") + kDeviceCols + " from devices where id = ?", {id},
                          [&](const Row& row) -> Result<void> {
                            d = DeviceOf(row);
                            return {};
                          });
    if (!r) return base::Fail(r.error());
    return d;
  }

  Result<std::vector<Device>> ListDevices() override {
    std::vector<Device> out;
    // The id breaks ties between devices created in the same millisecond, so the order is the same
    // on each call.
    auto r = db_.Query(std::string("select ") + kDeviceCols +
                           " from devices where revoked_at = 0 order by created_at, id",
                       {}, [&](const Row& row) -> Result<void> {
                         out.push_back(DeviceOf(row));
                         return {};
                       });
    if (!r) return base::Fail(r.error());
    return out;
  }

  // An unknown id matches no row and still counts as success.
  Result<void> TouchDevice(const std::string& id, int64_t now) override {
    auto r = db_.Exec("update devices set last_seen = ? where id = ?", {now, id});
    if (!r) return base::Fail(r.error());
    return {};
  }

  Result<bool> RevokeDevice(const std::string& id, int64_t now) override {
    bool found = false;
    auto r = db_.Transaction([&](Conn& c) -> Result<void> {
      // The condition revoked_at = 0 keeps the time of the first revocation when the call is
      // repeated. found is then false, as it is for an unknown id.
      auto n = c.Exec("update devices set revoked_at = ? where id = ? and revoked_at = 0", {now, id});
      if (!n) return base::Fail(n.error());
      found = *n > 0;
      // Runs whether or not the update matched, so no token of the device is left even when it was
      // revoked before.
      auto d = c.Exec("delete from tokens where device_id = ?", {id});
      if (!d) return base::Fail(d.error());
      return {};
    });
    if (!r) return base::Fail(r.error());
    return found;
  }

  // Looks for a hash that RotateRefresh has already exchanged. If one is there and has not
  // expired, the device's current tokens are all deleted and its id is returned; an empty string
  // means no such hash. The device row itself is not marked as revoked, so the device can log in
  // again.
  Result<std::string> RevokeReusedRefresh(const std::string& hash, int64_t now) override {
    std::string device;
    auto r = db_.Transaction([&](Conn& c) -> Result<void> {
      // The strict > matches the <= of DeleteExpiredTokens: at expires_at itself a hash no longer
      // counts, whether or not the cleanup has run.
      auto q = c.QueryRow("select device_id from spent_tokens where hash = ? and expires_at > ?", {hash, now},
                          [&](const Row& row) -> Result<void> {
                            device = row.Text(0);
                            return {};
                          });
      if (!q) return base::Fail(q.error());
      if (!*q) return {};
      auto d = c.Exec("delete from tokens where device_id = ?", {device});
      if (!d) return base::Fail(d.error());
      return {};
    });
    if (!r) return base::Fail(r.error());
    return device;
  }

  Result<void> DeleteExpiredTokens(int64_t now) override {
    return db_.Transaction([&](Conn& c) -> Result<void> {
      // Spent hashes are kept just as long as the refresh token they came from would have lived,
      // because RotateRefresh copied its expiry.
      for (const char* sql : {"delete from tokens where expires_at <= ?", "delete from spent_tokens where expires_at <= ?"}) {
        auto r = c.Exec(sql, {now});
        if (!r) return base::Fail(r.error());
      }
      return {};
    });
  }

  // Lists deleted sessions as well; the caller sees the difference in deletedAt. Columns 0 to 4
  // are for SessionJSON, 5 is deleted_at, and 6 is 1 when the session has at least one turn
  // without an answer. For a deleted session that is 0, since its turns are gone.
  Result<std::vector<SessionEntry>> ListSessions() override {
    std::vector<SessionEntry> out;
    auto r = db_.Query(
        "select id, title, owner_device_id, created_at, updated_at, deleted_at, "
        "exists(select 1 from turns t where t.session_id = s.id and t.answer_json is null) "
        "from sessions s order by created_at, id",
        {}, [&](const Row& row) -> Result<void> {
          out.push_back(SessionEntry{SessionJSON(row, 0), row.Int(5), row.Int(6) != 0});
          return {};
        });
    if (!r) return base::Fail(r.error());
    return out;
  }

  Result<json> CreateSession(const std::string& id, const std::string& title, const std::string& device,
                             int64_t now) override {
    json out;
    auto r = db_.Transaction([&](Conn& c) -> Result<void> {
      // Set from the row if there is one. It is read only when found is true, so the -1 never
      // decides anything.
      int64_t deletedAt = -1;
      auto found = c.QueryRow("select deleted_at from sessions where id = ?", {id},
                              [&](const Row& row) -> Result<void> {
                                deletedAt = row.Int(0);
                                return {};
                              });
      if (!found) return base::Fail(found.error());
      if (*found && deletedAt == 0) return base::Fail(Refusal("SessionExists", "session exists"));
      // Ids are made on devices: only a device that had the session before
      // it was deleted sends its id again, and that must not undo the delete.
      if (*found) return base::Fail(Refusal("SessionDeleted", "session was deleted"));
      auto w = c.Exec(
          "insert into sessions(id, title, owner_device_id, created_at, updated_at, deleted_at) "
          "values(?, ?, ?, ?, ?, 0)",
          {id, title, device, now, now});
      if (!w) return base::Fail(w.error());
      // Built from the values just written instead of reading the row back; the keys must stay the
      // same as those of SessionJSON.
      out = {{"id", id}, {"title", title}, {"ownerDeviceId", device}, {"createdAt", now}, {"updatedAt", now}};
      return {};
    });
    if (!r) return base::Fail(r.error());
    return out;
  }

  // Returns the session and its turns in the order they were appended. Since AppendTurn wants the
  // parent stored first, a parent comes before its children in this list.
  Result<SessionDetail> GetSession(const std::string& id) override {
    SessionDetail d;
    d.turns = json::array();
    // Two reads that belong together, so both use the one Conn: the turns are fetched only for a
    // session just found to be live.
    auto r = db_.Locked([&](Conn& c) -> Result<void> {
      auto found = c.QueryRow(std::string("select ") + kSessionCols + " from sessions where id = ? and deleted_at = 0",
                              {id}, [&](const Row& row) -> Result<void> {
                                d.session = SessionJSON(row, 0);
                                return {};
                              });
      if (!found) return base::Fail(found.error());
      if (!*found) return base::Fail(Refusal("SessionNotFound", "session not found"));
      return c.Query("select turn_json, answer_json from turns where session_id = ? order by seq", {id},
                     [&](const Row& row) -> Result<void> {
                       // With exceptions off, a broken text gives a discarded value, which is not
                       // an object either, so one check catches both. One bad turn fails the whole
                       // call instead of being left out.
                       json t = json::parse(row.Text(0), nullptr, false);
                       if (!t.is_object()) return base::Fail("stored turn of " + id + " is not a JSON object");
                       // The answer is kept in its own column and put back into the turn here. An
                       // open turn gets no answer member at all.
                       if (!row.IsNull(1)) {
                         json a = json::parse(row.Text(1), nullptr, false);
                         if (a.is_discarded()) return base::Fail("stored answer of " + id + " is not JSON");
                         t["answer"] = std::move(a);
                       }
                       d.turns.push_back(std::move(t));
                       return {};
                     });
    });
    if (!r) return base::Fail(r.error());
    return d;
  }

  // Makes device the owner. Without force, a session with an open turn stays with its owner. With
  // force it moves, and the former owner's later AnswerTurn is refused with NotOwner. *changed is
  // set before the last read, so it means something only when the call succeeds.
  Result<json> ClaimSession(const std::string& id, const std::string& device, bool force, int64_t now,
                            bool* changed) override {
    json out;
    *changed = false;
    auto r = db_.Transaction([&](Conn& c) -> Result<void> {
      auto owner = LiveOwner(c, id);
      if (!owner) return base::Fail(owner.error());
      // For the present owner the write is skipped, so updated_at does not move and *changed stays
      // false.
      if (*owner != device) {
        if (!force) {
          bool open = false;
          auto q = c.QueryRow("select 1 from turns where session_id = ? and answer_json is null", {id},
                              [&](const Row&) -> Result<void> { return {}; });
          if (!q) return base::Fail(q.error());
          open = *q;
          if (open) return base::Fail(Refusal("OpenTurn", "a turn of the session is still unanswered"));
        }
        auto w = c.Exec("update sessions set owner_device_id = ?, updated_at = max(updated_at + 1, ?) where id = ?",
                        {device, now, id});
        if (!w) return base::Fail(w.error());
        *changed = true;
      }
      // Read back and not put together here, because updated_at is worked out in SQL.
      auto q = c.QueryRow(std::string("select ") + kSessionCols + " from sessions where id = ?", {id},
                          [&](const Row& row) -> Result<void> {
                            out = SessionJSON(row, 0);
                            return {};
                          });
      if (!q) return base::Fail(q.error());
      return {};
    });
    if (!r) return base::Fail(r.error());
    return out;
  }

  // Stores a turn under its session. The text is built before the transaction starts; inside it
  // the checks go from session to owner, then turn id, then parent, and the first that fails
  // decides the refusal.
  Result<void> AppendTurn(const std::string& sessionId, const std::string& device, const json& turn,
                          int64_t now) override {
    const std::string tid = turn.value("id", "");
    std::string parent = turn.value("parentTurnId", "");
    // The turn's text without its answer, written member by member: the
    // record is never copied.
    std::string body = "{";
    for (auto it = turn.begin(); it != turn.end(); ++it) {
      if (it.key() == "answer") continue;
      // Looks at what has been written and not at the position in the loop, because the skipped
      // answer may be the first member: {"answer":{},"id":"a"} must become {"id":"a"} without a
      // leading comma.
      if (body.size() > 1) body += ',';
      // The key goes through the JSON writer too, so that quotes and control characters in it are
      // escaped.
      body += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
      body += ':';
      body += it.value().dump(-1, ' ', false, json::error_handler_t::replace);
    }
    body += '}';
    auto ans = turn.find("answer");
    return db_.Transaction([&](Conn& c) -> Result<void> {
      auto owner = LiveOwner(c, sessionId);
      if (!owner) return base::Fail(owner.error());
      if (*owner != device) return base::Fail(Refusal("NotOwner", "the session is owned by another device"));
      auto exists = c.QueryRow("select 1 from turns where session_id = ? and id = ?", {sessionId, tid},
                               [&](const Row&) -> Result<void> { return {}; });
      if (!exists) return base::Fail(exists.error());
      // Turn ids are unique within a session only, as the primary key is the pair. Asking first
      // gives the client a named refusal instead of a constraint error.
      if (*exists) return base::Fail(Refusal("TurnExists", "turn exists"));
      // "0" and an empty parent mean a turn without a parent, so there is nothing to look up.
      if (!parent.empty() && parent != "0") {
        bool open = false;
        auto p = c.QueryRow("select answer_json is null from turns where session_id = ? and id = ?",
                            {sessionId, parent}, [&](const Row& row) -> Result<void> {
                              open = row.Int(0) != 0;
                              return {};
                            });
        if (!p) return base::Fail(p.error());
        if (!*p) return base::Fail(Refusal("TurnNotFound", "parent turn not found"));
        // Since answers are written once and not taken back, this keeps the rule that an open turn
        // has no children.
        if (open) return base::Fail(Refusal("ParentOpen", "the parent turn is still unanswered"));
      }
      // A missing or null answer becomes SQL null, which is what marks the turn as open for
      // ListSessions, ClaimSession and the parent check above.
      xdb::Arg answerText = ans != turn.end() && ans->is_object()
                                ? xdb::Arg(ans->dump(-1, ' ', false, json::error_handler_t::replace))
                                : xdb::Arg(nullptr);
      // seq continues from the highest in the session: the first turn gets 0 + 1 = 1, and after 1,
      // 2, 3 comes 4. coalesce is needed because max over no rows is null. Number and insert are
      // one statement, so no other turn can take the same seq.
      auto w = c.Exec(
          "insert into turns(session_id, id, seq, parent_turn_id, turn_json, answer_json) values(?, ?, "
          "(select coalesce(max(seq), 0) + 1 from turns where session_id = ?), ?, ?, ?)",
          {sessionId, tid, sessionId, parent.empty() ? std::string("0") : parent, body, answerText});
      if (!w) return base::Fail(w.error());
      // A new turn counts as a change of the session and raises its updated_at.
      return Touch(c, sessionId, now);
    });
  }

  // Fills in the answer of an open turn. Only the owner may do so, and only once: an answer that
  // is stored is not replaced, so a client repeating a request that had worked gets AnswerExists.
  Result<void> AnswerTurn(const std::string& sessionId, const std::string& device, const std::string& turnId,
                          const json& answer, int64_t now) override {
    return db_.Transaction([&](Conn& c) -> Result<void> {
      auto owner = LiveOwner(c, sessionId);
      if (!owner) return base::Fail(owner.error());
      if (*owner != device) return base::Fail(Refusal("NotOwner", "the session is owned by another device"));
      bool answered = false;
      auto t = c.QueryRow("select answer_json is not null from turns where session_id = ? and id = ?",
                          {sessionId, turnId}, [&](const Row& row) -> Result<void> {
                            answered = row.Int(0) != 0;
                            return {};
                          });
      if (!t) return base::Fail(t.error());
      // Checked before answered, which is false for a missing turn as well.
      if (!*t) return base::Fail(Refusal("TurnNotFound", "turn not found"));
      if (answered) return base::Fail(Refusal("AnswerExists", "the turn has an answer"));
      auto w = c.Exec("update turns set answer_json = ? where session_id = ? and id = ?",
                      {answer.dump(), sessionId, turnId});
      if (!w) return base::Fail(w.error());
      return Touch(c, sessionId, now);
    });
  }

  // Does not compare the owner with any device, so a live session can be renamed from everywhere;
  // the owner is returned for the caller's event.
  Result<std::string> RenameSession(const std::string& id, const std::string& title, int64_t now) override {
    std::string owner;
    auto r = db_.Transaction([&](Conn& c) -> Result<void> {
      auto o = LiveOwner(c, id);
      if (!o) return base::Fail(o.error());
      owner = *o;
      auto w = c.Exec("update sessions set title = ? where id = ?", {title, id});
      if (!w) return base::Fail(w.error());
      return Touch(c, id, now);
    });
    if (!r) return base::Fail(r.error());
    return owner;
  }

  // Returns the ids this call really deleted. An id that is unknown, deleted before or listed
  // twice matches no live row and is skipped: for a, a, x with x unknown the result is just a.
  Result<std::vector<std::string>> DeleteSessions(const std::vector<std::string>& ids, int64_t now,
                                                  std::vector<std::string>* freedPaths) override {
    std::vector<std::string> deleted, paths;
    auto r = db_.Transaction([&](Conn& c) -> Result<void> {
      for (const auto& id : ids) {
        // The row stays as a mark, with its title emptied, so that ListSessions can report the
        // delete and CreateSession can refuse the id. Turns and attachments are removed for good.
        auto n = c.Exec("update sessions set deleted_at = ?, updated_at = max(updated_at + 1, ?), title = '' "
                        "where id = ? and deleted_at = 0",
                        {now, now, id});
        if (!n) return base::Fail(n.error());
        if (*n == 0) continue;
        deleted.push_back(id);
        auto t = c.Exec("delete from turns where session_id = ?", {id});
        if (!t) return base::Fail(t.error());
        // The paths must be read before the rows go, as nothing else here hands them to the
        // caller.
        auto q = c.Query("select path from attachments where session_id = ?", {id},
                         [&](const Row& row) -> Result<void> {
                           paths.push_back(row.Text(0));
                           return {};
                         });
        if (!q) return base::Fail(q.error());
        auto a = c.Exec("delete from attachments where session_id = ?", {id});
        if (!a) return base::Fail(a.error());
      }
      return {};
    });
    if (!r) return base::Fail(r.error());
    // Filled only after the transaction succeeded: the caller removes these files, and after a
    // failure the rows may still name them. The caller may pass null.
    if (freedPaths) *freedPaths = std::move(paths);
    return deleted;
  }

  // The columns are in the order AttachmentRecord is filled in, with sha256 before size, which
  // differs from the table. Select list and indexes must change together.
  Result<std::optional<AttachmentRecord>> GetAttachment(const std::string& id) override {
    std::optional<AttachmentRecord> a;
    auto r = db_.QueryRow(
        "select id, session_id, name, mime, sha256, size, path, created_at from attachments where id = ?", {id},
        [&](const Row& row) -> Result<void> {
          a = AttachmentRecord{row.Text(0), row.Text(1), row.Text(2), row.Text(3),
                               row.Text(4), row.Int(5),  row.Text(6), row.Int(7)};
          return {};
        });
    if (!r) return base::Fail(r.error());
    return a;
  }

  // The received columns and path are left to their defaults, so a new ticket reads as nothing
  // received. A key already in use is an error.
  Result<void> PutUpload(const UploadTicket& t) override {
    auto r = db_.Exec(
        "insert into uploads(key, attachment_id, session_id, device_id, name, mime, size, sha256, md5, "
        "expires_at) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {t.key, t.attachmentId, t.sessionId, t.deviceId, t.name, t.mime, t.size, t.sha256, t.md5, t.expiresAt});
    if (!r) return base::Fail(r.error());
    return {};
  }

  Result<std::optional<UploadTicket>> GetUpload(const std::string& key) override {
    std::optional<UploadTicket> t;
    auto r = db_.QueryRow(std::string("select ") + kTicketCols + " from uploads where key = ?", {key},
                          [&](const Row& row) -> Result<void> {
                            t = TicketOf(row);
                            return {};
                          });
    if (!r) return base::Fail(r.error());
    return t;
  }

  // Records what arrived for a ticket and returns the path it replaced, so the caller learns which
  // file the row no longer names. A repeated upload overwrites the earlier values.
  Result<std::string> SetUploadReceived(const std::string& key, int64_t size, const std::string& sha256,
                                        const std::string& md5, const std::string& path) override {
    std::string old;
    auto r = db_.Transaction([&](Conn& c) -> Result<void> {
      auto q = c.QueryRow("select path from uploads where key = ?", {key}, [&](const Row& row) -> Result<void> {
        old = row.Text(0);
        return {};
      });
      if (!q) return base::Fail(q.error());
      if (!*q) return base::Fail(Refusal("UploadNotFound", "no such upload"));
      auto w = c.Exec(
          "update uploads set received_size = ?, received_sha256 = ?, received_md5 = ?, path = ? where key = ?",
          {size, sha256, md5, path, key});
      if (!w) return base::Fail(w.error());
      return {};
    });
    if (!r) return base::Fail(r.error());
    // Recording "b" over "a" returns "a". Recording "b" over "b" returns an empty string, as does
    // a first upload, so a path still in use is not handed back as replaced.
    return old == path ? std::string() : old;
  }

  // Turns an upload into an attachment. Both statements share one transaction, so that
  // ReferencedPaths finds the file under one of the two tables and not under neither. False means
  // an attachment with this id was there already and was left as it is; the upload row is gone
  // even then.
  Result<bool> FinishUpload(const std::string& key, const AttachmentRecord& a) override {
    bool added = false;
    auto r = db_.Transaction([&](Conn& c) -> Result<void> {
      auto d = c.Exec("delete from uploads where key = ?", {key});
      if (!d) return base::Fail(d.error());
      auto n = c.Exec(
          "insert into attachments(id, session_id, name, mime, size, sha256, path, created_at) "
          "values(?, ?, ?, ?, ?, ?, ?, ?) on conflict(id) do nothing",
          {a.id, a.sessionId, a.name, a.mime, a.size, a.sha256, a.path, a.createdAt});
      if (!n) return base::Fail(n.error());
      added = *n > 0;
      return {};
    });
    if (!r) return base::Fail(r.error());
    return added;
  }

  // An empty path means that the key is unknown or that no file had been recorded; in both cases
  // there is no file to remove.
  Result<std::string> DeleteUpload(const std::string& key) override {
    std::string path;
    auto r = db_.Transaction([&](Conn& c) -> Result<void> {
      auto q = c.QueryRow("select path from uploads where key = ?", {key}, [&](const Row& row) -> Result<void> {
        path = row.Text(0);
        return {};
      });
      if (!q) return base::Fail(q.error());
      auto d = c.Exec("delete from uploads where key = ?", {key});
      if (!d) return base::Fail(d.error());
      return {};
    });
    if (!r) return base::Fail(r.error());
    return path;
  }

  // Hands over the expired tickets and deletes them together. Both statements use the same now, so
  // the rows deleted are the rows returned. Afterwards the table no longer knows their paths, and
  // the caller has to deal with the files.
  Result<std::vector<UploadTicket>> TakeExpiredUploads(int64_t now) override {
    std::vector<UploadTicket> out;
    auto r = db_.Transaction([&](Conn& c) -> Result<void> {
      auto q = c.Query(std::string("select ") + kTicketCols + " from uploads where expires_at <= ?", {now},
                       [&](const Row& row) -> Result<void> {
                         out.push_back(TicketOf(row));
                         return {};
                       });
      if (!q) return base::Fail(q.error());
      auto d = c.Exec("delete from uploads where expires_at <= ?", {now});
      if (!d) return base::Fail(d.error());
      return {};
    });
    if (!r) return base::Fail(r.error());
    return out;
  }

  // The paths that attachments and uploads name, each once, since union drops duplicates. The
  // condition belongs to the second select alone: an upload without data has an empty path, which
  // is not a file.
  Result<std::vector<std::string>> ReferencedPaths() override {
    std::vector<std::string> out;
    auto r = db_.Query("select path from attachments union select path from uploads where path != ''", {},
                       [&](const Row& row) -> Result<void> {
                         out.push_back(row.Text(0));
                         return {};
                       });
    if (!r) return base::Fail(r.error());
    return out;
  }

  Result<Stats> GetStats() override {
    Stats s;
    // Both counts are taken within one Locked call. Deleted sessions are left out, though their
    // rows are still there.
    auto r = db_.Locked([&](Conn& c) -> Result<void> {
      auto a = c.QueryRow("select count(*) from sessions where deleted_at = 0", {}, [&](const Row& row) -> Result<void> {
        s.sessions = row.Int(0);
        return {};
      });
      if (!a) return base::Fail(a.error());
      // sum over no rows is null, so coalesce turns it into 0 for an empty table.
      auto b = c.QueryRow("select count(*), coalesce(sum(size), 0) from attachments", {},
                          [&](const Row& row) -> Result<void> {
                            s.attachments = row.Int(0);
                            s.attachmentBytes = row.Int(1);
                            return {};
                          });
      if (!b) return base::Fail(b.error());
      return {};
    });
    if (!r) return base::Fail(r.error());
    return s;
  }

 private:
  xdb::Db db_;
};

}  // namespace

// An expected "no" from the storage, as opposed to a failure: it carries status 200 and a code by
// which the client can tell the cases apart. sessions.cc uses it too.
base::Error Refusal(std::string code, std::string message) {
  return base::Error::Api(200, std::move(code), std::move(message));
}

// Opens the database and makes sure the tables exist before anyone gets a Storage, so the methods
// need not check for them. A negative cache_size is in KiB: 8192 KiB are 8 MiB.
Result<std::unique_ptr<Storage>> OpenSQLite(const std::string& dbPath) {
  auto db = xdb::Open(dbPath);
  if (!db) return base::Fail(db.error());
  // A smaller page cache than the app's: the service should idle in a few
  // megabytes, and its reads are mostly one session at a time.
  if (auto c = db->Exec("pragma cache_size=-8192"); !c) return base::Fail(c.error());
  auto s = db->ExecScript(kSchema);
  if (!s) return base::Fail(base::Error::Wrap(s.error(), "create schema"));
  return std::unique_ptr<Storage>(new SQLiteStorage(std::move(*db)));
}

// Writes a copy of the database to dest, which must not exist yet. Failures up to the creation of
// dest return directly; later ones go through fail, which removes the file this call made.
Result<void> BackupSQLite(const std::string& dbPath, const std::string& dest) {
  std::error_code ec;
  // Checked before dest is created, so a wrong dbPath leaves no empty file behind.
  if (!std::filesystem::exists(dbPath, ec)) return base::Fail("no database at " + dbPath);
  // The copy holds every chat and the password hash: it is created here,
  // new (O_EXCL: never a file that exists, nor one a link points to) and
  // readable by its owner only whatever the umask; VACUUM INTO then fills
  // the empty file and keeps its mode.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    if (err == EEXIST) return base::Fail(dest + " exists already");
    return base::Fail(base::Error::Sys("create " + dest + ": " + std::strerror(err), err));
  }
  const bool privateMode = ::fchmod(fd, 0600) == 0;  // exactly 0600, whatever bits the umask took
  ::close(fd);
  // Defined only after dest was created by this call: used earlier, for instance on EEXIST, it
  // would delete somebody else's file.
  auto fail = [&](base::Error e) -> Result<void> {
    std::filesystem::remove(dest, ec);
    return base::Fail(std::move(e));
  };
  if (!privateMode) return fail(base::Error::Sys("chmod " + dest + ": " + std::strerror(errno), errno));
  auto db = xdb::Open(dbPath);
  if (!db) return fail(db.error());
  // VACUUM INTO reads one snapshot of the database (other writers go on) and
  // writes a compact copy; the service may keep running meanwhile.
  auto r = db->Exec("vacuum into ?", {dest});
  if (!r) return fail(base::Error::Wrap(r.error(), "backup"));
  return {};
}

}  // namespace syncsvr
