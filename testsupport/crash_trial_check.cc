// The checks after a kill: the database file (integrity, open turns, rows
// that point nowhere, attachment files without records and records without
// files) and, through the API of the restarted program, every acknowledged
// item of the ledger.
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/base/fs.h"
#include "core/search/tokenizer.h"
#include "testsupport/crash_trial.h"
#include "testsupport/http_client.h"

namespace testsupport::crash {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The start-up sweep removes attachment files that no record names once
// they are older than this.
constexpr auto kOrphanFileAge = std::chrono::minutes(5);

// The first column of every row of a query, as text; nullopt on an error.
std::optional<std::vector<std::string>> Column(sqlite3* db, const char* sql) {
  // Stays null when the prepare fails, so the early return has nothing to finalize.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
  std::vector<std::string> out;
  int rc;
  // The text pointer from a step is valid only until the next step or the finalize, so each value
  // is copied at once. A NULL column becomes an empty string.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  sqlite3_finalize(st);
  // The loop ends on any code other than SQLITE_ROW, and only SQLITE_DONE means the rows are
  // complete. A busy or damaged database gives nullopt instead of a short list, which the callers
  // would take for "nothing found".
  if (rc != SQLITE_DONE) return std::nullopt;
  return out;
}

// A connection to the target's database that lives as long as the object. db is null when opening
// or registering the tokenizer failed, so callers test it before use. Without SQLITE_OPEN_CREATE a
// missing file is an error and not a new, empty database that would pass the integrity check.
struct DB {
  sqlite3* db = nullptr;
  explicit DB(const Target& t) {
    const std::string path = t.data_dir + "/chatsvr.db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a handle even when the open fails, and it has to be closed all
      // the same.
      sqlite3_close(db);
      db = nullptr;
      return;
    }
    // After a restart the program works on the same file; a lock it holds is waited for, up to
    // five seconds, before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    // The search index's integrity check tokenizes its rows.
    if (!search::RegisterTokenizer(db)) {
      sqlite3_close(db);
      db = nullptr;
    }
  }
  // Closing a null handle does nothing, so the failed cases need no test here.
  ~DB() { sqlite3_close(db); }
};

// Runs all three checks even when an earlier one fails. The text in "when" becomes part of each
// fault, and Tally counts distinct texts: the same damage seen after the kill and after the
// restart makes two faults, but its repetition in later trials adds none.
void Integrity(sqlite3* db, const std::string& when, Tally& tally) {
  auto ic = Column(db, "pragma integrity_check");
  // A sound database answers with the single row "ok"; otherwise there is a row for each problem,
  // and the first one goes into the report.
  if (!ic || ic->size() != 1 || (*ic)[0] != "ok") {
    tally.Fault("integrity_check " + when + ": " + (ic && !ic->empty() ? (*ic)[0] : "failed"));
  }
  auto fk = Column(db, "pragma foreign_key_check");
  if (!fk || !fk->empty()) tally.Fault("foreign_key_check " + when + " found rows");
  // The search index agrees with the rows it indexes.
  char* err = nullptr;
  // This insert is a command to the full-text index and stores no row. It still counts as a write,
  // which is why DB opens the file read-write.
  if (sqlite3_exec(db, "insert into search_fts(search_fts) values('integrity-check')", nullptr, nullptr, &err) !=
      SQLITE_OK) {
    tally.Fault("search index check " + when + ": " + (err ? err : "failed"));
  }
  sqlite3_free(err);
}

