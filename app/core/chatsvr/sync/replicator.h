// Replicator: replication with the paired sync service and the pairing
// itself. It pushes what this device wrote (turns, answers, titles,
// deletes), pulls what other devices wrote, runs full passes, takes
// sessions over, reacts to the service's event stream, fetches and uploads
// attachment bytes, and switches between services (log-in, disconnect).
// It is the Outbox of the units that write.
//
// Its invariant: every write of replication happens under the session's
// sync lock while the client that fetched what it writes is still the
// current one (SyncLink::Current); a pairing change closes the old client
// first, then waits until every sync lock was free once.
//
// Threads: sync workers (the SyncWork queue), the stream's thread, HTTP
// handlers (claim, pending push, pairing, account views), generations
// (through the Outbox). Lock order: a pairing change (SyncLink::Begin) -> a
// session sync lock -> the link's mutex or the seen map (sync_.seenMu) ->
// the store; never two session locks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/tasks.h"
#include "core/chatsvr/state/config.h"
#include "core/chatsvr/state/outbox.h"
#include "core/httpx/http.h"
#include "core/model/records.h"

namespace store {
class Store;
}
namespace hub {
class Hub;
}
namespace sessionsvr {
class Sync;
struct LoginResult;
}

namespace chatsvr {

class Attachments;
class DownloadQueue;
class Preferences;
class Sessions;
class SyncHealth;
class SyncJournal;
class SyncLink;
class SyncWork;
class TurnRegistry;

class Replicator final : public Outbox {
 public:
  struct Deps {
    store::Store& store;
    hub::Hub& hub;
    TurnRegistry& registry;
    SyncHealth& health;
    SyncJournal& journal;
    SyncLink& link;
    Preferences& prefs;
    Attachments& attachments;
    base::TaskGroup& tasks;
    const Tuning& tuning;
    std::string deviceID;
    // The base context of background work (it ends at shut-down).
    std::function<base::Context()> baseCtx;
    // The official sync service's base URL in use.
    std::string officialURL;
  };
  explicit Replicator(Deps d);
  ~Replicator() override;
  Replicator(const Replicator&) = delete;
  Replicator& operator=(const Replicator&) = delete;
  // The units made after it that it calls (they reach it as their Outbox).
  void Attach(Sessions& sessions, DownloadQueue& downloads);

  // --- Outbox (sync/outbox.cc) ---
  bool Paired() const override;
  void TurnStored(const model::Session& session, const model::Turn& turn) override;
  void AnswerStored(const std::string& sessionID, const std::string& turnID,
                    const model::Answer& answer) override;
  void TitleChanged(const std::string& sessionID) override;
  void TitleRecorded(const std::string& sessionID) override;
  void Deleted(const std::string& sessionID) override;
  void DeletedAll() override;
  base::Result<void> Claim(const std::string& sessionID, bool force) override;
  base::Result<void> Imported(const model::Session& session) override;

  // --- attachments: bytes this device lacks (sync/attachment_transfer.cc) ---
  base::Result<model::StoredAttachment> ensureLocalAttachment(const base::Context& ctx,
                                                              const model::Attachment& a,
                                                              const std::string& sessionID);
  base::Result<model::StoredAttachment> fetchRemoteAttachment(const base::Context& ctx,
                                                              const std::string& id);
  // --- end attachments ---

  // --- attachment transfer with the sync service (sync/attachment_transfer.cc) ---
  // Uploads the attachments of a turn that the service lacks (in order; the
  // first failure ends it). Attachments whose bytes never reached this
  // device are skipped; nothing is read for one the service has.
  base::Result<void> ensureRemoteAttachments(const base::Context& ctx,
                                             const std::string& sessionID,
                                             const std::vector<model::Attachment>& atts);
  // Uploads what the service lacks of the attachments that turn's question
  // names, before the turn goes out. Runs under the base context and the
  // client's lifetime, not the caller's per-call limit: each transfer has a
  // limit that grows with its size, so a large file is not cut. Ids in done
  // were confirmed earlier in the same push and are not asked about again;
  // confirmed ids are added.
  base::Result<void> pushTurnAttachments(const sessionsvr::Sync& c, const std::string& sessionID,
                                         const model::Turn& turn, std::set<std::string>& done);
  // --- end attachment transfer ---

  // --- delete-all and its batch record (sync/delete_batch.cc) ---
  // Pushes the batch in chunks of kDeleteBatchChunk under the sync lock
  // "__delete_batch__"; a chunk refused with "SessionNotFound" is deleted one
  // session at a time. Failures go to the health value; what was not
  // confirmed stays recorded.
  void flushPendingDeleteBatch(const base::Context& ctx);
  // Deletes locally every session that a pending delete (single or batch)
  // names and that is still here; run at start-up and by each pass.
  void finishPendingLocalDeletes();
  // --- end delete-all ---


