// Writes of the replication with the sync service that must decide and
// write in one step: the answer's sync state taken from its session, a pull
// applied whole (or not at all when a delete of the session is pending), a
// record removed only while it still holds what was sent.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/chatsvr/store/pending_records.h"
#include "core/chatsvr/store/statements.h"
#include "core/chatsvr/store/store.h"
#include "core/model/id.h"

namespace store {
namespace {

// The answer's sync state is that of its session at the moment of writing:
// a push that marks the session synced either ran before (the answer is
// "pending" and gets pushed) or after (the push sends it with its turn).
constexpr std::string_view kPutAnswerBySession =
    "insert into answers(turn_id,a_json,sync_state,created_at)\n"
    "select t.id, ?, case when s.sync_state='synced' then 'pending' else 'local' end, ?\n"
    "from turns t join sessions s on s.id=t.session_id where t.id=?\n"
    "on conflict(turn_id) do update set a_json=excluded.a_json, sync_state=excluded.sync_state";

// Reads on the connection of the running transaction, since the Store's own KV would wait for the
// connection that transaction holds. A missing key gives "".
base::Result<std::string> KVIn(xdb::Conn& c, std::string_view key) {
  auto v = c.QueryText("select v from kv where k=?", {key});
  if (!v) return base::Fail(v.error());
  return v->value_or("");
}

}  // namespace

// Stores the answer and returns the sync state it was given: "pending" when the session is synced,
// otherwise "local". Writing over an existing answer replaces its text and state but keeps its
// first created_at.
base::Result<std::string> Store::PutAnswerBySession(std::string_view turnID,
                                                    const model::Answer& a) {
  std::string state;
  auto tx = db_.Transaction([&](xdb::Conn& c) -> base::Result<void> {
    auto n = c.Exec(kPutAnswerBySession, {model::Encode(a), a.CreatedAt, turnID});
    if (!n) return base::Fail(n.error());
    // The insert takes its row from the turn joined with its session, so no row means that one of
    // them is missing.
    if (*n == 0) return base::Fail(base::Error::Api(404, "TURN_NOT_FOUND", "turn not found"));
    // Read back inside the same transaction, so no other write can change the state between
    // storing and reporting it.
    auto r = c.QueryText("select sync_state from answers where turn_id=?", {turnID});
    if (!r) return base::Fail(r.error());
    state = r->value_or("");
    return {};
  });
  if (!tx) return base::Fail(tx.error());
  return state;
}

// Maps turn ids to sync states. Turns without an answer are left out, and an unknown session gives
// an empty map.
base::Result<std::map<std::string, std::string>> Store::AnswerStates(std::string_view sessionID) {
  std::map<std::string, std::string> out;
  auto r = db_.Query(
      "select a.turn_id, a.sync_state from answers a join turns t on t.id=a.turn_id "
      "where t.session_id=?",
      {sessionID}, [&](const xdb::Row& row) -> base::Result<void> {
        out[row.Text(0)] = row.Text(1);
        return {};
      });
  if (!r) return base::Fail(r.error());
  return out;
}

// Compares and deletes in one statement. If title "A" was sent and a rename stored "B" meanwhile,
// deleting with "A" matches nothing, returns false and leaves "B" waiting.
base::Result<bool> Store::DeleteKVIf(std::string_view key, std::string_view value) {
  auto n = db_.Exec("delete from kv where k=? and v=?", {key, value});
  if (!n) return base::Fail(n.error());
  return *n > 0;
}

// Merges a pulled session in three steps inside one transaction: refuse if a delete is waiting,
// create or update the session row, then merge the turns and answers. The changed flag is set only
// next to a write, so pulling the same content again reports no change.
base::Result<Store::PullResult> Store::ApplyPull(const Pull& p) {
  PullResult out;
  const model::Session& rs = p.Session;
  const std::string& id = rs.ID;
  auto tx = db_.Transaction([&](xdb::Conn& c) -> base::Result<void> {
    out = PullResult{};
    auto del = KVIn(c, pending::DeleteKey(id));
    if (!del) return base::Fail(del.error());
    auto batch = KVIn(c, pending::kBatchKey);
    if (!batch) return base::Fail(batch.error());
    // The delete may be recorded for this session alone or in the batch of a delete-all, so both
    // are checked. Refusal is a flag on a successful result, and it comes before anything is
    // written.
    if (!del->empty() || pending::BatchNames(*batch, id)) {
      out.refused = true;
      return {};
    }
    // Asks whether the row exists, not what it holds: a waiting rename to an empty title counts
    // too, and KVIn could not tell it from no rename.
    auto pendingTitle = c.QueryRow("select 1 from kv where k=?", {pending::TitleKey(id)},
                                   [](const xdb::Row&) -> base::Result<void> { return {}; });
    if (!pendingTitle) return base::Fail(pendingTitle.error());

    std::optional<model::Session> local;
    auto found = c.QueryRow(
        "select id,title,owner_device_id,sync_state,server_id,created_at,updated_at from sessions "
        "where id=?",
        {id}, [&](const xdb::Row& row) -> base::Result<void> {
          local = ScanSession(row);
          return {};
        });
    if (!found) return base::Fail(found.error());
    const int64_t now = model::NowMS();
    if (!local) {
      model::Session s;
      s.ID = id;
      // A waiting rename keeps the service's title out even when the session is new here; the row
      // then starts with an empty title.
      s.Title = *pendingTitle ? "" : rs.Title;
      s.OwnerID = rs.OwnerID;
      s.SyncState = "synced";
      s.ServerID = p.ServerID;
      s.CreatedAt = now;
      s.UpdatedAt = now;
      auto r = c.Exec(sql::kInsertSession,
                      {s.ID, s.Title, s.OwnerID, s.SyncState, s.ServerID, s.CreatedAt, s.UpdatedAt});
      if (!r) return base::Fail(sql::InsertSessionError(r.error()));
      out.created = out.changed = true;
    } else {
      // Taken from the row as read before the update below, so the caller can compare the old
      // owner with the new one.
      out.previousOwner = local->OwnerID;
      // An empty owner in the pull says nothing about ownership and leaves the stored one.
      if (!rs.OwnerID.empty() && rs.OwnerID != local->OwnerID) {
        auto r = c.Exec("update sessions set owner_device_id=?, updated_at=? where id=?",
                        {rs.OwnerID, now, id});
        if (!r) return base::Fail(r.error());
        out.changed = true;
      }
      // An unsynced session becomes synced only if the pull names no owner or names this device.
      // With device "D1" and a pulled owner "D2" the state stays as it was; an empty DeviceID
      // rules the step out altogether.
      if (local->SyncState != "synced" && !p.DeviceID.empty() &&
          (rs.OwnerID.empty() || rs.OwnerID == p.DeviceID)) {
        auto r = c.Exec("update sessions set sync_state='synced', server_id=? where id=?",
                        {p.ServerID, id});
        if (!r) return base::Fail(r.error());
        out.changed = true;
      }
      // The service's title wins, an empty one too, unless a rename made
      // here waits for its push.
      if (!*pendingTitle && rs.Title != local->Title) {
        auto r = c.Exec("update sessions set title=?, updated_at=? where id=?", {rs.Title, now, id});
        if (!r) return base::Fail(r.error());
        out.changed = true;
      }
    }

    // A turn as stored before the merge. Both optionals are empty when the left join finds no
    // answer, which differs from an answer with empty text.
    struct Have {
      std::string q;
      std::optional<std::string> a, state;
    };
    std::map<std::string, Have> have;
    auto rows = c.Query(
        "select t.id, t.q_json, a.a_json, a.sync_state\n"
        "from turns t left join answers a on a.turn_id=t.id where t.session_id=?",
        {id}, [&](const xdb::Row& row) -> base::Result<void> {
          have[row.Text(0)] = {row.Text(1), row.NullableText(2), row.NullableText(3)};
          return {};
        });
    if (!rows) return base::Fail(rows.error());

    for (const model::Turn& t : p.Turns) {
      const std::string q = model::Encode(t.Q);
      auto it = have.find(t.ID);
      // Questions are compared in encoded form, so an unchanged one causes no write.
      if (it == have.end() || it->second.q != q) {
        // The turn is filed under the pulled session's id, whatever its own SessionID says.
        auto r = c.Exec(sql::kUpsertTurn, {t.ID, id, t.ParentTurnID, q, t.CreatedAt});
        if (!r) return base::Fail(r.error());
        out.changed = true;
      }
      if (!t.Answer) continue;
      // A pull never replaces an answer that is not yet on the service. A
      // turn whose output was kept locally keeps it beside the service's
      // answer, so every device shows the same shared history.
      const Have* h = it == have.end() ? nullptr : &it->second;
      // A stored answer in "local" or "pending" is kept and the pulled one skipped; a turn with no
      // stored answer goes on to the write.
      if (h && h->state && *h->state != "synced") continue;
      const std::string a = model::Encode(*t.Answer);
      // An identical answer is not rewritten and its turn does not appear in answersWritten.
      if (h && h->a && *h->a == a) continue;
      auto r = c.Exec(sql::kPutAnswer, {t.ID, a, "synced", t.Answer->CreatedAt});
      if (!r) return base::Fail(r.error());
      out.changed = true;
      out.answersWritten.push_back(t.ID);
    }
    return {};
  });
  if (!tx) return base::Fail(tx.error());
  return out;
}

// Detaches a session from the service: it becomes local, belongs to the given device and loses its
// server id. Its answers become "local" whatever state they were in, in the same transaction, so
// the session and its answers never disagree.
base::Result<void> Store::KeepAsLocalSession(std::string_view id, std::string_view deviceID) {
  return db_.Transaction([&](xdb::Conn& c) -> base::Result<void> {
    auto s = c.Exec("update sessions set sync_state='local', owner_device_id=?, server_id='' where id=?",
                    {deviceID, id});
    if (!s) return base::Fail(s.error());
    auto a = c.Exec(
        "update answers set sync_state='local' where turn_id in (select id from turns where session_id=?)",
        {id});
    if (!a) return base::Fail(a.error());
    // The waiting title and create records concern the service, which this session no longer
    // belongs to. Delete records are not touched.
    for (const std::string& key : {pending::TitleKey(id), pending::CreateKey(id)}) {
      auto k = c.Exec("delete from kv where k=?", {key});
      if (!k) return base::Fail(k.error());
    }
    return {};
  });
}

// Sets this device's output aside in local_output and gives the answer's place to the other
// version. One transaction covers both, so a failure cannot remove the answer without having kept
// the blocks.
base::Result<void> Store::KeepAsLocalOutput(std::string_view turnID, std::string_view sessionID,
                                            const std::vector<model::Block>& blocks,
                                            const std::optional<model::Answer>& theirs) {
  return db_.Transaction([&](xdb::Conn& c) -> base::Result<void> {
    // For a turn that already has a kept output, the blocks and reason are replaced while
    // session_id and created_at stay those of the first.
    auto lo = c.Exec(
        "insert into local_output(turn_id,session_id,blocks_json,reason,created_at) values(?,?,?,?,?) "
        "on conflict(turn_id) do update set blocks_json=excluded.blocks_json, reason=excluded.reason",
        {turnID, sessionID, model::Encode(blocks), "preempted", model::NowMS()});
    if (!lo) return base::Fail(lo.error());
    // Without another answer the row is deleted, which leaves the turn unanswered.
    auto a = theirs ? c.Exec(sql::kPutAnswer, {turnID, model::Encode(*theirs), kAnswerSynced, theirs->CreatedAt})
                    : c.Exec("delete from answers where turn_id=?", {turnID});
    if (!a) return base::Fail(a.error());
    return {};
  });
}

// Keeps two competing answers by giving ours a turn of its own. If T1 has our answer A and their
// answer B, the fork ends with A as "pending" and T1 with B as "synced".
base::Result<void> Store::ForkAnswer(const model::Turn& t, const model::Turn& fork,
                                     const model::Answer& ours, const model::Answer& theirs) {
  return db_.Transaction([&](xdb::Conn& c) -> base::Result<void> {
    // The fork takes its session from t, not from its own SessionID.
    auto ins = c.Exec(sql::kUpsertTurn,
                      {fork.ID, t.SessionID, fork.ParentTurnID, model::Encode(fork.Q), fork.CreatedAt});
    if (!ins) return base::Fail(ins.error());
    auto mine = c.Exec(sql::kPutAnswer, {fork.ID, model::Encode(ours), kAnswerPending, ours.CreatedAt});
    if (!mine) return base::Fail(mine.error());
    auto their = c.Exec(sql::kPutAnswer, {t.ID, model::Encode(theirs), kAnswerSynced, theirs.CreatedAt});
    if (!their) return base::Fail(their.error());
    // Shown instead of t when t is shown and nothing was asked under it.
    auto sel = c.Exec(
        "update selections set child_turn_id=? where session_id=? and parent_turn_id=? and "
        "child_turn_id=? and not exists(select 1 from turns where parent_turn_id=?)",
        {fork.ID, t.SessionID, fork.ParentTurnID, t.ID, t.ID});
    // Only a failed statement rolls the fork back. Updating no row is a normal outcome: another
    // turn is selected, or t already has turns under it and stays selected.
    if (!sel) return base::Fail(sel.error());
    return {};
  });
}

}  // namespace store
