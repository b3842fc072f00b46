// Operations on the turns, answers, selections and local_output tables.
#include <string>

#include "core/chatsvr/store/statements.h"
#include "core/chatsvr/store/store.h"
#include "core/model/id.h"

namespace store {
namespace {

// Builds a turn from id, session_id, parent_turn_id, q_json, created_at,
// a_json (null without an answer). Decode errors are returned unchanged.
base::Result<model::Turn> ScanTurn(const xdb::Row& row, bool* qFailed) {
  model::Turn t;
  t.ID = row.Text(0);
  t.SessionID = row.Text(1);
  t.ParentTurnID = row.Text(2);
  t.CreatedAt = row.Int(4);
  auto q = model::Decode<model::Q>(row.Text(3));
  // Only ever set to true, so the caller must pass in false. It tells the caller which of the two
  // JSON columns the returned error came from.
  if (!q) {
    *qFailed = true;
    return base::Fail(q.error());
  }
  t.Q = std::move(*q);
  // The left join of the callers gives null here for a turn without an answer row, and t.Answer
  // then stays unset. Answer text that is present but does not decode fails the whole turn.
  if (auto aJSON = row.NullableText(5)) {
    auto a = model::Decode<model::Answer>(*aJSON);
    if (!a) return base::Fail(a.error());
    t.Answer = std::move(*a);
  }
  return t;
}

// Stored local output; a list that does not decode reads as empty.
std::vector<model::Block> DecodeBlocks(const std::string& text) {
  auto blocks = model::Decode<std::vector<model::Block>>(text);
  // LocalOutput and LocalOutputs both depend on this never failing, so one damaged row cannot
  // block the others.
  if (!blocks) return {};
  return std::move(*blocks);
}

}  // namespace

// Unlike AddTurn, this touches neither the selection nor the attachments of the question.
base::Result<void> Store::UpsertTurn(const model::Turn& t) {
  return exec(sql::kUpsertTurn,
      {t.ID, t.SessionID, t.ParentTurnID, model::Encode(t.Q), t.CreatedAt});
}

// A plain insert, not the upsert of UpsertTurn: an id that is already stored fails, and the error
// rolls back the whole transaction.
base::Result<void> Store::AddTurn(const model::Turn& t) {
  return db_.Transaction([&](xdb::Conn& c) -> base::Result<void> {
    auto ins = c.Exec(
        "insert into turns(id,session_id,parent_turn_id,q_json,created_at) values(?,?,?,?,?)",
        {t.ID, t.SessionID, t.ParentTurnID, model::Encode(t.Q), t.CreatedAt});
    if (!ins) return base::Fail(ins.error());
    // The same statement as SetSelection, run on the transaction's own connection. A second turn
    // added under the same parent thereby becomes the one shown.
    auto sel = c.Exec(sql::kSetSelection, {t.SessionID, t.ParentTurnID, t.ID});
    if (!sel) return base::Fail(sel.error());
    // An attachment uploaded without a session belongs to the session of
    // the first question that carries it, so nothing takes it as unclaimed.
    for (const model::Attachment& a : t.Q.Attachments) {
      // The test for an empty session_id keeps an existing owner: an attachment of session A named
      // in a question of session B stays with A. Matching no row is no error, so an id without a
      // record passes too.
      auto own = c.Exec("update attachments set session_id=? where id=? and session_id=''",
                        {t.SessionID, a.ID});
      if (!own) return base::Fail(own.error());
    }
    return {};
  });
}

// The left join keeps turns that have no answer yet. One turn that does not decode fails the whole
// list; TurnRows reads the same turns without decoding. The id breaks ties between equal
// created_at values, so the order is stable.
base::Result<std::vector<model::Turn>> Store::Turns(std::string_view sessionID) {
  std::vector<model::Turn> out;
  auto r = db_.Query(
      "select t.id, t.session_id, t.parent_turn_id, t.q_json, t.created_at, a.a_json, "
      "a.sync_state\n"
      "from turns t left join answers a on a.turn_id=t.id\n"
      "where t.session_id=? order by t.created_at asc, t.id asc",
      {sessionID}, [&](const xdb::Row& row) -> base::Result<void> {
        bool qFailed = false;
        auto t = ScanTurn(row, &qFailed);
        if (!t) {
          // Names the damaged part and its turn: a bad question in turn t1 adds "decode q t1", a
          // bad answer "decode answer t1".
          return base::Fail(base::Error::Wrap(
              t.error(), (qFailed ? "decode q " : "decode answer ") + row.Text(0)));
        }
        out.push_back(std::move(*t));
        return {};
      });
  if (!r) return base::Fail(r.error());
  return out;
}

base::Result<std::vector<Store::TurnRow>> Store::TurnRows(std::string_view sessionID) {
  std::vector<TurnRow> out;
  auto r = db_.Query(
      "select t.id, t.parent_turn_id, t.created_at, t.q_json, a.a_json\n"
      "from turns t left join answers a on a.turn_id=t.id\n"
      "where t.session_id=? order by t.created_at asc, t.id asc",
      {sessionID}, [&](const xdb::Row& row) -> base::Result<void> {
        // Filled by position, so the select list must keep the field order of TurnRow, which
        // differs from the column order ScanTurn expects. NullableText keeps a missing answer
        // apart from an empty text.
        out.push_back({row.Text(0), row.Text(1), row.Int(2), row.Text(3), row.NullableText(4)});
        return {};
      });
  if (!r) return base::Fail(r.error());
  return out;
}

base::Result<model::Turn> Store::Turn(std::string_view turnID) {
  std::optional<base::Result<model::Turn>> got;
  auto found = db_.QueryRow(
      "select t.id,t.session_id,t.parent_turn_id,t.q_json,t.created_at,a.a_json\n"
      "from turns t left join answers a on a.turn_id=t.id where t.id=?",
      {turnID}, [&](const xdb::Row& row) -> base::Result<void> {
        bool qFailed = false;
        // A decode error is kept in got instead of failing the callback, so it reaches the caller
        // without the turn id that Turns adds.
        got = ScanTurn(row, &qFailed);
        return {};
      });
  if (!found) return base::Fail(found.error());
  // Without a row the callback never ran and got is empty, so this check must come before got is
  // dereferenced.
  if (!*found) return base::Fail(base::Error::Api(404, "TURN_NOT_FOUND", "turn not found"));
  return std::move(*got);
}

// The caller chooses the sync state here; PutAnswerBySession derives it from the session.
base::Result<void> Store::PutAnswer(std::string_view turnID, std::string_view syncState,
                                    const model::Answer& a) {
  return exec(sql::kPutAnswer,
      {turnID, model::Encode(a), syncState, a.CreatedAt});
}

// Any state but "synced" counts, "local" included: answers in states "synced" and "local" give
// true. Turns without an answer do not count, and an unknown session gives false. The exists query
// returns a row in every case, so only the error needs checking.
base::Result<bool> Store::HasPending(std::string_view sessionID) {
  bool pending = false;
  auto r = db_.QueryRow(
      "select exists(select 1 from answers a join turns t on t.id=a.turn_id\n"
      "where t.session_id=? and a.sync_state<>'synced')",
      {sessionID}, [&](const xdb::Row& row) -> base::Result<void> {
        pending = row.Int(0) != 0;
        return {};
      });
  if (!r) return base::Fail(r.error());
  return pending;
}

base::Result<std::optional<std::string>> Store::AnswerState(std::string_view turnID) {
  return db_.QueryText("select sync_state from answers where turn_id=?", {turnID});
}

// A turn without an answer is no error: the update matches nothing and exec drops the count.
base::Result<void> Store::SetAnswerSync(std::string_view turnID, std::string_view syncState) {
  return exec("update answers set sync_state=? where turn_id=?", {syncState, turnID});
}

base::Result<void> Store::SetSelection(std::string_view sessionID, std::string_view parentTurnID,
                                       std::string_view childTurnID) {
  return exec(sql::kSetSelection,
      {sessionID, parentTurnID, childTurnID});
}

base::Result<std::map<std::string, std::string>> Store::Selections(std::string_view sessionID) {
  std::map<std::string, std::string> out;
  auto r = db_.Query("select parent_turn_id, child_turn_id from selections where session_id=?",
                     {sessionID}, [&](const xdb::Row& row) -> base::Result<void> {
                       out[row.Text(0)] = row.Text(1);
                       return {};
                     });
  if (!r) return base::Fail(r.error());
  return out;
}

base::Result<void> Store::PutLocalOutput(std::string_view turnID, std::string_view sessionID,
                                         const std::vector<model::Block>& blocks,
                                         std::string_view reason) {
  // A second write for the same turn replaces blocks and reason only; session_id and created_at
  // stay those of the first write.
  return exec(
      "insert into local_output(turn_id,session_id,blocks_json,reason,created_at) "
      "values(?,?,?,?,?) "
      "on conflict(turn_id) do update set blocks_json=excluded.blocks_json, reason=excluded.reason",
      {turnID, sessionID, model::Encode(blocks), reason, model::NowMS()});
}

LocalOutputResult Store::LocalOutput(std::string_view turnID) {
  LocalOutputResult out;
  std::string blocksJSON;
  auto r = db_.QueryRow("select blocks_json, reason from local_output where turn_id=?", {turnID},
                        [&](const xdb::Row& row) -> base::Result<void> {
                          blocksJSON = row.Text(0);
                          out.reason = row.Text(1);
                          return {};
                        });
  // Returns a fresh result, so a failed query and a missing row look the same to the caller.
  if (!r || !*r) return {};
  // A damaged row must not keep the session from opening.
  out.blocks = DecodeBlocks(blocksJSON);
  // Set even when the blocks did not decode: the row exists and its reason is still usable.
  out.found = true;
  return out;
}

base::Result<std::map<std::string, std::vector<model::Block>>> Store::LocalOutputs(
    std::string_view sessionID) {
  std::map<std::string, std::vector<model::Block>> out;
  auto r = db_.Query("select turn_id, blocks_json from local_output where session_id=?",
                     {sessionID}, [&](const xdb::Row& row) -> base::Result<void> {
                       // A damaged list keeps its turn id as a key with no blocks, so the map is
                       // non-empty whenever the session has a row, in line with HasFragment, which
                       // tests only that a row exists.
                       out[row.Text(0)] = DecodeBlocks(row.Text(1));
                       return {};
                     });
  if (!r) return base::Fail(r.error());
  return out;
}

}  // namespace store