  // --- sync service: pairing, account views, health (sync/pairing.cc,
  // sync/health.cc) ---
  // Switches to a newly logged-in service (cancels generations, closes the
  // old client, detaches synced sessions when the service changed, stores
  // the pairing, makes the new client current). startedAt is the pairing
  // generation (SyncLink::Generation) read before the login began: when a
  // disconnect or another pairing happened since, nothing changes and the
  // answer is 409 "PAIRING_CHANGED".
  base::Result<void> pairServer(const std::string& baseURL, const sessionsvr::LoginResult& login,
                                const std::string& kind,
                                std::optional<uint64_t> startedAt = std::nullopt);
  // The lock that serialises every push and pull of one session (or of a
  // fixed name such as "__delete_batch__"). Never removed.
  std::mutex& sessionSyncLock(const std::string& name);
  // A service failure as a local API error (400 with the service's code, or
  // "REMOTE_ERROR").
  static base::Error remoteAPIError(const base::Error& err);
  // The official sync service's base URL in use.
  const std::string& officialSyncURL() const { return officialURL_; }
  // --- end sync service ---

  // --- replication (sync/replication_push.cc, replication_pull.cc,
  // full_pass.cc, claim.cc, titles.cc, remote_events.cc) ---
  // Every operation takes the current client once and runs its calls under
  // a context that ends with the base context, with that client's Close and
  // with the call's own limit; it writes only while that client is still
  // the current one (checked under the session's sync lock).
  //
  // Pushes a newly sent turn (and its answer when that is already stored
  // but not on the service); queued by Send.
  void syncTurn(const model::Session& session, const model::Turn& turn);
  // Pushes one finished answer; AnswerExists is settled by reading the
  // service's copy. Marks it "synced" on success.
  base::Result<void> pushAnswer(const std::string& sessionID, const std::string& turnID,
                                const model::Answer& answer);
  // Makes sure the service has the session and that this device owns it
  // (409 READ_ONLY and the service's owner stored when another one does).
  base::Result<void> ensureRemoteSession(const base::Context& ctx, sessionsvr::Sync& client,
                                         const model::Session& session);
  // Pushes what of a session the service lacks: every turn whose answer is
  // not "synced", parent before child, the turn first, then its answer.
  base::Result<void> SyncPending(const std::string& sessionID);
  // Copies one session from the service (see Store::ApplyPull); emits
  // "remote_changed" when something changed.
  base::Result<void> pullSession(const base::Context& ctx, const std::string& sessionID);
  // Full reconciliation pass: pending deletes, the session list, pulls of
  // what changed, pending pushes of this device's sessions, titles, drops.
  void syncAll(const base::Context& ctx);
  // Queues a full pass (one at a time; a pass asked for while one runs
  // runs once more after it) and a pull of one session (merged the same way).
  void schedulePass();
  void schedulePull(const std::string& sessionID);
  // Records and queues the push of the title of a synced session owned here.
  void queueTitleSync(const std::string& sessionID);
  void syncSessionTitle(const std::string& sessionID);
  // Pushes a pending single delete.
  void flushPendingDelete(const std::string& sessionID);
  // Runs the client's event stream in a background task with onRemoteEvent
  // as handler and a full pass queued before each connection attempt.
  void startStream(const std::shared_ptr<sessionsvr::Sync>& client);
  // The reaction to one event of the service's stream.
  void onRemoteEvent(const std::string& type, const std::string& sessionID,
                     const std::string& ownerDeviceID);
  // Takes a running generation away from the session (it keeps its output
  // as local output); a send between its checks and its start sees the mark.
  void preemptSession(const std::string& sessionID);
  // The replication queue (for tests and benchmarks).
  SyncWork& syncWork();

  // HTTP handlers of the sync routes (sync/sync_routes.cc registers them).
  void handleServerLogin(httpx::Request& r, httpx::ResponseWriter& w);
  void handleOfficialLogin(httpx::Request& r, httpx::ResponseWriter& w);
  void handleDisconnect(httpx::Request& r, httpx::ResponseWriter& w);
  void handleDevices(httpx::Request& r, httpx::ResponseWriter& w);
  void handleRevokeDevice(httpx::Request& r, httpx::ResponseWriter& w);
  void handleAccount(httpx::Request& r, httpx::ResponseWriter& w);
  void handleClaim(httpx::Request& r, httpx::ResponseWriter& w);
  void handleSyncPending(httpx::Request& r, httpx::ResponseWriter& w);

