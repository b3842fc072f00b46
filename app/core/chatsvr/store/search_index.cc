// The search index: every session title and every turn (question,
// attachment names, answer and local output text, thinking) in an FTS5
// index over the table search_docs, which triggers on sessions, turns,
// answers and local_output keep in the same transaction as the row they
// copy, so the index is never stale after a kill and every writer (send,
// answer, rename, import, pull, delete, a session dropped by sync) keeps it
// without knowing of it. Triggers on search_docs keep the FTS5 index.
//
// A database from before the index gets it filled in the background:
// IndexOlderRows copies what the triggers never saw, a batch at a time,
// from the cursors "search_backfill_sessions" / "search_backfill_turns"
// (rowids; removed when done). A row written meanwhile is indexed by its
// trigger; the fill skips what is there.
//
// The connection must have the tokenizer "tessiv" (search::RegisterTokenizer,
// done by OpenStore): a writer without it fails on these triggers.
#include <string>

#include "core/chatsvr/store/store.h"

namespace store {
namespace {

// The texts the index holds, as SQL over the stored JSON (a value that is
// not JSON gives ""): Q(x) a question's text, NAMES(x) its attachment
// names, ANSWER(k) the text blocks of turn k's answer and local output,
// THINKING(k) its thinking blocks.
constexpr std::string_view kSchema = R"(
create table if not exists search_docs (
  id integer primary key,
  session_id text not null,
  turn_id text not null,
  created_at integer not null,
  title text not null default '',
  question text not null default '',
  attachment text not null default '',
  answer text not null default '',
  thinking text not null default ''
);
create unique index if not exists search_docs_key on search_docs(turn_id, session_id);
create index if not exists search_docs_session on search_docs(session_id);
create virtual table if not exists search_fts using fts5(
  title, question, attachment, answer, thinking,
  content='search_docs', content_rowid='id', tokenize='tessiv');
create trigger if not exists search_docs_ai after insert on search_docs begin
  insert into search_fts(rowid, title, question, attachment, answer, thinking)
  values (new.id, new.title, new.question, new.attachment, new.answer, new.thinking);
end;
create trigger if not exists search_docs_ad after delete on search_docs begin
  insert into search_fts(search_fts, rowid, title, question, attachment, answer, thinking)
  values ('delete', old.id, old.title, old.question, old.attachment, old.answer, old.thinking);
end;
create trigger if not exists search_docs_au after update on search_docs begin
  insert into search_fts(search_fts, rowid, title, question, attachment, answer, thinking)
  values ('delete', old.id, old.title, old.question, old.attachment, old.answer, old.thinking);
  insert into search_fts(rowid, title, question, attachment, answer, thinking)
  values (new.id, new.title, new.question, new.attachment, new.answer, new.thinking);
end;
create trigger if not exists search_sessions_ai after insert on sessions begin
  insert into search_docs(session_id, turn_id, created_at, title)
  values (new.id, '', new.created_at, new.title)
  on conflict(turn_id, session_id) do update set title = excluded.title;
end;
create trigger if not exists search_sessions_au after update of title on sessions begin
  update search_docs set title = new.title where turn_id = '' and session_id = new.id;
end;
create trigger if not exists search_sessions_ad after delete on sessions begin
  delete from search_docs where session_id = old.id;
end;
create trigger if not exists search_turns_ai after insert on turns begin
  insert into search_docs(session_id, turn_id, created_at, question, attachment, answer, thinking)
  values (new.session_id, new.id, new.created_at, QTEXT(new.q_json), QNAMES(new.q_json),
          ANSWER(new.id), THINKING(new.id))
  on conflict(turn_id, session_id) do nothing;
end;
create trigger if not exists search_turns_au after update of q_json, session_id on turns begin
  update search_docs set session_id = new.session_id, question = QTEXT(new.q_json),
    attachment = QNAMES(new.q_json) where turn_id = old.id;
end;
create trigger if not exists search_turns_ad after delete on turns begin
  delete from search_docs where turn_id = old.id;
end;
create trigger if not exists search_answers_ai after insert on answers begin
  update search_docs set answer = ANSWER(new.turn_id), thinking = THINKING(new.turn_id)
  where turn_id = new.turn_id;
end;
create trigger if not exists search_answers_au after update of a_json on answers begin
  update search_docs set answer = ANSWER(new.turn_id), thinking = THINKING(new.turn_id)
  where turn_id = new.turn_id;
end;
create trigger if not exists search_answers_ad after delete on answers begin
  update search_docs set answer = ANSWER(old.turn_id), thinking = THINKING(old.turn_id)
  where turn_id = old.turn_id;
end;
create trigger if not exists search_output_ai after insert on local_output begin
  update search_docs set answer = ANSWER(new.turn_id) where turn_id = new.turn_id;
end;
create trigger if not exists search_output_au after update of blocks_json on local_output begin
  update search_docs set answer = ANSWER(new.turn_id) where turn_id = new.turn_id;
end;
create trigger if not exists search_output_ad after delete on local_output begin
  update search_docs set answer = ANSWER(old.turn_id) where turn_id = old.turn_id;
end;
)";

// The terms the index was made with: a change of the tokenizer's output
// makes a new version, and an index of another version is built again.
constexpr std::string_view kSearchIndexVersion = "2";

std::string JSONOr(const std::string& x) {
  return "(case when json_valid(" + x + ") then " + x + " else '{}' end)";
}

std::string Blocks(const std::string& table, const std::string& col, const std::string& key,
                   const std::string& path, const std::string& type, const std::string& field) {
  return "(select group_concat(json_extract(b.value, '$." + field + "'), char(10)) from " + table +
         " x, json_each(" + JSONOr("x." + col) + ", '" + path + "') b where x.turn_id = " + key +
         " and json_extract(b.value, '$.type') = '" + type + "')";
}

std::string Expand(const std::string& name, const std::string& arg) {
  if (name == "QTEXT") return "coalesce(json_extract(" + JSONOr(arg) + ", '$.text'), '')";
  if (name == "QNAMES") {
    return "coalesce((select group_concat(json_extract(value, '$.name'), ' ') from json_each(" +
           JSONOr(arg) + ", '$.attachments')), '')";
  }
  if (name == "ANSWER") {
    return "trim(coalesce(" + Blocks("answers", "a_json", arg, "$.blocks", "text", "text") +
           ", '') || char(10) || coalesce(" +
           Blocks("local_output", "blocks_json", arg, "$", "text", "text") + ", ''), char(10))";
  }
  return "coalesce(" + Blocks("answers", "a_json", arg, "$.blocks", "thinking", "thinking") + ", '')";
}

// The schema with every QTEXT(...), QNAMES(...), ANSWER(...), THINKING(...)
// written out. An argument names its table ("turns.id", "new.id"): inside
// the expansions an unqualified "id" would be json_each's own column.
std::string Expanded(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t best = std::string_view::npos;
    std::string name;
    for (const char* n : {"QTEXT(", "QNAMES(", "ANSWER(", "THINKING("}) {
      size_t at = text.find(n, i);
      if (at < best) {
        best = at;
        name = std::string(n, std::char_traits<char>::length(n) - 1);
      }
    }
    if (best == std::string_view::npos) break;
    size_t open = best + name.size() + 1;
    size_t close = text.find(')', open);
    out.append(text.substr(i, best - i));
    out += Expand(name, std::string(text.substr(open, close - open)));
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

const std::string& Schema() {
  static const std::string s = Expanded(kSchema);
  return s;
}

}  // namespace

base::Result<void> initSearchIndex(xdb::Db& db) {
  return db.Transaction([](xdb::Conn& c) -> base::Result<void> {
    auto existed = c.QueryText("select 1 from sqlite_master where name='search_docs'", {});
    if (!existed) return base::Fail(existed.error());
    auto version = c.QueryText("select v from kv where k='search_index_version'", {});
    if (!version) return base::Fail(version.error());
    bool fresh = !existed->has_value();
    if (!fresh && version->value_or("") != kSearchIndexVersion) {
      // Made with other terms: FTS5 would take its entries apart with the
      // wrong ones. Built again, like a database from before the index. The
      // triggers on the conversation tables stay; those on search_docs go
      // with it.
      if (auto r = c.ExecScript("drop table search_fts; drop table search_docs;"); !r) return r;
      fresh = true;
    }
    if (auto r = c.ExecScript(Schema()); !r) return r;
    if (fresh) {
      // Segments are merged sixteen at a time, not four: a fifth less work
      // to index a whole history (and each later answer), at no measurable
      // cost to queries. Kept in the table's own configuration.
      if (auto r = c.Exec("insert into search_fts(search_fts, rank) values('automerge', 16)"); !r) {
        return base::Fail(r.error());
      }
    }
    if (auto r = c.Exec("insert or replace into kv(k,v) values('search_index_version', ?)",
                        {std::string(kSearchIndexVersion)});
        !r) {
      return base::Fail(r.error());
    }
    if (!fresh) return {};
    // A database with history from before the index: fill it in the background.
    auto any = c.QueryText("select 1 from sessions limit 1", {});
    if (!any) return base::Fail(any.error());
    if (!any->has_value()) return {};
    for (const char* k : {"search_backfill_sessions", "search_backfill_turns"}) {
      if (auto r = c.Exec("insert or replace into kv(k,v) values(?, '0')", {k}); !r) {
        return base::Fail(r.error());
      }
    }
    return {};
  });
}

base::Result<int64_t> Store::OlderRowsToIndex() {
  int64_t left = 0;
  auto r = db_.Locked([&](xdb::Conn& c) -> base::Result<void> {
    for (auto [key, table] : {std::pair{"search_backfill_sessions", "sessions"},
                              std::pair{"search_backfill_turns", "turns"}}) {
      auto cur = c.QueryText("select v from kv where k=?", {key});
      if (!cur) return base::Fail(cur.error());
      if (!cur->has_value()) continue;
      auto n = c.QueryText(std::string("select count(*) from ") + table + " where rowid > ?",
                           {std::stoll(**cur)});
      if (!n) return base::Fail(n.error());
      left += std::stoll(n->value_or("0"));
    }
    return {};
  });
  if (!r) return base::Fail(r.error());
  return left;
}

base::Result<int> Store::IndexOlderRows(int n) {
  int done = 0;
  auto r = db_.Transaction([&](xdb::Conn& c) -> base::Result<void> {
    struct Step {
      const char* key;
      const char* table;
      std::string_view copy;  // ?1 the cursor, ?2 the batch size
    };
    static const std::string sessions =
        "insert into search_docs(session_id, turn_id, created_at, title) "
        "select id, '', created_at, title from sessions where rowid > ?1 order by rowid limit ?2 "
        "on conflict(turn_id, session_id) do nothing";
    static const std::string turns = Expanded(
        "insert into search_docs(session_id, turn_id, created_at, question, attachment, answer, thinking) "
        "select session_id, id, created_at, QTEXT(turns.q_json), QNAMES(turns.q_json), ANSWER(turns.id), "
        "THINKING(turns.id) from turns where rowid > ?1 order by rowid limit ?2 "
        "on conflict(turn_id, session_id) do nothing");
    for (const Step& st : {Step{"search_backfill_sessions", "sessions", sessions},
                           Step{"search_backfill_turns", "turns", turns}}) {
      auto cur = c.QueryText("select v from kv where k=?", {st.key});
      if (!cur) return base::Fail(cur.error());
      if (!cur->has_value()) continue;
      const int64_t from = std::stoll(**cur);
      int64_t last = from;
      auto rows = c.Query(std::string("select rowid from ") + st.table +
                              " where rowid > ? order by rowid limit ?",
                          {from, n}, [&](const xdb::Row& row) -> base::Result<void> {
                            last = row.Int(0);
                            ++done;
                            return {};
                          });
      if (!rows) return rows;
      if (auto w = c.Exec(st.copy, {from, n}); !w) return base::Fail(w.error());
      auto next = done < n ? c.Exec("delete from kv where k=?", {st.key})
                           : c.Exec("update kv set v=? where k=?", {std::to_string(last), st.key});
      if (!next) return base::Fail(next.error());
      return {};
    }
    return {};
  });
  if (!r) return base::Fail(r.error());
  return done;
}

namespace {

// "d holds every character of the JSON array ?5", over its columns.
constexpr std::string_view kHoldsChars =
    "not exists (select 1 from json_each(?5) c where instr(d.title, c.value) = 0 and "
    "instr(d.question, c.value) = 0 and instr(d.attachment, c.value) = 0 and "
    "instr(d.answer, c.value) = 0 and instr(d.thinking, c.value) = 0)";

constexpr std::string_view kColumns =
    "select d.session_id, s.title, d.turn_id, d.created_at, d.title, d.question, d.attachment, "
    "d.answer, d.thinking from ";

std::string JSONArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& it : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : it) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

base::Result<std::vector<SearchRow>> Store::Search(std::string_view match,
                                                   const std::vector<std::string>& chars, int limit,
                                                   int offset) {
  std::vector<SearchRow> out;
  auto add = [&](const xdb::Row& row) -> base::Result<void> {
    out.push_back(SearchRow{.sessionID = row.Text(0),
                            .sessionTitle = row.Text(1),
                            .turnID = row.Text(2),
                            .createdAt = row.Int(3),
                            .title = row.Text(4),
                            .question = row.Text(5),
                            .attachment = row.Text(6),
                            .answer = row.Text(7),
                            .thinking = row.Text(8)});
    return {};
  };
  const std::string charsJSON = JSONArray(chars);
  if (!match.empty()) {
    // Only the newest kSearchRankWindow hits are ranked: a common word
    // matches half the history, and scoring every hit took a third of a
    // second. The index yields hits newest first (by rowid) and stops at
    // the window. Column weights: title, question, attachment names,
    // answer, thinking.
    static const std::string plain =
        std::string(kColumns) +
        "(select rowid as id, bm25(search_fts, 10.0, 5.0, 4.0, 2.0, 1.0) as r from search_fts "
        "where search_fts match ?1 order by rowid desc limit ?4) f "
        "join search_docs d on d.id = f.id join sessions s on s.id = d.session_id "
        "order by f.r, d.created_at desc, d.id desc limit ?2 offset ?3";
    static const std::string withChars =
        std::string(kColumns) +
        "(select f.rowid as id, bm25(search_fts, 10.0, 5.0, 4.0, 2.0, 1.0) as r from search_fts f "
        "join search_docs d on d.id = f.rowid where search_fts match ?1 and " +
        std::string(kHoldsChars) +
        " order by f.rowid desc limit ?4) f "
        "join search_docs d on d.id = f.id join sessions s on s.id = d.session_id "
        "order by f.r, d.created_at desc, d.id desc limit ?2 offset ?3";
    auto r = chars.empty()
                 ? db_.Query(plain, {match, limit, offset, kSearchRankWindow}, add)
                 : db_.Query(withChars, {match, limit, offset, kSearchRankWindow, charsJSON}, add);
    if (!r) return base::Fail(r.error());
    return out;
  }
  if (chars.empty()) return out;
  // Characters alone, newest first: a common one is in most of the newest
  // documents, found at once by reading them; a rare one has short lists
  // in the index, read whole as the prefix of its pairs.
  static const std::string recent =
      std::string(kColumns) +
      "search_docs d join sessions s on s.id = d.session_id "
      "where d.id > (select coalesce(max(id), 0) from search_docs) - ?4 and " +
      std::string(kHoldsChars) + " order by d.id desc limit ?2 offset ?3";
  auto r = db_.Query(recent, {"", limit, offset, kSearchCharScan, charsJSON}, add);
  if (!r) return base::Fail(r.error());
  if (static_cast<int>(out.size()) == limit) return out;
  auto scanned = db_.QueryText("select (select coalesce(max(id), 0) from search_docs) <= ?", {kSearchCharScan});
  if (!scanned) return base::Fail(scanned.error());
  if (scanned->value_or("0") == "1") return out;  // the whole history was read
  out.clear();
  std::string prefixes;
  for (const std::string& c : chars) {
    if (!prefixes.empty()) prefixes += " AND ";
    prefixes += "\"" + c + "\" *";
  }
  static const std::string indexed =
      std::string(kColumns) +
      "(select rowid as id from search_fts where search_fts match ?1 order by rowid desc "
      "limit ?2 offset ?3) f join search_docs d on d.id = f.id "
      "join sessions s on s.id = d.session_id order by d.id desc";
  r = db_.Query(indexed, {prefixes, limit, offset}, add);
  if (!r) return base::Fail(r.error());
  return out;
}

}  // namespace store
