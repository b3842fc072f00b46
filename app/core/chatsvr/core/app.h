// App: the application object of the server core. It owns the store, the
// event hub, the HTTP server, the registries of running generations and the
// background tasks, and lives as long as the process. Every handler and
// background task reaches shared state only through App's operations.
//
// Lifecycle: New (store open, identity and settings loaded; nothing running)
// -> Start (listening, background tasks running) -> stopping (the context
// given to Start ends) -> Close (generations cancelled, server and tasks
// stopped, database closed).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/tasks.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/chatsvr/engine/generations.h"
#include "core/chatsvr/engine/sessions.h"
#include "core/chatsvr/import/document.h"
#include "core/chatsvr/import/importer.h"
#include "core/chatsvr/state/outbox.h"
#include "core/chatsvr/state/partials.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/state/sync_health.h"
#include "core/chatsvr/state/sync_journal.h"
#include "core/chatsvr/state/turn_registry.h"
#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/download_queue.h"
#include "core/chatsvr/sync/sessionsvr/transfer.h"
#include "core/httpx/http.h"
#include "core/httpx/router.h"

namespace httpx {
class Server;
}
namespace vantrel {
struct Client;
}
namespace store {
class Tx;
}
namespace sessionsvr {
class Sync;
struct LoginResult;
}