// A query component with every byte but unreserved ones percent-encoded.
std::string QueryComponent(std::string_view s) {
  // Working on unsigned bytes keeps the isalnum argument in range and the shift between 0 and 15
  // for bytes above 127. A quotation mark (0x22) becomes %22, a space %20, and the two UTF-8 bytes
  // C3 A9 become %C3%A9.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ok says that an HTTP answer arrived, whatever its status. Without one, status stays 0 and the
// body empty, so a report that prints status 0 means there was no answer.
struct Reply {
  bool ok = false;
  int status = 0;
  std::string body;
};

// Each call makes its own connection, so a request that fails leaves nothing behind for the next
// one. An empty body from a failure parses to a discarded JSON value, which the callers' is_object
// tests turn away.
Reply Get(const Target& t, const std::string& path) {
  auto c = HttpClient::Connect(t.port);
  if (!c) return {};
  auto r = c->Do("GET", path, {{"Authorization", "Bearer " + t.token}}, {}, 30s);
  if (!r) return {};
  return {true, r->status, r->body};
}

// Rows that name something that does not exist, with what they are.
const std::pair<const char*, const char*> kOrphanQueries[] = {
    {"turn without session", "select id from turns where session_id not in (select id from sessions)"},
    {"answer without turn", "select turn_id from answers where turn_id not in (select id from turns)"},
    {"selection without session",
     "select session_id from selections where session_id not in (select id from sessions)"},
    {"selection of a missing turn",
     "select child_turn_id from selections where child_turn_id not in (select id from turns)"},
    {"local output without turn",
     "select turn_id from local_output where turn_id not in (select id from turns)"},
    {"draft without session", "select session_id from drafts where session_id not in (select id from sessions)"},
    {"attachment of a missing session",
     "select id from attachments where session_id<>'' and session_id not in (select id from sessions)"},
    // A turn with neither answer nor kept output after the start-up repair.
    {"open turn",
     "select t.id from turns t left join answers a on a.turn_id=t.id "
     "left join local_output l on l.turn_id=t.id where a.turn_id is null and l.turn_id is null"},
};

// Compares records and files in both directions: first each record with a path against its file,
// then each file in the directory against the ids collected on the way. The second half relies on
// an attachment file being named by its record's id.
void CheckFiles(const Options& o, const Target& t, sqlite3* db, Tally& tally) {
  // Records with bytes on this device: the file is there and whole.
  sqlite3_stmt* st = nullptr;
  std::set<std::string> named;
  if (sqlite3_prepare_v2(db, "select id, path, size from attachments", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      std::string path = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      const int64_t size = sqlite3_column_int64(st, 2);
      // Noted before the path test, so a record without a path still counts as naming its file.
      named.insert(id);
      if (path.empty()) continue;
      std::error_code ec;
      auto got = fs::file_size(path, ec);
      if (ec) tally.Fault("attachment " + id + " has a record but no file");
      else if (static_cast<int64_t>(got) != size) {
        tally.Fault("attachment " + id + " file holds " + std::to_string(got) + " bytes, record says " +
                    std::to_string(size));
      }
    }
  }
  sqlite3_finalize(st);

  // Files that no record names, once older than the sweep's threshold. The
  // sweep runs in the background after start-up: give it a moment.
  const fs::path dir = fs::path(t.data_dir) / "attachments";
  // Looks up to 50 times, 100 ms apart, so the sweep has about five seconds. The list is rebuilt
  // on each look, and only files still there at the last one are reported. A directory that cannot
  // be listed yields no entries and ends the check without a fault.
  std::vector<std::string> orphans;
  for (int attempt = 0; attempt < 50; ++attempt) {
    orphans.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::error_code fe;
      if (!e.is_regular_file(fe) || named.count(e.path().filename().string())) continue;
      // The sweep may remove the file between the listing and this look.
      const auto written = e.last_write_time(fe);
      if (fe) continue;
      auto age = fs::file_time_type::clock::now() - written;
      if (age > kOrphanFileAge) orphans.push_back(e.path().filename().string());
    }
    if (orphans.empty()) return;
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& f : orphans) tally.Fault("attachment file " + f + " has no record");
}

