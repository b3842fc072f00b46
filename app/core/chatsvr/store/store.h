// Store: the application's database "chatsvr.db" in the data directory, with
// its key-value table and the operations on the conversation tables.
//
// One Store is opened at start-up and closed at shut-down by the application
// object. It is shared by every thread (HTTP handlers, generations, sync
// work): it holds the single database connection, which runs one statement
// (or one transaction) at a time, so operations need no locks of their own.
// A sequence of operations is not atomic; callers that read and then change
// a record use their own locks. After Close every operation fails with
// "sql: database is closed".
//
// Errors are the database's own (SQLite's text), except the API errors
// 409 SESSION_EXISTS and 404 SESSION_NOT_FOUND / TURN_NOT_FOUND /
// ATTACHMENT_NOT_FOUND and the decode errors of Turns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/model/records.h"
#include "core/xdb/db.h"

namespace store {

// The database file inside the data directory.
inline constexpr std::string_view kFileName = "chatsvr.db";
// The schema version written to the key-value row "schema_version".
inline constexpr int kSchemaVersion = 2;

// Answer sync states (answers.sync_state).
inline constexpr std::string_view kAnswerLocal = "local";
inline constexpr std::string_view kAnswerPending = "pending";
inline constexpr std::string_view kAnswerSynced = "synced";

// Creates the tables and index that are missing, adds the columns that a
// database of an earlier release lacks, then writes schema_version (a failure
// of that last write is ignored).
base::Result<void> initSchema(xdb::Db& db);
// Adds column to table with the given definition unless the table has a
// column of exactly that name.
base::Result<void> ensureColumn(xdb::Db& db, std::string_view table, std::string_view column,
                                std::string_view definition);

// Creates the search index (search_index.cc) when missing; a database with
// history from before it gets the cursors of the background fill.
base::Result<void> initSearchIndex(xdb::Db& db);

// How many of the newest hits a search ranks.
inline constexpr int kSearchRankWindow = 2000;
// How many of the newest documents a search for CJK characters alone reads
// before it turns to the index.
inline constexpr int kSearchCharScan = 2000;

// One document the search index matched: a session's title (turnID "") or
// a turn, with the texts it holds.
struct SearchRow {
  std::string sessionID, sessionTitle, turnID;
  int64_t createdAt = 0;
  std::string title, question, attachment, answer, thinking;
};

// What LocalOutput found for a turn.
struct LocalOutputResult {
  std::vector<model::Block> blocks;  // empty when the stored list does not decode
  std::string reason;
  bool found = false;
};

class Store {
 public:
  explicit Store(xdb::Db db) : db_(std::move(db)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The underlying connection (for tests and maintenance).
  xdb::Db& db() { return db_; }

  // Closes the database after any running operation. Closing twice is no error.
  base::Result<void> Close();
  bool Closed() const;

  // Key-value table. A missing key reads as "" without error.
  base::Result<std::string> KV(std::string_view key);
  base::Result<void> SetKV(std::string_view key, std::string_view value);
  base::Result<void> DeleteKV(std::string_view key);
  // Keys beginning with prefix, ascending. The match is SQL LIKE: "_" in the
  // prefix matches any one character and ASCII case is ignored.
  base::Result<std::vector<std::string>> KVKeys(std::string_view prefix);

  // Sessions. Updates of sessions that do not exist succeed silently.
  base::Result<void> CreateSession(const model::Session& s);
  base::Result<model::Session> Session(std::string_view id);
  // Most recently changed first.
  base::Result<std::vector<model::Session>> Sessions();
  // Sessions() with what the session list shows of each one's turns. No
  // question or answer is decoded and no row holding one is read: the
  // facts come from indexes (open turns counted, then found by a merge of the
  // turn and answer id indexes when there are any; pending answers only for
  // synced sessions).
  struct SessionSummary {
    model::Session Session;
    bool HasOpenTurn = false;  // a turn without an answer row
    bool HasPending = false;   // synced session with an answer not yet synced
    bool HasFragment = false;  // a kept local output (LocalOutputs not empty)
  };
  base::Result<std::vector<SessionSummary>> SessionSummaries();
  // The same facts as views into the current row, handed to fn one session
  // at a time in the list's order without copying them: the session list
  // writes its JSON from them. fn runs while the store's connection is held,
  // so it must not call the store; its error stops the read and is returned.
  struct SessionSummaryRow {
    std::string_view ID, Title, OwnerID, SyncState, ServerID;
    int64_t CreatedAt = 0, UpdatedAt = 0;
    bool HasOpenTurn = false, HasPending = false, HasFragment = false;
  };
  base::Result<void> EachSessionSummary(
      const std::function<base::Result<void>(const SessionSummaryRow&)>& fn);
  // The statements behind SessionSummaries, in the order it runs them
  // (benchmarks time them bare): the number of open turns (the merge of the
  // next statements runs only when it is not 0), the n-th newest turn id
  // (bound to n-1: the edge of a window of the newest turns), the open turn
  // ids from that edge on, or all of them, the session of one turn, the
  // sessions with their pending and fragment facts.
  static const char* OpenTurnCountSQL();
  static const char* NewestTurnIDSQL();
  static const char* OpenTurnIDsFromSQL();
  static const char* OpenTurnIDsSQL();
  static const char* TurnSessionSQL();
  static const char* SessionRowsSQL();
  // Turns without an answer row, with their session's owner and sync state,
  // found without reading any question or answer.
  struct OpenTurn {
    std::string TurnID;
    std::string SessionID;
    std::string OwnerID;
    std::string SessionSyncState;
  };
  base::Result<std::vector<OpenTurn>> OpenTurns();
  base::Result<void> SetSessionTitle(std::string_view id, std::string_view title);
  // A rename of a synced session: the title and its pending_title:<id>
  // record in one transaction, so a pull never sees the new title without
  // the record that keeps it (and never overwrites it in between).
  base::Result<void> SetSessionTitleAndRecord(std::string_view id, std::string_view title);
  // Leaves a session that already has a title (and its updated_at) alone.
  base::Result<void> SetSessionTitleIfEmpty(std::string_view id, std::string_view title);
  base::Result<void> TouchSession(std::string_view id);
  base::Result<void> SetSessionOwner(std::string_view id, std::string_view ownerDeviceID);
  // Marks the session synced with the given service; updated_at unchanged.
  base::Result<void> SetSessionSynced(std::string_view id, std::string_view serverID);
  // Makes the session local and owned by deviceID.
  base::Result<void> SetSessionLocal(std::string_view id, std::string_view deviceID);
  // Makes every synced session local and owned by deviceID.
  base::Result<void> DetachSyncedSessions(std::string_view deviceID);
  // Deletes the session row; its turns and answers follow by foreign key.
  base::Result<void> DeleteSession(std::string_view id);
  // Deletes the session and every row that refers to it in one transaction
  // and returns the non-empty paths of its attachment files, which the caller
  // removes after this returns. A missing session gives an empty list.
  base::Result<std::vector<std::string>> DeleteSessionWithAttachments(std::string_view id);

  // Turns. UpsertTurn inserts the turn, or replaces only the question of an
  // existing one; it never writes the answer.
  base::Result<void> UpsertTurn(const model::Turn& t);
  // Inserts a new turn and selects it under its parent, in one transaction:
  // both are stored or neither. Attachments of its question that belong to
  // no session yet become the turn's session's in the same transaction.
  base::Result<void> AddTurn(const model::Turn& t);
  // The session's turns with their answers, by created_at then id.
  base::Result<std::vector<model::Turn>> Turns(std::string_view sessionID);
  base::Result<model::Turn> Turn(std::string_view turnID);
  // A session's turns as Turns lists them, with the question and answer as
  // the JSON text the database holds (for sending without decoding).
  struct TurnRow {
    std::string ID;
    std::string ParentTurnID;
    int64_t CreatedAt = 0;
    std::string QJSON;
    std::optional<std::string> AJSON;  // nullopt without an answer row
  };
  base::Result<std::vector<TurnRow>> TurnRows(std::string_view sessionID);

  // Answers. PutAnswer inserts or replaces the turn's answer and sync state;
  // created_at stays that of the first write.
  base::Result<void> PutAnswer(std::string_view turnID, std::string_view syncState,
                               const model::Answer& a);
  // True when some answer of the session is not "synced".
  base::Result<bool> HasPending(std::string_view sessionID);
  // The answer's sync state, nullopt when the turn has no answer.
  base::Result<std::optional<std::string>> AnswerState(std::string_view turnID);
  base::Result<void> SetAnswerSync(std::string_view turnID, std::string_view syncState);

  // Stores the turn's answer with the sync state decided in the same
  // statement from its session's: "pending" when the session is synced,
  // else "local". Returns the state written; 404 TURN_NOT_FOUND when the
  // turn is gone.
  base::Result<std::string> PutAnswerBySession(std::string_view turnID, const model::Answer& a);

  // What a pull from the sync service writes, in one transaction. Nothing
  // is written when a delete of the session is pending (pending_delete:<id>
  // or the id in pending_delete_batch): the check and the writes cannot be
  // split by a local delete. A missing session is made "synced" with
  // ServerID; an existing one takes the service's owner (when not empty)
  // and title (also an empty one, unless a pending_title:<id> exists).
  // Turns are added, or get their question replaced; an answer is written
  // "synced" only where the turn has no answer or a "synced" one (a turn
  // with local output keeps it beside the service's answer). Rows equal to
  // the service's are not written.
  struct Pull {
    model::Session Session;          // the service's copy
    std::vector<model::Turn> Turns;  // the service's turns, in its order
    std::string ServerID;            // for a session made here
    // A local session that the service holds owned by this device (or by
    // nobody) becomes synced with ServerID: a push whose reply was lost, or
    // a session detached by a disconnect and paired again.
    std::string DeviceID;
  };
  struct PullResult {
    bool refused = false;  // a delete is pending: nothing written
    bool created = false;
    bool changed = false;        // some row was written
    std::string previousOwner;   // the local owner before ("" when created)
    std::vector<std::string> answersWritten;  // turn ids
  };
  base::Result<PullResult> ApplyPull(const Pull& p);
  // A synced session that the service deleted while this device still
  // held content the service never got: it becomes a session of this device
  // alone (sync state "local", owned by deviceID, no server id, its answers
  // "local") and its pending_title:/pending_create: records go, in one
  // transaction, so nothing of it waits for a push that cannot happen.
  base::Result<void> KeepAsLocalSession(std::string_view id, std::string_view deviceID);
  // This device's answer of a turn that the shared session cannot take
  // (another device owns the session): its blocks become the turn's local
  // output, and the turn takes the service's answer (theirs, "synced") or,
  // when the service has none, no answer; one transaction.
  base::Result<void> KeepAsLocalOutput(std::string_view turnID, std::string_view sessionID,
                                       const std::vector<model::Block>& blocks,
                                       const std::optional<model::Answer>& theirs);
  // Turn tid took the service's answer (theirs, "synced") while this
  // device's answer (ours) goes on as a new version of the turn: fork, a
  // sibling with the same question, answered by ours ("pending") and shown
  // in t's place when t was shown and has no children; one transaction.
  base::Result<void> ForkAnswer(const model::Turn& t, const model::Turn& fork,
                                const model::Answer& ours, const model::Answer& theirs);
  // Turn id -> sync state of every answer of the session.
  base::Result<std::map<std::string, std::string>> AnswerStates(std::string_view sessionID);
  // Removes key only while it holds value; true when it did.
  base::Result<bool> DeleteKVIf(std::string_view key, std::string_view value);

  // Selections: the child shown under each parent of a session.
  base::Result<void> SetSelection(std::string_view sessionID, std::string_view parentTurnID,
                                  std::string_view childTurnID);
  base::Result<std::map<std::string, std::string>> Selections(std::string_view sessionID);

  // Output of a generation cut off by another device's take-over.
  base::Result<void> PutLocalOutput(std::string_view turnID, std::string_view sessionID,
                                    const std::vector<model::Block>& blocks,
                                    std::string_view reason);
  // Any failure, a missing row included, gives found = false.
  LocalOutputResult LocalOutput(std::string_view turnID);
  // Turn id -> blocks; blocks that do not decode give an empty list.
  base::Result<std::map<std::string, std::vector<model::Block>>> LocalOutputs(
      std::string_view sessionID);

  // Attachments. PutAttachment replaces a record with the same id whole.
  base::Result<void> PutAttachment(const model::StoredAttachment& a);
  // PutAttachment only while the record's session exists, checked in the
  // same statement; false (nothing written) when it does not.
  base::Result<bool> PutAttachmentInSession(const model::StoredAttachment& a);
  base::Result<model::StoredAttachment> Attachment(std::string_view id);
  // The session of a question stored here that names the attachment, or ""
  // when none does. Reads every question (no index holds the names): for
  // the rare fetch of bytes this device has never had.
  base::Result<std::string> SessionNamingAttachment(std::string_view id);
  base::Result<void> SetAttachmentSessionID(std::string_view id, std::string_view sessionID);
  base::Result<void> SetAttachmentImageMeta(std::string_view id, std::string_view mime,
                                            bool isImage);
  base::Result<void> SetAttachmentFileID(std::string_view id, std::string_view fileID,
                                         int64_t uploadedAt);
  // Every attachment id with its path ("" when the bytes are not here).
  base::Result<std::vector<std::pair<std::string, std::string>>> AttachmentPaths();

  // --- the search index (search_index.cc) ---
  // How many rows from before the index still wait for it (0: none).
  base::Result<int64_t> OlderRowsToIndex();
  // Indexes up to n of them in one transaction, sessions' titles first;
  // returns how many it took (fewer than n: that kind is done).
  base::Result<int> IndexOlderRows(int n);
  // The documents matching an FTS5 expression and holding each of chars
  // (CJK characters, looked for in the stored text), from offset on.
  // With an expression: best first (bm25 with the title above the
  // question, attachment names, answer and thinking; ties newest first),
  // of the newest kSearchRankWindow hits. With chars alone: newest first,
  // read from the newest kSearchCharScan documents, or from the index's
  // prefix lists when those hold too few (a rare character has short ones).
  base::Result<std::vector<SearchRow>> Search(std::string_view match,
                                              const std::vector<std::string>& chars, int limit,
                                              int offset);

 private:
  // Runs an update or delete and drops the change count.
  base::Result<void> exec(std::string_view sql, xdb::Args args);

  xdb::Db db_;
};

// A session from the columns id, title, owner_device_id, sync_state,
// server_id, created_at, updated_at (in that order, from column 0).
model::Session ScanSession(const xdb::Row& row);

// Opens dataDir/chatsvr.db and brings its schema up to date.
base::Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir);

}  // namespace store