namespace chatsvr {

class SyncWork;

inline constexpr int kDefaultPort = 5217;

struct Config {
  std::string DataDir;     // "" = ~/.tessiv/app
  int Port = 0;            // 0 = 5217
  std::string DeviceName;  // "" = the host name
  std::shared_ptr<chatsvr::AutoStart> AutoStart;
  // The official sync service's base URL; "" = the key-value entry
  // dev_official_sync_url when present, else the build setting.
  std::string OfficialSyncURL;
};

// Knobs that tests shorten; the product uses the defaults.
struct Tuning {
  std::chrono::milliseconds ping_interval{20000};
  std::chrono::milliseconds shutdown_grace{3000};
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds verify_timeout{20000};  // POST /api/settings/verify
  // Makes the threads of background tasks; empty: std::thread.
  base::TaskGroup::StartThread start_thread;
  std::chrono::milliseconds sync_request_timeout{60000};  // one sync service request
  std::chrono::milliseconds sync_call_timeout{20000};  // logins and account views
  // Limit of one replication call (a push, a pull, a claim); titles and
  // deletes use the smaller of this and 15 s.
  std::chrono::milliseconds sync_op_timeout{30000};
  // Workers of the replication queue (pushes, pulls, passes).
  int sync_workers = 4;
  // Test hook: runs inside Send after its checks, before the generation is
  // registered (the window an ownership change must not slip through).
  std::function<void(const std::string& sessionID)> send_window;
  // One transfer of attachment bytes: this much plus time at the floor rate.
  sessionsvr::TransferLimits transfer_limits;
  std::chrono::milliseconds delete_batch_timeout{60000};  // one sessions.deleteAll
  std::chrono::milliseconds delete_one_timeout{15000};    // one sessions.delete
  // Fault hook for tests: runs after a delete record (single or batch) is
  // stored and before anything is deleted locally.
  std::function<void(const std::string& id)> after_delete_record;
  // Test hook: runs in the start-up sweep of attachment files between
  // listing the folder and reading the records.
  std::function<void()> sweep_listed;
  // Test hook: runs in a pull after it found its client current, before it
  // writes what it fetched (the window a pairing change must not slip into).
  std::function<void(const std::string& sessionID)> pull_window;
  // Test hook: runs when a pairing change, having closed the old client,
  // finds the sync lock `name` held and is about to wait for it.
  std::function<void(const std::string& name)> pairing_lock_wait;
};

// Ids per sessions.deleteAll call.
inline constexpr size_t kDeleteBatchChunk = 500;

// The official sync service's base URL (a build setting).
std::string OfficialSyncURL();

// Makes the port-in-use start failure: kind kPortInUse, value() = port,
// wrapping err. Its text is err's, or "listen 127.0.0.1:<port>: address
// already in use" when err has none.
base::Error PortInUseError(int port, const base::Error& err);
// True when err is or wraps EADDRINUSE or its text says the address is in use.
bool isAddrInUse(const base::Error& err);

class App {
 public:
  static base::Result<std::unique_ptr<App>> New(Config cfg, Tuning tuning = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Binds the port, then repairs cut-off generations, serves HTTP in the
  // background and watches ctx for shut-down. Returns at once. A busy port
  // fails before anything in the database is touched.
  base::Result<void> Start(const base::Context& ctx);
  // Ends when serving HTTP stopped on its own (the listener failed); the
  // process then has nothing left to do and should end. failure() tells why:
  // "http server: <error>" (nothing before that).
  const base::Context& failed() const { return failed_.ctx; }
  std::optional<base::Error> failure() const;
  // Cancels generations, stops the server and background tasks, closes the
  // database and returns the error of closing it. Idempotent.
  base::Result<void> Close();

  // "http://127.0.0.1:<port>/auth?t=<token>": the link that admits a browser.
  std::string URL() const;
  // Base context of all background work (Background() before Start).
  base::Context baseCtx() const;
  // Broadcasts one event (an object with "type") to every open feed.
  void emit(const nlohmann::json& event);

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
  // The current sync client, or nullptr when unpaired. Callers take it once
  // and use it for the whole operation.
  std::shared_ptr<sessionsvr::Sync> Sync() const;
  void setSync(std::shared_ptr<sessionsvr::Sync> client);
  // Switches to a newly logged-in service (cancels generations, closes the
  // old client, detaches synced sessions when the service changed, stores
  // the pairing, makes the new client current). startedAt is the pairing
  // generation (pairingGeneration) read before the login began: when a
  // disconnect or another pairing happened since, nothing changes and the
  // answer is 409 "PAIRING_CHANGED".
  base::Result<void> pairServer(const std::string& baseURL, const sessionsvr::LoginResult& login,
                                const std::string& kind,
                                std::optional<uint64_t> startedAt = std::nullopt);
  // Counts pairing changes (pairings and disconnects).
  uint64_t pairingGeneration() const;
  // Persists tokens (OnTokens of every client); failures are ignored.
  void saveServerTokens(const std::string& access, const std::string& refresh,
                        int64_t expiresAtMS);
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
  // Takes the session over (force: also with a turn open elsewhere).
  base::Result<void> Claim(const std::string& sessionID, bool force);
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
  // --- end replication ---

  // The complete handler: the route table behind the origin guard.
  httpx::Handler Handler();

  // Accessors for the desktop shell and tests.
  int port() const { return port_.load(); }
  const std::string& token() const { return token_; }
  const std::string& deviceID() const { return deviceID_; }
  const std::string& dataDir() const { return cfg_.DataDir; }
  store::Store& db() { return *store_; }
  hub::Hub& events() { return hub_; }
  TurnRegistry& registry() { return registry_; }
  Partials& partials() { return partials_; }
  SyncHealth& health() { return *health_; }
  Preferences& prefs() { return *prefs_; }
  SyncJournal& journal() { return *journal_; }
  chatsvr::Attachments& attachments() { return *attachments_; }
  DownloadQueue& downloads() { return *downloads_; }
  Importer& importer() { return *importer_; }
  chatsvr::Sessions& sessions() { return *sessions_; }
  Generations& generations() { return *generations_; }

 private:
  App() = default;
  base::Result<std::string> ensureKV(const std::string& key, const std::string& proposal);
  base::Result<void> ensureToken();
  // Uses a language tag from the browser (stored, and told to the sync client).
  void setLanguage(const std::string& tag);
  // Start-up repair (core/self_check.cc): closes turns cut off by an earlier
  // exit, then sweeps orphaned attachment files in a background task.
  void selfCheck();
  void sweepOrphanAttachments(std::chrono::system_clock::time_point now);

  // Local API frame.
  void buildRoutes();
  bool allowedOrigin(std::string_view origin) const;
  bool authorized(const httpx::Request& r) const;
  void handleLogin(httpx::Request& r, httpx::ResponseWriter& w);
  void handleAuth(httpx::Request& r, httpx::ResponseWriter& w);
  void handleHealth(httpx::Request& r, httpx::ResponseWriter& w);
  void handleEvents(httpx::Request& r, httpx::ResponseWriter& w);
  // The pairing as the settings show it (sync/pairing.cc).
  nlohmann::json pairingView() const;
  // Start-up snapshot (core/bootstrap.cc).
  base::Result<std::string> bootstrapJSON();
  void handleBootstrap(httpx::Request& r, httpx::ResponseWriter& w);
  // Sync pairing and account views (sync/pairing.cc).
  void loadSync();
  std::shared_ptr<sessionsvr::Sync> newSyncClient(const std::string& baseURL,
                                                  const std::string& access,
                                                  const std::string& refresh, int64_t expiresAt,
                                                  const std::string& deviceID);
  void handleServerLogin(httpx::Request& r, httpx::ResponseWriter& w);
  void handleOfficialLogin(httpx::Request& r, httpx::ResponseWriter& w);
  void handleDisconnect(httpx::Request& r, httpx::ResponseWriter& w);
  // The first step of a pairing change: closes the current client, so it is
  // no longer current and every later write of its work is refused, then
  // waits until each sync lock was free once, so a write that passed its
  // check before has landed. The client stays set until replaced.
  void retireSyncClient();
  void handleDevices(httpx::Request& r, httpx::ResponseWriter& w);
  void handleRevokeDevice(httpx::Request& r, httpx::ResponseWriter& w);
  void handleAccount(httpx::Request& r, httpx::ResponseWriter& w);
  // Replication (sync/).
  void handleClaim(httpx::Request& r, httpx::ResponseWriter& w);
  void handleSyncPending(httpx::Request& r, httpx::ResponseWriter& w);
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
  // True while client is the current sync client and not closed (a pairing
  // change closes the old client before it changes anything).
  bool syncCurrent(const sessionsvr::Sync* client) const;
  // Import (import/).
  // --- attachments private state (engine/attachments.cc) ---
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
  // --- end attachments private state ---
  void staticHandler(httpx::Request& r, httpx::ResponseWriter& w);
  void setSessionCookie(httpx::ResponseWriter& w) const;

  Config cfg_;
  Tuning tuning_;
  std::unique_ptr<store::Store> store_;
  hub::Hub hub_;
  std::string deviceID_;
  std::string token_;
  std::atomic<int> port_{0};


  // The sync state: the current client and the per-session sync locks.
  struct SyncState {
    mutable std::mutex mu;  // syncMu: guards client
    std::shared_ptr<sessionsvr::Sync> client;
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
    // Held for a whole pairing change (log-in switch, disconnect), never
    // across a network call; taken before every other sync lock.
    mutable std::mutex pairMu;
    uint64_t pairings = 0;  // pairing changes so far, guarded by pairMu
  };
  SyncState sync_;
  std::string officialURL_;  // set in New, then read-only

  mutable std::mutex ctxMu_;
  std::optional<base::Context> ctx_;
  base::ContextWithCancel failed_ = base::WithCancel(base::Context::Background());
  mutable std::mutex failMu_;  // guards failure_
  std::optional<base::Error> failure_;

  TurnRegistry registry_;  // sends, generations and deletes under way
  Partials partials_;      // snapshots of the answers being generated
  std::unique_ptr<SyncHealth> health_;  // why syncing fails; made in New
  std::unique_ptr<Preferences> prefs_;  // settings, device name, language; made in New
  std::unique_ptr<SyncJournal> journal_;  // pending sync records; made in New
  std::unique_ptr<Attachments> attachments_;  // files and records; made in New
  std::unique_ptr<DownloadQueue> downloads_;  // bytes a pull found missing; made in New
  // Replication as the Outbox of the units that write (sync/outbox.cc).
  class ReplicationOutbox final : public Outbox {
   public:
    explicit ReplicationOutbox(App& app) : app_(app) {}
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

   private:
    App& app_;
  };
  std::unique_ptr<ReplicationOutbox> outbox_;
  std::unique_ptr<Importer> importer_;  // made in New
  std::unique_ptr<Sessions> sessions_;  // made in New
  std::unique_ptr<Generations> generations_;  // made in New
  // The push of an imported session (sync/outbox.cc).
  base::Result<void> syncImportedSession(const model::Session& s);

  httpx::Router routes_;
  std::unique_ptr<httpx::Server> server_;
  std::unique_ptr<base::TaskGroup> tasks_;
  std::once_flag closeOnce_;
  base::Result<void> closeResult_;
};

}  // namespace chatsvr