// Imports: an acknowledged one is there once, whole; one in flight at the
// kill is there whole or not at all (and is acknowledged from then on).
void CheckImports(const Target& t, Ledger& ledger, Tally& tally) {
  if (ledger.imports.empty()) return;
  Reply list = Get(t, "/api/sessions");
  json l = json::parse(list.body, nullptr, false);
  if (!list.ok || list.status != 200 || !l.is_object() || !l["sessions"].is_array()) {
    tally.Fault("GET /api/sessions after the restart: " + std::to_string(list.status));
    return;
  }
  // Titles are the key because an import in flight at the kill has no known id yet. One that was
  // stored twice shows up as two ids under one title.
  std::map<std::string, std::vector<std::string>> by_title;
  for (const json& s : l["sessions"]) by_title[s.value("title", "")].push_back(s.value("id", ""));
  for (auto it = ledger.imports.begin(); it != ledger.imports.end();) {
    const std::string& title = it->first;
    ImportRec& rec = it->second;
    const std::vector<std::string>& ids = by_title[title];
    ++tally.checked;
    if (rec.acknowledged && (ids.size() != 1 || ids[0] != rec.id)) {
      tally.Loss("imported session " + rec.id + " \"" + title + "\" is missing");
      // Erased once reported, so later trials do not look for it again.
      it = ledger.imports.erase(it);
      continue;
    }
    if (ids.empty()) {  // in flight and not done: fine
      it = ledger.imports.erase(it);
      continue;
    }
    // Only an unacknowledged import gets here with several ids; for an acknowledged one the test
    // above has already counted a loss.
    if (ids.size() > 1) tally.Fault("import \"" + title + "\" is there " + std::to_string(ids.size()) + " times");
    Reply r = Get(t, "/api/sessions/" + ids[0]);
    json d = json::parse(r.body, nullptr, false);
    size_t turns = 0, answers = 0;
    if (r.status == 200 && d.is_object() && d["turns"].is_array()) {
      for (const json& tj : d["turns"]) {
        ++turns;
        if (tj.contains("answer") && tj["answer"].is_object() && tj["answer"].value("status", "") == "done") {
          ++answers;
        }
      }
    }
    // Each question needs one finished answer. For a document of 3 questions, 3 turns with 2
    // "done" answers fail, and so does a session that cannot be read, which counts 0 and 0.
    if (turns != rec.turns || answers != rec.turns) {
      const std::string what = "import " + ids[0] + " \"" + title + "\" holds " + std::to_string(turns) +
                               " questions and " + std::to_string(answers) + " answers of " +
                               std::to_string(rec.turns);
      // A partial import that was acknowledged is lost data. One still in flight was never
      // promised, but it breaks the all-or-nothing rule, hence a fault.
      if (rec.acknowledged) tally.Loss(what);
      else tally.Fault(what);
    }
    rec.id = ids[0];
    rec.acknowledged = true;
    ++it;
  }
}

}  // namespace

void CheckBeforeRestart(const Options& o, const Target& t, Tally& tally) {
  {
    // The enclosing block closes this connection before the function returns, so the program is
    // started again with no other user on its database.
    DB db(t);
    if (!db.db) {
      tally.Fault("the database cannot be opened after the kill");
      return;
    }
    Integrity(db.db, "after the kill", tally);
  }
  if (!o.age_files) return;
  // As if the program were started again minutes later.
  std::error_code ec;
  // Five minutes plus one puts every file six minutes back, past the sweep's threshold and the one
  // CheckFiles applies.
  const auto old = fs::file_time_type::clock::now() - kOrphanFileAge - std::chrono::minutes(1);
  for (const auto& e : fs::directory_iterator(fs::path(t.data_dir) / "attachments", ec)) {
    fs::last_write_time(e.path(), old, ec);
  }
}

