// The session list's facts and the turns left open, read from indexes only.
//
// Every answer row belongs to a turn (its key is the turn's id, kept by the
// foreign key), so the turns left open number the turns less the answers;
// both counts come from the pages of an index without reading its entries,
// so when they are equal, as they are whenever nothing is being answered,
// nothing more is read. Otherwise which turns have no answer is found by
// merging the id index of turns with the turn-id index of answers (SQLite
// merges a compound select that is ordered by its one column); probing the
// answers for every turn costs several times more with 100,000 turns. The
// merge starts with the newest ids only: a turn is open while it is being
// answered or after an exit cut its answer off, so the open turns are
// nearly always the newest ones (ids grow with time). The window of newest
// ids grows until it holds as many open turns as the counts say there are,
// so an old open turn (pulled from another device) is still found, at the
// cost of a longer merge. The session rows then carry their fragment fact
// and, for synced sessions only, their pending fact: a probe per turn into
// the index of answers not yet synced, which is small when the sessions are
// synced (the planner, left alone, reads every answer row instead).
#include <set>
#include <string>

#include "core/chatsvr/store/store.h"

namespace store {

const char* Store::OpenTurnCountSQL() {
  return "select (select count(*) from turns) - (select count(*) from answers)";
}

const char* Store::OpenTurnIDsSQL() {
  return "select id from turns except select turn_id from answers order by 1";
}

const char* Store::OpenTurnIDsFromSQL() {
  return "select id from turns where id>=?1 except select turn_id from answers where turn_id>=?1 "
         "order by 1";
}

const char* Store::NewestTurnIDSQL() {
  return "select id from turns order by id desc limit 1 offset ?";
}

const char* Store::TurnSessionSQL() {
  return "select t.session_id, s.owner_device_id, s.sync_state\n"
         "from turns t join sessions s on s.id=t.session_id where t.id=?";
}

const char* Store::SessionRowsSQL() {
  return "select s.id,s.title,s.owner_device_id,s.sync_state,s.server_id,s.created_at,"
         "s.updated_at,\n"
         " case when s.sync_state='synced' then exists(select 1 from turns t\n"
         "  join answers a indexed by answers_unsynced on a.turn_id=t.id\n"
         "  where t.session_id=s.id and a.sync_state<>'synced') else 0 end,\n"
         " exists(select 1 from local_output l where l.session_id=s.id)\n"
         "from sessions s order by s.updated_at desc";
}

namespace {

// The newest turn ids merged first; the window grows fourfold while it holds
// fewer open turns than there are.
constexpr int64_t kOpenTurnWindow = 256;

base::Result<std::vector<Store::OpenTurn>> ReadOpenTurns(xdb::Conn& c) {
  std::vector<Store::OpenTurn> out;
  int64_t open = 0;
  auto counted = c.QueryRow(Store::OpenTurnCountSQL(), {},
                            [&](const xdb::Row& row) -> base::Result<void> {
                              open = row.Int(0);
                              return {};
                            });
  if (!counted) return base::Fail(counted.error());
  if (open <= 0) return out;
  auto collect = [&](const xdb::Row& row) -> base::Result<void> {
    out.push_back({.TurnID = row.Text(0)});
    return {};
  };
  for (int64_t window = kOpenTurnWindow;; window *= 4) {
    // The window-th newest turn id; none when there are fewer turns, and
    // then the whole table is merged.
    auto edge = c.QueryText(Store::NewestTurnIDSQL(), {window - 1});
    if (!edge) return base::Fail(edge.error());
    const std::string from = edge->value_or("");
    out.clear();
    auto ids = from.empty() ? c.Query(Store::OpenTurnIDsSQL(), {}, collect)
                            : c.Query(Store::OpenTurnIDsFromSQL(), {from}, collect);
    if (!ids) return base::Fail(ids.error());
    if (from.empty() || static_cast<int64_t>(out.size()) >= open) break;
  }
  for (Store::OpenTurn& t : out) {
    auto found = c.QueryRow(Store::TurnSessionSQL(), {t.TurnID},
                            [&](const xdb::Row& row) -> base::Result<void> {
                              t.SessionID = row.Text(0);
                              t.OwnerID = row.Text(1);
                              t.SessionSyncState = row.Text(2);
                              return {};
                            });
    if (!found) return base::Fail(found.error());
  }
  return out;
}

}  // namespace

base::Result<std::vector<Store::OpenTurn>> Store::OpenTurns() {
  std::vector<OpenTurn> out;
  auto r = db_.Locked([&](xdb::Conn& c) -> base::Result<void> {
    auto open = ReadOpenTurns(c);
    if (!open) return base::Fail(open.error());
    out = std::move(*open);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return out;
}

base::Result<void> Store::EachSessionSummary(
    const std::function<base::Result<void>(const SessionSummaryRow&)>& fn) {
  // Both reads under one lock: no write of this process comes in between.
  return db_.Locked([&](xdb::Conn& c) -> base::Result<void> {
    auto open = ReadOpenTurns(c);
    if (!open) return base::Fail(open.error());
    std::set<std::string, std::less<>> withOpen;
    for (const OpenTurn& t : *open) withOpen.insert(t.SessionID);
    SessionSummaryRow s;
    return c.Query(SessionRowsSQL(), {}, [&](const xdb::Row& row) -> base::Result<void> {
      s.ID = row.TextView(0);
      s.Title = row.TextView(1);
      s.OwnerID = row.TextView(2);
      s.SyncState = row.TextView(3);
      s.ServerID = row.TextView(4);
      s.CreatedAt = row.Int(5);
      s.UpdatedAt = row.Int(6);
      s.HasPending = row.Int(7) != 0;
      s.HasFragment = row.Int(8) != 0;
      s.HasOpenTurn = !withOpen.empty() && withOpen.contains(s.ID);
      return fn(s);
    });
  });
}

base::Result<std::vector<Store::SessionSummary>> Store::SessionSummaries() {
  std::vector<SessionSummary> out;
  auto r = EachSessionSummary([&](const SessionSummaryRow& row) -> base::Result<void> {
    SessionSummary s;
    s.Session.ID = row.ID;
    s.Session.Title = row.Title;
    s.Session.OwnerID = row.OwnerID;
    s.Session.SyncState = row.SyncState;
    s.Session.ServerID = row.ServerID;
    s.Session.CreatedAt = row.CreatedAt;
    s.Session.UpdatedAt = row.UpdatedAt;
    s.HasOpenTurn = row.HasOpenTurn;
    s.HasPending = row.HasPending;
    s.HasFragment = row.HasFragment;
    out.push_back(std::move(s));
    return {};
  });
  if (!r) return base::Fail(r.error());
  return out;
}

}  // namespace store