 private:
  base::Context baseCtx() const { return baseCtx_(); }
  // The first step of a pairing change: closes the current client, so it is
  // no longer current and every later write of its work is refused, then
  // waits until each sync lock was free once, so a write that passed its
  // check before has landed. The client stays set until replaced.
  void retireSyncClient();
  // Unpairs: one pairing change that closes the client, detaches the synced
  // sessions and forgets the stored pairing.
  base::Result<void> disconnect();
  // Replication (sync/).
  // The pending push of one session under its sync lock (the caller holds it).
  base::Result<void> pushPendingLocked(const base::Context& ctx,
                                       const std::shared_ptr<sessionsvr::Sync>& client,
                                       const std::string& sessionID);
  base::Result<void> pullLocked(const base::Context& ctx,
                                const std::shared_ptr<sessionsvr::Sync>& client,
                                const std::string& sessionID, bool* changed);
  // Settles an "AnswerExists" refusal of the answer of turnID by reading the
  // service's copy (cached in *remote for the rest of one push).
  base::Result<void> settleExistingAnswer(const base::Context& ctx, sessionsvr::Sync& client,
                                          const std::string& sessionID, const std::string& turnID,
                                          const model::Answer& ours, nlohmann::json* remote);
  // Settles a session that the service deleted, under its sync lock: it is
  // removed (marked deleting first) when nothing would be lost, kept as a
  // session of this device alone (keepAsLocalLocked) when it holds content
  // the service never got, and left while a send or generation runs. True
  // when something changed.
  bool dropSession(const std::string& sessionID);
  // The service deleted the session while this device held unshared
  // content: it becomes local and owned here, with no pending records.
  void keepAsLocalLocked(const std::string& sessionID);
  // The answers of a session another device owns that this device could not
  // push: each is settled against the service's copy (the same → synced;
  // else kept as the turn's local output beside the service's answer). The
  // session lock is held.
  base::Result<void> settleForeignPendingLocked(const base::Context& ctx,
                                                const std::shared_ptr<sessionsvr::Sync>& client,
                                                const std::string& sessionID);
  // Queues the push of a "pending" answer; "session_updated" on success.
  void queueAnswerPush(const std::string& sessionID, const std::string& turnID,
                       const model::Answer& answer);
  // Downloads an attachment's bytes from the sync service and stores them
  // under id, holding the id's writer lock (a download already done by
  // another caller is returned as it is). sessionID "" keeps the session of
  // an existing record; name and mime are used when the service names none;
  // sizeHint (-1 unknown) sets the time limit.
  base::Result<model::StoredAttachment> downloadAttachment(const base::Context& ctx,
                                                           const std::string& id,
                                                           const std::string& sessionID,
                                                           const std::string& name,
                                                           const std::string& mime,
                                                           int64_t sizeHint);
  // The push of an imported session (sync/outbox.cc).
  base::Result<void> syncImportedSession(const model::Session& s);

  store::Store& store_;
  hub::Hub& hub_;
  TurnRegistry& registry_;
  SyncHealth& health_;
  SyncJournal& journal_;
  SyncLink& link_;
  Preferences& prefs_;
  Attachments& attachments_;
  base::TaskGroup& tasks_;
  const Tuning& tuning_;
  const std::string deviceID_;
  const std::function<base::Context()> baseCtx_;
  Sessions* sessions_ = nullptr;        // set by Attach, then read-only
  DownloadQueue* downloads_ = nullptr;  // set by Attach, then read-only

  // The replication state: the per-session sync locks, the queue and what
  // the last pulls saw.
  struct SyncState {
    std::mutex opsMu;  // syncOpsMu: guards ops (held only to look up or add an entry)
    std::map<std::string, std::unique_ptr<std::mutex>> ops;
    // The replication queue: the pass scheduler ("pass"), pulls in flight
    // ("pull:<id>"), the title queue ("title:<id>") and the pushes; it has
    // its own lock (see work_queue.h). Made in New, then read-only.
    std::unique_ptr<SyncWork> work;
    std::mutex seenMu;  // guards seen
    // The service's updatedAt of each session at its last pull: a pass pulls
    // only sessions whose value changed (or that are missing here). Cleared
    // by every pairing change (retireSyncClient).
    std::map<std::string, int64_t> seen;
    // Unanswered questions the pending push sent ("<server id>/<turn id>"),
    // so a later pass does not send them again; guarded by seenMu. The
    // start-up repair closes open questions, so this need not be stored.
    std::set<std::string> openPushed;
  };
  SyncState sync_;
  std::string officialURL_;  // set in New, then read-only
};

}  // namespace chatsvr