// The order matters: the session loop fills "gone", which the attachment check and the final
// clean-up use. Along the way each unsettled item is fixed to the state found, so the next trial
// holds the program to it.
void CheckAfterRestart(const Options& o, const Target& t, Ledger& ledger, Tally& tally) {
  {
    DB db(t);
    if (!db.db) {
      // No return here: the checks through the API do not need this connection and still run.
      tally.Fault("the database cannot be opened after the restart");
    } else {
      Integrity(db.db, "after the restart", tally);
      for (const auto& [what, sql] : kOrphanQueries) {
        auto rows = Column(db.db, sql);
        if (!rows) tally.Fault(std::string("query failed: ") + sql);
        else for (const auto& id : *rows) tally.Fault(std::string(what) + ": " + id);
      }
      CheckFiles(o, t, db.db, tally);
    }
  }

  if (Reply b = Get(t, "/api/bootstrap"); !b.ok || b.status != 200 ||
                                          json::parse(b.body, nullptr, false).is_discarded()) {
    tally.Fault("GET /api/bootstrap after the restart: " + std::to_string(b.status));
  }

  // Held to the end of the function. CheckImports runs under it and must not lock the mutex again,
  // as std::mutex is not recursive.
  std::lock_guard lk(ledger.mu);
  // Turns and answers by session.
  std::map<std::string, std::set<std::string>> turns_of;
  for (const auto& [id, rec] : ledger.turns) turns_of[rec.session].insert(id);
  // An answer can be on record without its question, when the feed announced it but the reply to
  // the send never arrived whole. Merging both sources gets such turns checked too.
  for (const auto& [id, ev] : ledger.answers) turns_of[ev.value("sessionId", "")].insert(id);

  std::set<std::string> gone;  // sessions confirmed deleted
  for (auto& [sid, rec] : ledger.sessions) {
    Reply r = Get(t, "/api/sessions/" + sid);
    // No answer says nothing about the session, so its unsettled marks are kept for the next
    // trial.
    if (!r.ok) {
      tally.Fault("GET session " + sid + " failed after the restart");
      continue;
    }
    ++tally.checked;
    if (rec.deleted) {
      if (r.status != 404) tally.Loss("deleted session " + sid + " is back (" + std::to_string(r.status) + ")");
      gone.insert(sid);
      continue;
    }
    // The delete in flight took effect. From now on it counts as acknowledged, and the session
    // must stay away.
    if (r.status == 404 && rec.maybe_deleted) {
      rec.deleted = true;
      gone.insert(sid);
      continue;
    }
    if (r.status != 200) {
      tally.Loss("session " + sid + " \"" + rec.title + "\": " + std::to_string(r.status));
      continue;
    }
    // The session is still there, so the delete in flight did not happen; if it vanishes later
    // without a new delete, that is a loss.
    rec.maybe_deleted = false;
    json d = json::parse(r.body, nullptr, false);
    const std::string title = d.is_object() ? d["session"].value("title", "") : "";
    ++tally.checked;
    if (title != rec.title) {
      // With "A" acknowledged and a rename to "B" in flight, "A" passes, "B" becomes the
      // acknowledged title and anything else is a loss.
      if (rec.maybe_titles.count(title)) rec.title = title;
      else tally.Loss("session " + sid + " title \"" + title + "\", acknowledged \"" + rec.title + "\"");
    }
    rec.maybe_titles.clear();

    std::map<std::string, json> stored;
    if (d.is_object() && d["turns"].is_array()) {
      for (const json& tj : d["turns"]) stored[tj.value("id", "")] = tj;
    }
    for (const std::string& tid : turns_of[sid]) {
      auto st = stored.find(tid);
      if (auto q = ledger.turns.find(tid); q != ledger.turns.end()) {
        ++tally.checked;
        if (st == stored.end()) {
          tally.Loss("question " + tid + " of session " + sid + " is missing");
          // Skips the answer as well, so a missing question counts as one loss and not two.
          continue;
        }
        // The ledger's copy dates from before the answer, so comparing whole turns would report a
        // change as soon as one is answered. These fields must stay as acknowledged.
        for (const char* k : {"q", "parentTurnId", "createdAt"}) {
          if (st->second[k] != q->second.turn[k]) {
            tally.Loss("question " + tid + " changed in \"" + k + "\": " + st->second[k].dump() +
                       " vs acknowledged " + q->second.turn[k].dump());
          }
        }
        // Search finds it by its text, as a phrase.
        const std::string text = q->second.turn["q"].value("text", "");
        // The added quotation marks are encoded with the text: a b is sent as %22a%20b%22. Other
        // turns may contain the same phrase, so the results are searched for this turn's id.
        Reply found = Get(t, "/api/search?limit=100&q=" + QueryComponent("\"" + text + "\""));
        json res = json::parse(found.body, nullptr, false);
        bool hit = false;
        if (res.is_object() && res["results"].is_array()) {
          for (const json& h : res["results"]) hit = hit || h.value("turnId", "") == tid;
        }
        ++tally.checked;
        if (!hit) tally.Loss("question " + tid + " \"" + text + "\" is not found by search (" + std::to_string(found.status) + ")");
      }
      if (auto a = ledger.answers.find(tid); a != ledger.answers.end()) {
        ++tally.checked;
        // Null when the turn itself is not stored, which is possible here for an answer whose
        // question was never acknowledged.
        const json* got = st == stored.end() ? nullptr : &st->second["answer"];
        if (!got || !got->is_object()) {
          tally.Loss("answer of " + tid + " (" + a->second.value("status", "") + ") is missing");
        } else if (a->second.contains("answer")) {
          // When the event carried the answer, the stored one must equal it in full; otherwise
          // only the status can be compared.
          if (*got != a->second["answer"]) {
            tally.Loss("answer of " + tid + " changed: " + got->dump().substr(0, 200) + " vs announced " +
                       a->second["answer"].dump().substr(0, 200));
          }
        } else if (got->value("status", "") != a->second.value("status", "")) {
          tally.Loss("answer of " + tid + " has status " + got->value("status", "") + ", announced " +
                     a->second.value("status", ""));
        }
      }
    }
  }

  CheckImports(t, ledger, tally);

  for (auto& [aid, rec] : ledger.attachments) {
    Reply r = Get(t, "/api/attachments/" + aid);
    ++tally.checked;
    // A deleted session must take its attachments with it, so here 404 is the right result.
    if (gone.count(rec.session)) {
      if (r.status != 404) tally.Loss("attachment " + aid + " of a deleted session is still served");
      continue;
    }
    if (!r.ok || r.status != 200) {
      tally.Loss("attachment " + aid + ": " + std::to_string(r.status));
    } else if (r.body.size() != rec.size || Hash(r.body) != rec.hash) {
      tally.Loss("attachment " + aid + " bytes differ (" + std::to_string(r.body.size()) + " of " +
                 std::to_string(rec.size) + ")");
    }
  }

  {
    Reply r = Get(t, "/api/settings");
    json s = json::parse(r.body, nullptr, false);
    const std::string model = s.is_object() ? s.value("model", "") : "";
    ++tally.checked;
    if (model != ledger.model) {
      // Settled like a title: a save in flight at the kill may have taken effect or not.
      if (ledger.maybe_models.count(model)) ledger.model = model;
      else tally.Loss("settings: model \"" + model + "\", acknowledged \"" + ledger.model + "\"");
    }
    ledger.maybe_models.clear();
  }

  // What belonged to deleted sessions has been checked gone; forget it.
  std::erase_if(ledger.turns, [&](const auto& e) { return gone.count(e.second.session) > 0; });
  // The session records themselves stay, marked deleted, so every later trial still expects 404
  // for them.
  std::erase_if(ledger.answers, [&](const auto& e) { return gone.count(e.second.value("sessionId", "")) > 0; });
  std::erase_if(ledger.attachments, [&](const auto& e) { return gone.count(e.second.session) > 0; });
}

// Works on the files of the killed program, before the restart. The caller requires exactly two
// ids and two losses, so an empty result makes the tamper check fail. Both items are picked so
// that no unsettled operation could excuse their damage.
std::vector<std::string> Tamper(const Target& t, Ledger& ledger) {
  DB db(t);
  std::lock_guard lk(ledger.mu);
  std::string turn, session;
  auto live = [&](const std::string& sid) {
    auto it = ledger.sessions.find(sid);
    return it != ledger.sessions.end() && !it->second.deleted && !it->second.maybe_deleted;
  };
  // A finished answer: an aborted one would come back as the start-up
  // repair's "aborted" answer, which matches what was announced.
  for (const auto& [tid, ev] : ledger.answers) {
    const bool done = ev.contains("answer") && ev["answer"].is_object() && ev["answer"].value("status", "") == "done";
    if (done && live(ev.value("sessionId", ""))) {
      turn = tid;
      break;
    }
  }
  for (const auto& [sid, rec] : ledger.sessions) {
    // With no rename in flight, the title being overwritten is the acknowledged one.
    if (live(sid) && rec.maybe_titles.empty()) {
      session = sid;
      break;
    }
  }
  if (!db.db || turn.empty() || session.empty()) return {};
  const std::string sql = "delete from answers where turn_id='" + turn + "'; update sessions set title='tampered' where id='" +
                          session + "';";
  if (sqlite3_exec(db.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return {};
  return {turn, session};
}

}  // namespace testsupport::crash
